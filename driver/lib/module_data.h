// Marks the driver's mutable module data. In firmware it lives as long as the
// image; host builds gather it in one section so that the simulator can bring
// it back to its load-time values before every test.
#pragma once

#if defined(CSM_HOST_BUILD)
#define CSM_MODULE_DATA __attribute__((section("csm_module_data"), used))
#else
#define CSM_MODULE_DATA
#endif
