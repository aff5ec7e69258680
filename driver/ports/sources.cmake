list(APPEND CSM_DRIVER_SOURCES ports/board_port.cpp)
