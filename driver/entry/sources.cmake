list(APPEND CSM_DRIVER_SOURCES entry/startup.cpp entry/protocol.cpp)
