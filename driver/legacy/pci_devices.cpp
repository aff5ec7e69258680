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

EFI_STATUS ReadPciHeader(EFI_HANDLE Handle, EFI_PCI_IO_PROTOCOL** PciIo, UINT8 (&Header)[PCI_HEADER_BYTES]) {
  *PciIo = nullptr;
  EFI_STATUS Status = BootServices->HandleProtocol(Handle, &EFI_PCI_IO_PROTOCOL_GUID, reinterpret_cast<VOID**>(PciIo));
  if (EFI_ERROR(Status)) return Status;
  if (*PciIo == nullptr) return EFI_NOT_FOUND;
  return (*PciIo)->Pci.Read(*PciIo, EfiPciIoWidthUint32, 0, PCI_HEADER_DWORDS, Header);
}

// Position of the device's class in Classes, or ClassCount if it has none of them.
UINTN ClassRank(const UINT8 (&Header)[PCI_HEADER_BYTES], const PCI_CLASS* Classes, UINTN ClassCount) {
  UINTN Rank = 0;
  while (Rank < ClassCount && (Header[PCI_BASE_CLASS_OFFSET] != Classes[Rank].BaseClass ||
                               Header[PCI_SUBCLASS_OFFSET] != Classes[Rank].SubClass)) {
    ++Rank;
  }
  return Rank;
}

// Where a device of class Rank goes: behind every candidate of the same or an
// earlier class, which keeps class order first and handle order within a class.
UINT16 InsertPosition(const PCI_CANDIDATES& List, UINTN Rank) {
  UINT16 Position = List.Count;
  while (Position > 0 && List.Entries[Position - 1].ClassRank > Rank) --Position;
  return Position;
}

void FillCandidate(PCI_CANDIDATE& Candidate, EFI_HANDLE Handle, EFI_PCI_IO_PROTOCOL* PciIo, UINTN Rank,
                   const UINT8 (&Header)[PCI_HEADER_BYTES]) {
  Candidate.Entry.Handle = Handle;
  Candidate.Entry.VendorId = ReadUnaligned16(&Header[PCI_VENDOR_ID_OFFSET]);
  Candidate.Entry.DeviceId = ReadUnaligned16(&Header[PCI_DEVICE_ID_OFFSET]);
  Candidate.Entry.SubsystemVendorId = ReadUnaligned16(&Header[PCI_SUBSYSTEM_VENDOR_ID_OFFSET]);
  Candidate.Entry.SubsystemId = ReadUnaligned16(&Header[PCI_SUBSYSTEM_ID_OFFSET]);
  Candidate.PciIo = PciIo;
  Candidate.ClassRank = static_cast<UINT8>(Rank);
  Candidate.ProgIf = Header[PCI_PROG_IF_OFFSET];
  Candidate.InterruptLine = Header[PCI_INTERRUPT_LINE_OFFSET];
  for (UINTN Bar = 0; Bar < PCI_IO_BARS; ++Bar) {
    Candidate.IoBars[Bar] = ReadUnaligned16(&Header[PCI_BAR0_OFFSET + 4 * Bar]);
  }
}

}  // namespace

EFI_STATUS FindPciDevicesByClass(const PCI_CLASS* Classes, UINTN ClassCount, UINT8 RomOptional,
                                 PCI_CANDIDATES& List) {
  List.Count = 0;
  // The ROM rule needs CheckPciRom; without the legacy BIOS nothing qualifies.
  EFI_LEGACY_BIOS_PROTOCOL* LegacyBios = nullptr;
  if (EFI_ERROR(LocateLegacyBios(&LegacyBios))) return EFI_NOT_FOUND;

  UINTN HandleCount = 0;
  EFI_HANDLE* Handles = nullptr;
  if (EFI_ERROR(BootServices->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &HandleCount,
                                                 &Handles))) {
    return EFI_NOT_FOUND;
  }
  for (UINTN Index = 0; Index < HandleCount; ++Index) {
    EFI_PCI_IO_PROTOCOL* PciIo = nullptr;
    UINT8 Header[PCI_HEADER_BYTES];
    if (EFI_ERROR(ReadPciHeader(Handles[Index], &PciIo, Header))) continue;
    const UINTN Rank = ClassRank(Header, Classes, ClassCount);
    if (Rank == ClassCount) continue;
    // A full list keeps the first candidates in class order: a device that
    // would go behind all of them is not one of those.
    const UINT16 Position = InsertPosition(List, Rank);
    if (Position == PCI_DEVICE_CANDIDATES) continue;
    // A failed check that reports no flags counts as "no ROM": the flags
    // start at 0 and whatever the call leaves there decides.
    UINTN Flags = 0;
    LegacyBios->CheckPciRom(LegacyBios, Handles[Index], nullptr, nullptr, &Flags);
    if (!RomRuleAccepts(Flags, RomOptional)) continue;

    if (List.Count < PCI_DEVICE_CANDIDATES) ++List.Count;
    for (UINT16 Move = static_cast<UINT16>(List.Count - 1); Move > Position; --Move) {
      List.Entries[Move] = List.Entries[Move - 1];
    }
    FillCandidate(List.Entries[Position], Handles[Index], PciIo, Rank, Header);
  }
  BootServices->FreePool(Handles);
  return List.Count > 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}
