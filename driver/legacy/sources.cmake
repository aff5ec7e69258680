list(APPEND CSM_DRIVER_SOURCES
  legacy/legacy_bios_contract.cpp
  legacy/raw_section.cpp
  legacy/platform_info.cpp
  legacy/oem16_data.cpp
  legacy/system_rom.cpp
  legacy/pci_devices.cpp
  legacy/hdd_info.cpp
  legacy/platform_handle.cpp
  legacy/prepare_to_boot.cpp
  legacy/hook_module_load.cpp
  legacy/hook_module_install.cpp
  legacy/platform_hooks.cpp)
