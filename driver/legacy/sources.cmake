list(APPEND CSM_DRIVER_SOURCES legacy/legacy_stub.cpp legacy/platform_info.cpp)
