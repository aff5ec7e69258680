// The board's PCI interrupt wiring, as its port describes it (ports/), built
// into the driver as writable module data that lives for the whole life of
// the driver and is changed in place.
#pragma once

#include "ports/ports.h"
#include "uefi/legacy_irq.h"

// The counts are the port's: constants in the image, the machine's port's on
// the host, whose tables hold as many entries as any port may have.
#if defined(CSM_HOST_BUILD)
#define IRQ_ROUTING_ROW_COUNT (BoardPort().RowCount)
#define BRIDGE_BUS_ROW_COUNT (BoardPort().BridgeCount)
#define IRQ_PRIORITY_ENTRY_COUNT (BoardPort().IrqPriorityCount)
#else
inline constexpr UINTN IRQ_ROUTING_ROW_COUNT = BUILD_PORT.RowCount;
inline constexpr UINTN BRIDGE_BUS_ROW_COUNT = BUILD_PORT.BridgeCount;
inline constexpr UINTN IRQ_PRIORITY_ENTRY_COUNT = BUILD_PORT.IrqPriorityCount;
#endif
#define PIRQ_TABLE_SIZE (sizeof(EFI_LEGACY_PIRQ_TABLE_HEADER) + IRQ_ROUTING_ROW_COUNT * sizeof(EFI_LEGACY_IRQ_ROUTING_ENTRY))

// Marks in IrqPriorityTable[].Used.
inline constexpr UINT8 IRQ_FREE = 0x00;
inline constexpr UINT8 IRQ_USED = 0xFF;

// Header and rows form the one $PIR block.
struct PIRQ_TABLE {
  EFI_LEGACY_PIRQ_TABLE_HEADER Header;
  EFI_LEGACY_IRQ_ROUTING_ENTRY Rows[PORT_ROW_CAPACITY];
} __attribute__((packed));
static_assert(offsetof(PIRQ_TABLE, Rows) == 32);

// The header's run-time fields are set by GetRoutingTable; Bus of rows with
// a placeholder is replaced by PatchPlaceholderBuses.
extern PIRQ_TABLE PirqTable;
extern EFI_LEGACY_PIRQ_TABLE_HEADER& PirqTableHeader;

// A port's table as the driver walks it: the entries in use, whatever the
// storage holds beyond them.
template <typename T>
struct PORT_TABLE {
  T* (*Base)();
  UINTN (*Count)();
  T* begin() const { return Base(); }
  T* end() const { return Base() + Count(); }
  T& operator[](UINTN Index) const { return Base()[Index]; }
};

#if defined(CSM_HOST_BUILD)
inline constexpr PORT_TABLE<EFI_LEGACY_IRQ_ROUTING_ENTRY> IrqRoutingTable = {
    [] { return &PirqTable.Rows[0]; }, [] { return static_cast<UINTN>(IRQ_ROUTING_ROW_COUNT); }};
#else
extern EFI_LEGACY_IRQ_ROUTING_ENTRY (&IrqRoutingTable)[IRQ_ROUTING_ROW_COUNT];
#endif
// One bit per row of IrqRoutingTable (bit n for row n), set at load for the
// rows that start with a placeholder bus and cleared when the row is given
// its bridge's secondary bus. A marked row describes no device: its
// placeholder may be the number of a live bus.
extern UINT32 PlaceholderRows;
// Whether a row of IrqRoutingTable still waits for its bridge's bus.
bool RowAwaitsBus(const EFI_LEGACY_IRQ_ROUTING_ENTRY& Row);
// Puts the bus into the row and clears its mark, so it is never patched again.
void GiveRowItsBus(EFI_LEGACY_IRQ_ROUTING_ENTRY& Row, UINT8 Bus);
// Read only: the port's bridges.
inline constexpr PORT_TABLE<const BRIDGE_BUS_ENTRY> BridgeBusTable = {
    [] { return BoardPort().Bridges; }, [] { return static_cast<UINTN>(BRIDGE_BUS_ROW_COUNT); }};
// Used is set by TranslatePirq (IRQ_USED) and cleared all at once when no
// IRQ is left; read by the MP ISA interrupt writer. Walked as an array of the
// port's entries; the host's storage may hold more.
struct IRQ_PRIORITIES {
  EFI_LEGACY_IRQ_PRIORITY_TABLE_ENTRY Entries[PORT_PRIORITY_CAPACITY];
  EFI_LEGACY_IRQ_PRIORITY_TABLE_ENTRY* begin() { return Entries; }
  EFI_LEGACY_IRQ_PRIORITY_TABLE_ENTRY* end() { return Entries + IRQ_PRIORITY_ENTRY_COUNT; }
  EFI_LEGACY_IRQ_PRIORITY_TABLE_ENTRY& operator[](UINTN Index) { return Entries[Index]; }
};
extern IRQ_PRIORITIES IrqPriorityTable;

// The tables as a port starts them; the host's storage beyond the port's
// entries stays zero.
constexpr PIRQ_TABLE PirqTableOf(const BOARD_PORT& Port) {
  PIRQ_TABLE Table = {};
  Table.Header.Signature = EFI_LEGACY_PIRQ_TABLE_SIGNATURE;
  Table.Header.MajorVersion = 0x01;
  Table.Header.Bus = Port.RouterBus;
  Table.Header.DevFun = Port.RouterDevFun;
  Table.Header.PciOnlyIrq = Port.PciOnlyIrq;
  Table.Header.CompatibleVid = Port.CompatibleVid;
  Table.Header.CompatibleDid = Port.CompatibleDid;
  for (UINTN Index = 0; Index < Port.RowCount; ++Index) Table.Rows[Index] = Port.Rows[Index];
  return Table;
}

constexpr UINT32 PlaceholderRowsOf(const BOARD_PORT& Port) {
  UINT32 Marks = 0;
  for (UINTN Index = 0; Index < Port.RowCount; ++Index) {
    UINT8 Bus = Port.Rows[Index].Bus;
    if (Bus >= Port.FirstPlaceholder && Bus <= Port.LastPlaceholder) Marks |= 1u << Index;
  }
  return Marks;
}

constexpr IRQ_PRIORITIES IrqPrioritiesOf(const BOARD_PORT& Port) {
  IRQ_PRIORITIES Priorities = {};
  for (UINTN Index = 0; Index < Port.IrqPriorityCount; ++Index) {
    Priorities.Entries[Index] = {Port.IrqPriorities[Index], IRQ_FREE};
  }
  return Priorities;
}
