# Fails when a driver source includes anything but the driver's own folders
# and include/: the simulator, the tool and the tests build on the driver,
# never the other way round.
# cmake -DDRIVER=<driver dir> -DINCLUDE=<include dir> -P check_driver_includes.cmake
include(${CMAKE_CURRENT_LIST_DIR}/include_lines.cmake)
file(GLOB_RECURSE sources ${DRIVER}/*.h ${DRIVER}/*.cpp)
set(faults)
foreach(source ${sources})
  get_filename_component(folder ${source} DIRECTORY)
  csm_quoted_includes(${source} headers)
  foreach(header ${headers})
    if(header MATCHES "\\.\\." OR (NOT EXISTS ${DRIVER}/${header} AND NOT EXISTS ${INCLUDE}/${header}
                                     AND NOT EXISTS ${folder}/${header}))
      file(RELATIVE_PATH where ${DRIVER} ${source})
      list(APPEND faults "driver/${where} includes \"${header}\", which is neither the driver's nor in include/")
    endif()
  endforeach()
endforeach()
csm_fail_on_faults(${faults})
