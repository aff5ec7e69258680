list(APPEND CSM_DRIVER_SOURCES
  mptable/mp_builder.cpp
  mptable/mp_processors.cpp
  mptable/mp_buses.cpp
  mptable/mp_io_apic.cpp
  mptable/mp_isa_interrupts.cpp
  mptable/mp_local_interrupts.cpp
  mptable/mp_pci_interrupts.cpp
  mptable/mp_extended.cpp)
