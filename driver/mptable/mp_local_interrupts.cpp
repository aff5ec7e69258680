// The two local interrupt entries, copied from a template that names the
// ISA bus of each build.
#include "entry/startup.h"
#include "lib/module_data.h"
#include "mptable/mp_writers.h"

// Every local APIC: LINT0 ExtINT, LINT1 NMI; source bus id of each build.
// Made by the first build that passes the budget test, not at load, for the
// same reason as the ISA entries: initialised data costs the image a block.
CSM_MODULE_DATA constinit MP_LOCAL_INTERRUPT_ENTRY LocalInterruptTemplate[2] = {};

EFI_STATUS AddLocalInterruptEntries(UINT8** Cursor, UINTN* EntryCount, UINTN* Budget) {
  // Tested before the template is completed, which then stays as it was.
  if (!MpEntryFits(*Budget, sizeof(LocalInterruptTemplate))) return EFI_OUT_OF_RESOURCES;
  if (LocalInterruptTemplate[0].EntryType != MP_ENTRY_LOCAL_INTERRUPT) {
    for (UINT8 Lint = 0; Lint < 2; ++Lint) {
      MP_LOCAL_INTERRUPT_ENTRY& Entry = LocalInterruptTemplate[Lint];
      Entry.EntryType = MP_ENTRY_LOCAL_INTERRUPT;
      Entry.InterruptType = MP_INT_TYPE_NMI;
      Entry.Flags = MP_INT_FLAGS_HIGH_EDGE;
      Entry.DestinationApicId = MP_ALL_LOCAL_APICS;
      Entry.DestinationInput = Lint;
    }
    LocalInterruptTemplate[0].InterruptType = MP_INT_TYPE_EXTINT;
  }
  for (MP_LOCAL_INTERRUPT_ENTRY& Entry : LocalInterruptTemplate) Entry.SourceBusId = IsaBusId;
  return WriteMpEntry(Cursor, EntryCount, Budget, LocalInterruptTemplate, sizeof(LocalInterruptTemplate),
                      sizeof(LocalInterruptTemplate) / sizeof(LocalInterruptTemplate[0]));
}
