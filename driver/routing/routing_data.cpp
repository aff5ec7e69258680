// The board's PCI interrupt wiring, as the port describes it. Header and rows
// are one block because the header's address is handed out as the $PIR table
// and its size covers every row, empty ones at the end included.
#include "routing/routing_data.h"

#include "lib/module_data.h"

static_assert(PORT_ROW_CAPACITY <= PORT_MAX_ROWS, "one mark bit per row");

// Header fields TableSize, Bus, DevFun and Checksum are rewritten by every
// GetRoutingTable call that asks for the $PIR table; Bus of a row carrying a
// placeholder is replaced once by PatchPlaceholderBuses. Handed to the caller
// by address, never copied, never reset.
CSM_MODULE_DATA constinit PIRQ_TABLE PirqTable = PirqTableOf(BUILD_PORT);

// Marks the rows that start with a placeholder; lasts across calls.
CSM_MODULE_DATA constinit UINT32 PlaceholderRows = PlaceholderRowsOf(BUILD_PORT);

constinit EFI_LEGACY_PIRQ_TABLE_HEADER& PirqTableHeader = PirqTable.Header;
#if !defined(CSM_HOST_BUILD)
constinit EFI_LEGACY_IRQ_ROUTING_ENTRY (&IrqRoutingTable)[IRQ_ROUTING_ROW_COUNT] = PirqTable.Rows;
#endif

bool RowAwaitsBus(const EFI_LEGACY_IRQ_ROUTING_ENTRY& Row) {
  auto Index = static_cast<UINTN>(&Row - &IrqRoutingTable[0]);
  return (PlaceholderRows >> Index & 1) != 0;
}

void GiveRowItsBus(EFI_LEGACY_IRQ_ROUTING_ENTRY& Row, UINT8 Bus) {
  auto Index = static_cast<UINTN>(&Row - &IrqRoutingTable[0]);
  Row.Bus = Bus;
  PlaceholderRows &= ~(1u << Index);
}


// IRQs for unrouted PCI links, in the port's order of preference. Used is set
// to IRQ_USED by TranslatePirq and cleared all at once when none is left; the
// MP ISA interrupt writer reads the marks. Irq 0 is an empty slot.
CSM_MODULE_DATA constinit IRQ_PRIORITIES IrqPriorityTable = IrqPrioritiesOf(BUILD_PORT);
