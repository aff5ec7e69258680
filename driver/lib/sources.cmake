list(APPEND CSM_DRIVER_SOURCES lib/helpers.cpp)
