// The board's PCI interrupt wiring, built into the driver as writable module
// data that lives for the whole life of the driver and is changed in place.
#pragma once

#include "uefi/legacy_irq.h"

inline constexpr UINTN IRQ_ROUTING_ROW_COUNT = 26;
inline constexpr UINTN BRIDGE_BUS_ROW_COUNT = 10;
inline constexpr UINTN IRQ_PRIORITY_ENTRY_COUNT = 7;
inline constexpr UINTN PIRQ_TABLE_SIZE =
    sizeof(EFI_LEGACY_PIRQ_TABLE_HEADER) + IRQ_ROUTING_ROW_COUNT * sizeof(EFI_LEGACY_IRQ_ROUTING_ENTRY);
static_assert(PIRQ_TABLE_SIZE == 448);

// Marks in IrqPriorityTable[].Used.
inline constexpr UINT8 IRQ_FREE = 0x00;
inline constexpr UINT8 IRQ_USED = 0xFF;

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

// Header and rows form the one 448-byte $PIR block.
struct PIRQ_TABLE {
  EFI_LEGACY_PIRQ_TABLE_HEADER Header;
  EFI_LEGACY_IRQ_ROUTING_ENTRY Rows[IRQ_ROUTING_ROW_COUNT];
} __attribute__((packed));
static_assert(sizeof(PIRQ_TABLE) == PIRQ_TABLE_SIZE);
static_assert(offsetof(PIRQ_TABLE, Rows) == 32);

// The header's run-time fields are set by GetRoutingTable; Bus of rows with
// a placeholder is replaced by PatchPlaceholderBuses.
extern PIRQ_TABLE PirqTable;
extern EFI_LEGACY_PIRQ_TABLE_HEADER& PirqTableHeader;
extern EFI_LEGACY_IRQ_ROUTING_ENTRY (&IrqRoutingTable)[IRQ_ROUTING_ROW_COUNT];
// One bit per row of IrqRoutingTable (bit n for row n), set at load for the
// rows that start with a placeholder bus and cleared when the row is given
// its bridge's secondary bus. A marked row describes no device: its
// placeholder may be the number of a live bus.
extern UINT32 PlaceholderRows;
// Whether a row of IrqRoutingTable still waits for its bridge's bus.
bool RowAwaitsBus(const EFI_LEGACY_IRQ_ROUTING_ENTRY& Row);
// Puts the bus into the row and clears its mark, so it is never patched again.
void GiveRowItsBus(EFI_LEGACY_IRQ_ROUTING_ENTRY& Row, UINT8 Bus);
// Read only.
extern const BRIDGE_BUS_ENTRY BridgeBusTable[BRIDGE_BUS_ROW_COUNT];
// Used is set by TranslatePirq (IRQ_USED) and cleared all at once when no
// IRQ is left; read by the MP ISA interrupt writer.
extern EFI_LEGACY_IRQ_PRIORITY_TABLE_ENTRY IrqPriorityTable[IRQ_PRIORITY_ENTRY_COUNT];
