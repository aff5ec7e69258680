# Builds PE32+ x86-64 EFI images with clang++ for x86_64-unknown-windows and
# lld-link: no C library, no imports.
find_program(CSM_CLANGXX NAMES clang++ clang++-14 REQUIRED)
find_program(CSM_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)

set(CSM_IMAGE_FLAGS
    --target=x86_64-unknown-windows -std=c++20 -O2
    -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-asynchronous-unwind-tables
    -mno-red-zone -mno-stack-arg-probe -fno-stack-protector -fshort-wchar -fno-delete-null-pointer-checks
    -ffunction-sections -fdata-sections
    -Wall -Wextra -Wshadow -Wundef -Wcast-qual -Wimplicit-fallthrough -Wmissing-declarations -Werror
    -I${PROJECT_SOURCE_DIR}/include -I${PROJECT_SOURCE_DIR}/driver -I${PROJECT_SOURCE_DIR})

# csm_add_efi_image(<name> SUBSYSTEM <lld-link subsystem> ENTRY <symbol> SOURCES <files...>)
# makes ${CMAKE_BINARY_DIR}/<name>.efi (and its link map) and a target <name>-image.
# Relative source paths start at the calling directory.
function(csm_add_efi_image name)
  cmake_parse_arguments(IMAGE "" "SUBSYSTEM;ENTRY" "SOURCES" ${ARGN})
  set(objects)
  foreach(source ${IMAGE_SOURCES})
    if(NOT IS_ABSOLUTE ${source})
      set(source ${CMAKE_CURRENT_SOURCE_DIR}/${source})
    endif()
    file(RELATIVE_PATH stem ${PROJECT_SOURCE_DIR} ${source})
    string(REGEX REPLACE "[/.]" "_" stem ${stem})
    set(object ${CMAKE_CURRENT_BINARY_DIR}/${name}-objects/${stem}.obj)
    add_custom_command(
      OUTPUT ${object}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/${name}-objects
      COMMAND ${CSM_CLANGXX} ${CSM_IMAGE_FLAGS} -MD -MF ${object}.d -c ${source} -o ${object}
      DEPENDS ${source}
      DEPFILE ${object}.d
      COMMENT "Compiling ${stem} for ${name}.efi"
      VERBATIM)
    list(APPEND objects ${object})
  endforeach()
  set(image ${CMAKE_BINARY_DIR}/${name}.efi)
  add_custom_command(
    OUTPUT ${image} ${image}.map
    COMMAND ${CSM_LLD_LINK} /nologo /subsystem:${IMAGE_SUBSYSTEM} /entry:${IMAGE_ENTRY} /nodefaultlib /opt:ref
            /map:${image}.map /out:${image} ${objects}
    DEPENDS ${objects}
    COMMENT "Linking ${name}.efi"
    VERBATIM)
  add_custom_target(${name}-image ALL DEPENDS ${image})
endfunction()
