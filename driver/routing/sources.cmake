list(APPEND CSM_DRIVER_SOURCES routing/routing_data.cpp routing/get_routing_table.cpp routing/translate_pirq.cpp)
