# Builds a PE32+ x86-64 EFI boot-service driver (subsystem 11) from driver
# sources with clang++ for x86_64-unknown-windows and lld-link: no C library,
# no imports, entry point ImageEntryPoint.
find_program(CSM_CLANGXX NAMES clang++ clang++-14 REQUIRED)
find_program(CSM_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)

set(CSM_IMAGE_FLAGS
    --target=x86_64-unknown-windows -std=c++20 -O2
    -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-asynchronous-unwind-tables
    -mno-red-zone -mno-stack-arg-probe -fno-stack-protector -fshort-wchar -fno-delete-null-pointer-checks
    -ffunction-sections -fdata-sections
    -Wall -Wextra -Wshadow -Wundef -Wcast-qual -Wimplicit-fallthrough -Wmissing-declarations -Werror
    -I${PROJECT_SOURCE_DIR}/include -I${PROJECT_SOURCE_DIR}/driver)

function(csm_add_efi_image name)
  set(objects)
  foreach(source ${ARGN})
    string(REPLACE "/" "_" stem ${source})
    set(object ${CMAKE_CURRENT_BINARY_DIR}/image/${stem}.obj)
    add_custom_command(
      OUTPUT ${object}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/image
      COMMAND ${CSM_CLANGXX} ${CSM_IMAGE_FLAGS} -MD -MF ${object}.d -c ${CMAKE_CURRENT_SOURCE_DIR}/${source}
              -o ${object}
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${source}
      DEPFILE ${object}.d
      COMMENT "Compiling ${source} for the image"
      VERBATIM)
    list(APPEND objects ${object})
  endforeach()
  set(image ${CMAKE_BINARY_DIR}/${name}.efi)
  add_custom_command(
    OUTPUT ${image} ${image}.map
    COMMAND ${CSM_LLD_LINK} /nologo /subsystem:efi_boot_service_driver /entry:ImageEntryPoint /nodefaultlib
            /opt:ref /map:${image}.map /out:${image} ${objects}
    DEPENDS ${objects}
    COMMENT "Linking ${name}.efi"
    VERBATIM)
  add_custom_target(${name}-image ALL DEPENDS ${image})
endfunction()
