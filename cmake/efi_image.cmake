# Builds PE32+ x86-64 EFI images with clang++ for x86_64-unknown-windows and
# lld-link: no C library, no imports.
find_program(CSM_CLANGXX NAMES clang++ clang++-14 REQUIRED)
find_program(CSM_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)

# Flash is scarce: the image is built for size, whatever the host build type.
set(CSM_IMAGE_OPTIMIZATION -Oz CACHE STRING "Optimisation flag of the EFI images")
# Link-time optimisation inlines across the driver's units and drops what no
# caller reaches; it takes the driver image below 16 KiB.
option(CSM_IMAGE_LTO "Build the EFI images with link-time optimisation" ON)

# The warnings and language flags are the host driver build's own (top-level
# CMakeLists.txt); only the target, the ABI and the code model differ here.
# No SSE: the driver has no floating point, and the vector moves the compiler
# picks for copies and clears are longer than the integer ones (112 bytes).
set(CSM_IMAGE_TARGET_FLAGS
    --target=x86_64-unknown-windows -std=c++20 -fno-threadsafe-statics -fno-asynchronous-unwind-tables
    -mno-red-zone -mno-stack-arg-probe -fno-stack-protector -fshort-wchar -fno-delete-null-pointer-checks -mno-sse
    -ffunction-sections -fdata-sections
    -I${PROJECT_SOURCE_DIR}/include -I${PROJECT_SOURCE_DIR}/driver -I${PROJECT_SOURCE_DIR})
set(CSM_IMAGE_FLAGS ${CSM_IMAGE_OPTIMIZATION} ${CSM_DRIVER_LANGUAGE_FLAGS} ${CSM_WARNING_FLAGS} ${CSM_IMAGE_TARGET_FLAGS})
if(CSM_IMAGE_LTO)
  list(APPEND CSM_IMAGE_FLAGS -flto)
endif()
# Unreferenced and identical functions go; read-only data shares the code
# section, which saves one section's padding to the 512-byte file alignment.
set(CSM_IMAGE_LINK_FLAGS /nodefaultlib /opt:ref /opt:icf /merge:.rdata=.text /filealign:512)

# csm_add_efi_image(<name> SUBSYSTEM <lld-link subsystem> ENTRY <symbol> SOURCES <files...>
#                   [FLAGS <extra compile flags...>])
# makes ${CMAKE_BINARY_DIR}/<name>.efi (and its link map) and a target <name>-image.
# Relative source paths start at the calling directory.
function(csm_add_efi_image name)
  cmake_parse_arguments(IMAGE "" "SUBSYSTEM;ENTRY" "SOURCES;FLAGS" ${ARGN})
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
      COMMAND ${CSM_CLANGXX} ${CSM_IMAGE_FLAGS} ${IMAGE_FLAGS} -MD -MF ${object}.d -c ${source} -o ${object}
      DEPENDS ${source}
      DEPFILE ${object}.d
      COMMENT "Compiling ${stem} for ${name}.efi"
      VERBATIM)
    list(APPEND objects ${object})
  endforeach()
  set(image ${CMAKE_BINARY_DIR}/${name}.efi)
  add_custom_command(
    OUTPUT ${image} ${image}.map
    COMMAND ${CSM_LLD_LINK} /nologo /subsystem:${IMAGE_SUBSYSTEM} /entry:${IMAGE_ENTRY} ${CSM_IMAGE_LINK_FLAGS}
            /map:${image}.map /out:${image} ${objects}
    DEPENDS ${objects}
    COMMENT "Linking ${name}.efi"
    VERBATIM)
  add_custom_target(${name}-image ALL DEPENDS ${image})
endfunction()
