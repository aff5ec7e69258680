// Bus entries: one per PCI bus that holds a device and one per PCI-to-ISA
// bridge, and the map of MP bus ids that the later writers of the same build
// read. A PCI bus's MP bus id is its bus number: operating systems match an
// interrupt entry's source bus id against the device's bus number.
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

// The first id from From on that no bus has yet; MP_BUS_ID_COUNT when none.
UINTN FreeBusId(UINTN From) {
  while (From < MP_BUS_ID_COUNT && MpBusIds[From] != MP_BUS_NONE) ++From;
  return From;
}

}  // namespace

CSM_MODULE_DATA constinit UINT8 MpBusIds[MP_BUS_ID_COUNT] = {};
CSM_MODULE_DATA constinit UINT8 IsaBusId = MP_PLACEHOLDER;

EFI_STATUS AddBusEntries(UINT8** Cursor, UINTN* EntryCount, UINTN* Budget) {
  IsaBusId = MP_PLACEHOLDER;
  UINTN HandleCount = 0;
  EFI_HANDLE* Handles = nullptr;
  if (EFI_ERROR(BootServices->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &HandleCount,
                                                 &Handles))) {
    return EFI_UNSUPPORTED;
  }

  BootServices->SetMem(MpBusIds, sizeof(MpBusIds), MP_BUS_NONE);
  // Only buses that hold a device get an entry: declaring every number up
  // to the highest would leave no id for the ISA bus once a device sits on
  // bus 255. Bus 0, the root bus, is declared all the same: the address
  // space entries name it, and consumers that count PCI buses from the
  // first entry's id take that id as bus 0.
  MpBusIds[0] = MP_BUS_PCI;
  UINT8 IsaBridgeCount = 0;
  // Where the ISA buses start: one above the highest PCI bus.
  UINTN NextId = 1;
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
    MpBusIds[BusNumber] = MP_BUS_PCI;
    if (BusNumber >= NextId) NextId = BusNumber + 1u;
  }
  BootServices->FreePool(Handles);
  if (EFI_ERROR(Status)) return Status;

  // The ISA and local interrupt entries always name IsaBusId: declare that
  // bus even when no ISA bridge was counted (none on the board, or its
  // class could not be read). Past id 0xFF the lowest free id serves.
  UINTN IsaBusCount = IsaBridgeCount != 0 ? IsaBridgeCount : 1;
  UINT8 FirstIsa = 0;
  for (UINTN Isa = 0; Isa < IsaBusCount; ++Isa) {
    UINTN Id = FreeBusId(NextId);
    if (Id == MP_BUS_ID_COUNT) Id = FreeBusId(0);
    if (Id == MP_BUS_ID_COUNT) return EFI_OUT_OF_RESOURCES;
    MpBusIds[Id] = MP_BUS_ISA;
    if (Isa == 0) FirstIsa = static_cast<UINT8>(Id);
    NextId = Id + 1;
  }

  // In ascending id order, as consumers list them.
  for (UINTN Id = 0; Id < MP_BUS_ID_COUNT; ++Id) {
    if (MpBusIds[Id] == MP_BUS_NONE) continue;
    MP_BUS_ENTRY Entry = MpBusIds[Id] == MP_BUS_PCI ? PCI_BUS : ISA_BUS;
    Entry.BusId = static_cast<UINT8>(Id);
    Status = WriteMpEntry(Cursor, EntryCount, Budget, &Entry, sizeof(Entry));
    if (EFI_ERROR(Status)) return Status;
  }
  IsaBusId = FirstIsa;
  return EFI_SUCCESS;
}
