list(APPEND CSM_DRIVER_SOURCES policy/policy_hooks.cpp)
