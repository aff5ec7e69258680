list(APPEND CSM_DRIVER_SOURCES routing/routing_stub.cpp)
