// Collecting candidate PCI devices by class and option-ROM kind.
#include "legacy/pci_devices.h"

#include "entry/startup.h"
#include "legacy/legacy_bios_contract.h"
#include "lib/unaligned.h"

namespace {

// CheckPciRom flags that decide: a ROM that is not a legacy ROM, and a
// valid legacy ROM.
constexpr UINTN ROM_NOT_LEGACY = LEGACY_ROM_FLAG_PRESENT;
constexpr UINTN ROM_LEGACY = LEGACY_ROM_FLAG_PRESENT | LEGACY_ROM_FLAG_VALID_LEGACY;

bool RomRuleAccepts(UINTN Flags, UINT8 RomOptional) {
  return RomOptional != 0 ? Flags != ROM_NOT_LEGACY : Flags == ROM_LEGACY;
}

}  // namespace

EFI_STATUS ReadPciHeader(EFI_HANDLE Handle, EFI_PCI_IO_PROTOCOL** PciIo, UINT8 (&Header)[PCI_HEADER_BYTES]) {
  *PciIo = nullptr;
  EFI_STATUS Status = BootServices->HandleProtocol(Handle, &EFI_PCI_IO_PROTOCOL_GUID, reinterpret_cast<VOID**>(PciIo));
  if (EFI_ERROR(Status)) return Status;
  if (*PciIo == nullptr) return EFI_NOT_FOUND;
  return (*PciIo)->Pci.Read(*PciIo, EfiPciIoWidthUint32, 0, PCI_HEADER_DWORDS, Header);
}

EFI_STATUS FindPciDevicesByClass(UINT8 BaseClass, UINT8 SubClass, PCI_DEVICE_ENTRY* Entries, UINT16* DeviceCount,
                                 UINT8 RomOptional, UINT16 Room) {
  const UINT16 CountOnEntry = *DeviceCount;
  // The ROM rule needs CheckPciRom; without the legacy BIOS nothing qualifies.
  EFI_LEGACY_BIOS_PROTOCOL* LegacyBios = nullptr;
  if (EFI_ERROR(LocateLegacyBios(&LegacyBios))) return EFI_NOT_FOUND;

  UINTN HandleCount = 0;
  EFI_HANDLE* Handles = nullptr;
  if (EFI_ERROR(BootServices->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &HandleCount,
                                                 &Handles))) {
    return EFI_NOT_FOUND;
  }
  UINT16 Added = 0;
  for (UINTN Index = 0; Index < HandleCount && Added < Room; ++Index) {
    EFI_PCI_IO_PROTOCOL* PciIo = nullptr;
    UINT8 Header[PCI_HEADER_BYTES];
    if (EFI_ERROR(ReadPciHeader(Handles[Index], &PciIo, Header))) continue;
    if (Header[PCI_BASE_CLASS_OFFSET] != BaseClass || Header[PCI_SUBCLASS_OFFSET] != SubClass) continue;
    // A failed check that reports no flags counts as "no ROM": the flags
    // start at 0 and whatever the call leaves there decides.
    UINTN Flags = 0;
    LegacyBios->CheckPciRom(LegacyBios, Handles[Index], nullptr, nullptr, &Flags);
    if (!RomRuleAccepts(Flags, RomOptional)) continue;

    PCI_DEVICE_ENTRY& Entry = Entries[Added];
    Entry.Handle = Handles[Index];
    Entry.VendorId = ReadUnaligned16(&Header[PCI_VENDOR_ID_OFFSET]);
    Entry.DeviceId = ReadUnaligned16(&Header[PCI_DEVICE_ID_OFFSET]);
    Entry.SubsystemVendorId = ReadUnaligned16(&Header[PCI_SUBSYSTEM_VENDOR_ID_OFFSET]);
    Entry.SubsystemId = ReadUnaligned16(&Header[PCI_SUBSYSTEM_ID_OFFSET]);
    ++Added;
    ++*DeviceCount;
  }
  BootServices->FreePool(Handles);
  return *DeviceCount > CountOnEntry ? EFI_SUCCESS : EFI_NOT_FOUND;
}
