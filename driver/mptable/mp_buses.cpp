// Bus entries: one per PCI bus that holds a device and one per PCI-to-ISA
// bridge, and the list that maps MP bus ids to PCI bus numbers for the later
// writers of the same build.
#include "entry/startup.h"
#include "lib/module_data.h"
#include "mptable/mp_writers.h"
#include "uefi/pci.h"

namespace {

constexpr UINT32 PCI_CLASS_CODE_REGISTER = 0x09;  // programming interface, subclass, base class
constexpr UINT8 PCI_CLASS_BRIDGE = 0x06;
constexpr UINT8 PCI_SUBCLASS_ISA_BRIDGE = 0x01;
// Bus entries of each type; the bus id is filled in per entry.
constexpr MP_BUS_ENTRY PCI_BUS = {MP_ENTRY_BUS, 0, {'P', 'C', 'I', ' ', ' ', ' '}};
constexpr MP_BUS_ENTRY ISA_BUS = {MP_ENTRY_BUS, 0, {'I', 'S', 'A', ' ', ' ', ' '}};
// MP bus ids are one byte: 256 buses in all, PCI and ISA together.
constexpr UINTN MP_BUS_ID_LIMIT = 256;

EFI_STATUS WriteBusEntry(UINT8** Cursor, UINTN* EntryCount, UINTN* Budget, UINT8 BusId, const MP_BUS_ENTRY& Type) {
  MP_BUS_ENTRY Entry = Type;
  Entry.BusId = BusId;
  return WriteMpEntry(Cursor, EntryCount, Budget, &Entry, sizeof(Entry));
}

}  // namespace

// Entry i is the PCI bus whose MP bus id is i; the first PciBusCount count.
CSM_MODULE_DATA constinit UINT8 PciBusList[MP_PCI_BUS_LIST_SIZE] = {};
CSM_MODULE_DATA constinit UINT8 PciBusCount = 0;
// MP bus id of the first ISA bus: 0xFF while the bus pass runs, then
// PciBusCount.
CSM_MODULE_DATA constinit UINT8 IsaBusId = MP_PLACEHOLDER;

bool FindMpBusId(UINT8 PciBus, UINT8* BusId) {
  for (UINTN Index = 0; Index < PciBusCount; ++Index) {
    if (PciBusList[Index] == PciBus) {
      *BusId = static_cast<UINT8>(Index);
      return true;
    }
  }
  return false;
}

EFI_STATUS AddBusEntries(UINT8** Cursor, UINTN* EntryCount, UINTN* Budget) {
  IsaBusId = MP_PLACEHOLDER;
  UINTN HandleCount = 0;
  EFI_HANDLE* Handles = nullptr;
  if (EFI_ERROR(BootServices->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &HandleCount,
                                                 &Handles))) {
    return EFI_UNSUPPORTED;
  }

  BootServices->SetMem(PciBusList, sizeof(PciBusList), 0);
  PciBusCount = 0;
  // Counted wider than the byte it ends up in, so that a 256th bus is seen.
  UINTN BusCount = 0;
  UINT8 IsaBridgeCount = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINTN Index = 0; Index < HandleCount; ++Index) {
    // A function whose bus cannot be learnt may be the only one on its bus:
    // that bus and every interrupt entry from it would be missing from a
    // table reported as complete, so the build fails instead.
    EFI_PCI_IO_PROTOCOL* PciIo = nullptr;
    Status = BootServices->HandleProtocol(Handles[Index], &EFI_PCI_IO_PROTOCOL_GUID, reinterpret_cast<VOID**>(&PciIo));
    UINTN Segment = 0, Bus = 0, Device = 0, Function = 0;
    if (!EFI_ERROR(Status)) Status = PciIo->GetLocation(PciIo, &Segment, &Bus, &Device, &Function);
    if (EFI_ERROR(Status)) break;

    UINT8 ClassCode[3] = {};
    if (!EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, PCI_CLASS_CODE_REGISTER, sizeof(ClassCode),
                                   ClassCode)) &&
        ClassCode[2] == PCI_CLASS_BRIDGE && ClassCode[1] == PCI_SUBCLASS_ISA_BRIDGE) {
      IsaBridgeCount = static_cast<UINT8>(IsaBridgeCount + 1);
    }

    auto BusNumber = static_cast<UINT8>(Bus);
    bool Listed = false;
    for (UINTN Known = 0; Known < BusCount && !Listed; ++Known) Listed = PciBusList[Known] == BusNumber;
    if (Listed) continue;
    // A 256th distinct bus has no MP bus id left; hand out no table rather
    // than one whose ids wrap.
    if (BusCount + 1 >= MP_BUS_ID_LIMIT) {
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    // Bus 0 always takes id 0; whoever held it moves to the end.
    if (BusNumber == 0 && BusCount != 0) {
      PciBusList[BusCount] = PciBusList[0];
      PciBusList[0] = 0;
    } else {
      PciBusList[BusCount] = BusNumber;
    }
    ++BusCount;
    PciBusCount = static_cast<UINT8>(BusCount);
  }
  BootServices->FreePool(Handles);
  if (EFI_ERROR(Status)) return Status;
  PciBusCount = static_cast<UINT8>(BusCount);

  for (UINTN BusId = 0; BusId < BusCount; ++BusId) {
    Status = WriteBusEntry(Cursor, EntryCount, Budget, static_cast<UINT8>(BusId), PCI_BUS);
    if (EFI_ERROR(Status)) return Status;
  }
  IsaBusId = PciBusCount;
  // The ISA and local interrupt entries always name IsaBusId: declare that
  // bus even when no ISA bridge was counted (none on the board, or its
  // class could not be read).
  UINTN IsaBusCount = IsaBridgeCount != 0 ? IsaBridgeCount : 1;
  for (UINTN Isa = 0; Isa < IsaBusCount; ++Isa) {
    // Ids run out after 0xFF; an ISA bus beyond that cannot be named.
    if (BusCount + Isa >= MP_BUS_ID_LIMIT) return EFI_OUT_OF_RESOURCES;
    Status = WriteBusEntry(Cursor, EntryCount, Budget, static_cast<UINT8>(BusCount + Isa), ISA_BUS);
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}
