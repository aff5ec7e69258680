// GetRoutingTable: hands out the routing rows, the IRQ priority table and,
// when asked, the $PIR table brought up to date with the live machine.
#include "entry/startup.h"
#include "lib/helpers.h"
#include "lib/module_data.h"
#include "routing/pci_bridge.h"
#include "routing/routing.h"
#include "routing/routing_data.h"
#include "uefi/legacy_interrupt.h"
#include "uefi/pci.h"

namespace {

// Above every byte value: a bridge that is not there, or a read that failed.
constexpr UINT16 NO_BRIDGE = 0x100;
constexpr UINT8 DEVICE_NUMBER_SHIFT = 3;  // DevFun = device x 8 + function

UINT16 ReadConfig8(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* RootBridge, const BRIDGE_BUS_ENTRY& Bridge, UINT32 Register,
                   EFI_STATUS* Status) {
  UINT8 Value = 0;
  UINT64 Address = EFI_PCI_ADDRESS(Bridge.Bus, Bridge.Device, Bridge.Function, Register);
  *Status = RootBridge->Pci.Read(RootBridge, EfiPciWidthUint8, Address, 1, &Value);
  return EFI_ERROR(*Status) ? NO_BRIDGE : Value;
}

// The secondary bus of a bridge, or NO_BRIDGE with Status telling a failed
// read from an absent bridge. A function that is no PCI-to-PCI bridge (an
// empty slot reads header type 0xFF) is absent: its byte 0x19 is part of a
// BAR, not a bus number. What a bridge reads there is its bus, 0xFF included.
UINT16 ReadSecondaryBus(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* RootBridge, const BRIDGE_BUS_ENTRY& Bridge,
                        EFI_STATUS* Status) {
  UINT16 HeaderType = ReadConfig8(RootBridge, Bridge, PCI_HEADER_TYPE_REGISTER, Status);
  if ((HeaderType & PCI_HEADER_LAYOUT_MASK) != PCI_HEADER_LAYOUT_BRIDGE) return NO_BRIDGE;
  return ReadConfig8(RootBridge, Bridge, PCI_SECONDARY_BUS_REGISTER, Status);
}

// Set once a patch has read every bridge that rows wait for; cleared by one
// that could not. While clear, the MP build patches before it reads the rows.
CSM_MODULE_DATA constinit bool PlaceholdersSettled = false;

// Puts the router's location into the header. When the legacy interrupt
// protocol is missing or GetLocation fails, Bus and DevFun keep what they
// hold: the board's router at 00:1F.0 until a location was once reported.
void SetRouterLocation(void) {
  auto* Interrupt = LocateInterface<EFI_LEGACY_INTERRUPT_PROTOCOL>(&EFI_LEGACY_INTERRUPT_PROTOCOL_GUID);
  if (Interrupt == nullptr) return;
  UINT8 Bus = 0;
  UINT8 Device = 0;
  UINT8 Function = 0;
  if (EFI_ERROR(Interrupt->GetLocation(Interrupt, &Bus, &Device, &Function))) return;
  PirqTableHeader.Bus = Bus;
  PirqTableHeader.DevFun = static_cast<UINT8>((Device << DEVICE_NUMBER_SHIFT) + Function);
}

}  // namespace

EFI_STATUS PatchPlaceholderBuses(void) {
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* RootBridge = nullptr;
  EFI_STATUS Located = BootServices->LocateProtocol(&EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, nullptr,
                                                    reinterpret_cast<VOID**>(&RootBridge));
  EFI_STATUS Result = EFI_SUCCESS;
  for (const BRIDGE_BUS_ENTRY& Bridge : BridgeBusTable) {
    EFI_STATUS Status = Located;
    UINT16 Secondary = EFI_ERROR(Located) ? NO_BRIDGE : ReadSecondaryBus(RootBridge, Bridge, &Status);
    // Only rows that still wait are matched: a bridge whose secondary bus
    // is itself a placeholder number must not have its rows patched again.
    // A bridge that could not be read matters only while rows wait for it.
    for (EFI_LEGACY_IRQ_ROUTING_ENTRY& Row : IrqRoutingTable) {
      if (!RowAwaitsBus(Row) || Row.Bus != Bridge.Placeholder) continue;
      if (EFI_ERROR(Status)) Result = Status;
      if (Secondary != NO_BRIDGE) GiveRowItsBus(Row, static_cast<UINT8>(Secondary));
    }
  }
  PlaceholdersSettled = !EFI_ERROR(Result);
  return Result;
}

EFI_STATUS SettlePlaceholderBuses(void) { return PlaceholdersSettled ? EFI_SUCCESS : PatchPlaceholderBuses(); }

EFI_STATUS EFIAPI GetRoutingTable(EFI_LEGACY_BIOS_PLATFORM_PROTOCOL*, VOID** RoutingTable,
                                  UINTN* RoutingTableEntries, VOID** LocalPirqTable, UINTN* PirqTableSize,
                                  VOID** LocalIrqPriorityTable, UINTN* IrqPriorityTableEntries) {
  // A bridge that could not be read leaves its rows waiting, and consumers
  // would route the devices behind it by the bridge's parent: the table is
  // still handed out, with the read's status.
  EFI_STATUS Status = EFI_SUCCESS;
  if (LocalPirqTable != nullptr) {
    Status = PatchPlaceholderBuses();
    SetRouterLocation();
    PirqTableHeader.TableSize = static_cast<UINT16>(PIRQ_TABLE_SIZE);
    PirqTableHeader.Checksum = 0;
    PirqTableHeader.Checksum = ChecksumByte(&PirqTable, PIRQ_TABLE_SIZE);
    *LocalPirqTable = &PirqTable;
    *PirqTableSize = PIRQ_TABLE_SIZE;
  }
  *RoutingTable = &IrqRoutingTable[0];
  *RoutingTableEntries = IRQ_ROUTING_ROW_COUNT;
  if (LocalIrqPriorityTable != nullptr) {
    *LocalIrqPriorityTable = &IrqPriorityTable[0];
    *IrqPriorityTableEntries = IRQ_PRIORITY_ENTRY_COUNT;
  }
  return Status;
}
