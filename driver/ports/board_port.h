// A board port: what differs from board to board (the interrupt wiring, the
// bridges behind it, the IRQ preferences, the $PIR router, the SCI select
// register, the I/O APIC and the MP table's ids), described once per board
// in ports/<name>.h. The image is built for one port (CSM_BOARD); the host
// build carries every port, and the simulator picks one for each machine.
#pragma once

#include "uefi/legacy_irq.h"

// A bridge whose secondary bus is only known at run time; its placeholder
// stands in the Bus of the routing rows behind it. Device is the plain
// device number here, not device x 8.
struct BRIDGE_BUS_ENTRY {
  UINT8 Placeholder;
  UINT8 Bus;
  UINT8 Device;
  UINT8 Function;
};
static_assert(sizeof(BRIDGE_BUS_ENTRY) == 4);

struct BOARD_PORT {
  const CHAR8* Name;
  // $PIR header: the router's location until the firmware reports it
  // (DevFun = device x 8 + function), the IRQs kept for PCI alone, and the
  // ids of a router that this one is compatible with.
  UINT8 RouterBus;
  UINT8 RouterDevFun;
  UINT16 PciOnlyIrq;
  UINT16 CompatibleVid;
  UINT16 CompatibleDid;
  // The routing rows in $PIR order. A Bus from FirstPlaceholder to
  // LastPlaceholder stands for the secondary bus of the bridge in Bridges
  // that carries that placeholder.
  const EFI_LEGACY_IRQ_ROUTING_ENTRY* Rows;
  UINTN RowCount;
  UINT8 FirstPlaceholder;
  UINT8 LastPlaceholder;
  const BRIDGE_BUS_ENTRY* Bridges;
  UINTN BridgeCount;
  // IRQs for links that nothing routed yet, in order of preference; 0 is an
  // empty slot.
  const UINT8* IrqPriorities;
  UINTN IrqPriorityCount;
  // The SCI select register, a configuration byte at an EFI_PCI_ADDRESS:
  // (byte & SciSelectMask) up to SciSelectLast picks IRQ SciIrqBase + value.
  UINT64 SciSelectAddress;
  UINT8 SciSelectMask;
  UINT8 SciIrqBase;
  UINT8 SciSelectLast;
  // The board's one I/O APIC: its id is the port's, never read.
  UINT8 IoApicId;
  UINT32 IoApicAddress;
  // The MP table header takes the first 8 and the first 12 characters.
  const CHAR8* OemId;
  const CHAR8* ProductId;
};

// One row of a port: Device is device x 8, the same IRQ bitmap on every pin.
constexpr EFI_LEGACY_IRQ_ROUTING_ENTRY PortRow(UINT8 Bus, UINT8 Device, UINT8 IntA, UINT8 IntB, UINT8 IntC,
                                               UINT8 IntD, UINT8 Slot, UINT16 IrqMask) {
  return {Bus, Device, {{IntA, IrqMask}, {IntB, IrqMask}, {IntC, IrqMask}, {IntD, IrqMask}}, Slot, 0};
}

template <typename T, UINTN N>
constexpr UINTN PortCount(const T (&)[N]) {
  return N;
}
