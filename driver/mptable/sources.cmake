list(APPEND CSM_DRIVER_SOURCES mptable/mptable_stub.cpp)
