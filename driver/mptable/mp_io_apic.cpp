// The I/O APIC entry, copied from a template whose version each build reads
// from the chip.
#include "entry/startup.h"
#include "hal/hal.h"
#include "lib/module_data.h"
#include "mptable/mp_writers.h"

namespace {

// I/O APIC indirect registers: select at the base, data window at +0x10.
constexpr UINT64 IO_APIC_DATA_WINDOW = 0x10;
constexpr UINT32 IO_APIC_VERSION_REGISTER = 1;

}  // namespace

// Each build writes a copy with the version it reads from the chip; kept
// constant, as initialised data costs the image a block.
CSM_PORT_DATA constinit CSM_PORT_CONST MP_IO_APIC_ENTRY IoApicEntryTemplate = {
    MP_ENTRY_IO_APIC, BUILD_PORT.IoApicId, MP_PLACEHOLDER, MP_IO_APIC_FLAG_USABLE, BUILD_PORT.IoApicAddress};

EFI_STATUS AddIoApicEntry(UINT8** Cursor, UINTN* EntryCount, UINTN* Budget) {
  // Tested first: a short budget leaves the chip and the template alone.
  if (!MpEntryFits(*Budget, sizeof(IoApicEntryTemplate))) return EFI_OUT_OF_RESOURCES;
  MP_IO_APIC_ENTRY Entry = IoApicEntryTemplate;
  HalMmioWrite32(Entry.IoApicAddress, IO_APIC_VERSION_REGISTER);
  // A dword read, as the I/O APIC requires; the version is its low byte.
  Entry.IoApicVersion = static_cast<UINT8>(HalMmioRead32(Entry.IoApicAddress + IO_APIC_DATA_WINDOW));
  return WriteMpEntry(Cursor, EntryCount, Budget, &Entry, sizeof(Entry));
}
