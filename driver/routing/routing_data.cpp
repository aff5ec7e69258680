// The board's PCI interrupt wiring. Header and rows are one block because
// the header's address is handed out as the $PIR table and its size covers
// every row, the two empty ones at the end included.
#include "routing/routing_data.h"

#include "lib/module_data.h"

namespace {

// IRQs 7, 10, 11 and 15: what the board lets a PCI link use. Every pin of
// rows 0 to 23 carries it, unconnected pins (link value 0) too.
constexpr UINT16 BOARD_IRQ_MASK = 0x8C80;

constexpr EFI_LEGACY_IRQ_ROUTING_ENTRY Row(UINT8 Bus, UINT8 Device, UINT8 IntA, UINT8 IntB, UINT8 IntC, UINT8 IntD,
                                           UINT8 Slot) {
  return {Bus,
          Device,
          {{IntA, BOARD_IRQ_MASK}, {IntB, BOARD_IRQ_MASK}, {IntC, BOARD_IRQ_MASK}, {IntD, BOARD_IRQ_MASK}},
          Slot,
          0};
}

constexpr EFI_LEGACY_IRQ_ROUTING_ENTRY EMPTY_ROW = {};

// The board's wiring as built into the driver; PirqTable starts as this.
// clang-format off
constexpr PIRQ_TABLE BoardPirqTable = {
    .Header = {
        .Signature     = EFI_LEGACY_PIRQ_TABLE_SIGNATURE,
        .MinorVersion  = 0x00,
        .MajorVersion  = 0x01,
        .TableSize     = 0,
        .Bus           = 0x00,
        .DevFun        = 0xF8,  // device 0x1F, function 0
        .PciOnlyIrq    = 0x0000,
        .CompatibleVid = 0x8086,
        .CompatibleDid = 0x122E,
        .Miniport      = 0,
        .Reserved      = {},
        .Checksum      = 0,
    },
    .Rows = {
        //   Bus   Device INTA  INTB  INTC  INTD  Slot
        Row(0x00, 0x00,  0x60, 0x61, 0x62, 0x63, 0),   //  0
        Row(0x00, 0x08,  0x60, 0x61, 0x62, 0x63, 0),   //  1
        Row(0xEF, 0x00,  0x60, 0x61, 0x62, 0x63, 4),   //  2 behind 00:01.0
        Row(0x00, 0x10,  0x60, 0x00, 0x00, 0x00, 0),   //  3
        Row(0x00, 0x18,  0x60, 0x00, 0x00, 0x00, 0),   //  4
        Row(0x00, 0xA0,  0x60, 0x00, 0x00, 0x00, 0),   //  5
        Row(0x00, 0xB0,  0x60, 0x61, 0x62, 0x63, 0),   //  6
        Row(0x00, 0xC8,  0x68, 0x00, 0x00, 0x00, 0),   //  7
        Row(0x00, 0xD0,  0x60, 0x69, 0x62, 0x63, 0),   //  8
        Row(0x00, 0xD8,  0x6A, 0x00, 0x00, 0x00, 0),   //  9
        Row(0x00, 0xE0,  0x60, 0x61, 0x62, 0x63, 0),   // 10
        Row(0x00, 0xE8,  0x6B, 0x63, 0x60, 0x62, 0),   // 11
        Row(0x00, 0xF8,  0x69, 0x63, 0x62, 0x60, 0),   // 12
        Row(0xED, 0x00,  0x60, 0x61, 0x62, 0x63, 5),   // 13 behind 00:1C.0
        Row(0xEC, 0x00,  0x61, 0x62, 0x63, 0x60, 6),   // 14 behind 00:1C.1
        Row(0xEB, 0x00,  0x62, 0x63, 0x60, 0x61, 7),   // 15 behind 00:1C.2
        Row(0xEA, 0x00,  0x63, 0x60, 0x61, 0x62, 8),   // 16 behind 00:1C.3
        Row(0xE9, 0x00,  0x60, 0x61, 0x62, 0x63, 9),   // 17 behind 00:1C.4
        Row(0xE8, 0x00,  0x61, 0x62, 0x63, 0x60, 10),  // 18 behind 00:1C.5
        Row(0xE7, 0x00,  0x62, 0x63, 0x60, 0x61, 11),  // 19 behind 00:1C.6
        Row(0xE6, 0x00,  0x63, 0x60, 0x61, 0x62, 12),  // 20 behind 00:1C.7
        Row(0xEE, 0x00,  0x69, 0x6A, 0x6B, 0x68, 1),   // 21 behind 00:1E.0
        Row(0xEE, 0x08,  0x6A, 0x69, 0x68, 0x6B, 2),   // 22 behind 00:1E.0
        Row(0xEE, 0x28,  0x62, 0x68, 0x6A, 0x69, 3),   // 23 behind 00:1E.0
        EMPTY_ROW,                                     // 24
        EMPTY_ROW,                                     // 25
    },
};
// clang-format on

// Bus numbers 0xE6-0xEF in the board's rows stand for the secondary bus of
// a bridge in BridgeBusTable.
constexpr UINT8 FIRST_PLACEHOLDER = 0xE6;
constexpr UINT8 LAST_PLACEHOLDER = 0xEF;

constexpr UINT32 RowsStartingWithAPlaceholder(void) {
  UINT32 Marks = 0;
  for (UINTN Index = 0; Index < IRQ_ROUTING_ROW_COUNT; ++Index) {
    UINT8 Bus = BoardPirqTable.Rows[Index].Bus;
    if (Bus >= FIRST_PLACEHOLDER && Bus <= LAST_PLACEHOLDER) Marks |= 1u << Index;
  }
  return Marks;
}
static_assert(IRQ_ROUTING_ROW_COUNT <= 32, "one mark bit per row");

}  // namespace

// Header fields TableSize, Bus, DevFun and Checksum are rewritten by every
// GetRoutingTable call that asks for the $PIR table; Bus of a row carrying a
// placeholder (0xE6-0xEF) is replaced once by PatchPlaceholderBuses. Handed
// to the caller by address, never copied, never reset.
CSM_MODULE_DATA constinit PIRQ_TABLE PirqTable = BoardPirqTable;

// Marks the rows that start with a placeholder; lasts across calls.
CSM_MODULE_DATA constinit UINT32 PlaceholderRows = RowsStartingWithAPlaceholder();

constinit EFI_LEGACY_PIRQ_TABLE_HEADER& PirqTableHeader = PirqTable.Header;
constinit EFI_LEGACY_IRQ_ROUTING_ENTRY (&IrqRoutingTable)[IRQ_ROUTING_ROW_COUNT] = PirqTable.Rows;

bool RowAwaitsBus(const EFI_LEGACY_IRQ_ROUTING_ENTRY& Row) {
  auto Index = static_cast<UINTN>(&Row - &IrqRoutingTable[0]);
  return (PlaceholderRows >> Index & 1) != 0;
}

void GiveRowItsBus(EFI_LEGACY_IRQ_ROUTING_ENTRY& Row, UINT8 Bus) {
  auto Index = static_cast<UINTN>(&Row - &IrqRoutingTable[0]);
  Row.Bus = Bus;
  PlaceholderRows &= ~(1u << Index);
}

// Bridges whose secondary bus is only known at run time. Device is the plain
// device number here.
// clang-format off
constinit const BRIDGE_BUS_ENTRY BridgeBusTable[BRIDGE_BUS_ROW_COUNT] = {
    // Placeholder Bus   Device Function
    {  0xEF,       0x00, 0x01,  0 },
    {  0xEE,       0x00, 0x1E,  0 },
    {  0xED,       0x00, 0x1C,  0 },
    {  0xEC,       0x00, 0x1C,  1 },
    {  0xEB,       0x00, 0x1C,  2 },
    {  0xEA,       0x00, 0x1C,  3 },
    {  0xE9,       0x00, 0x1C,  4 },
    {  0xE8,       0x00, 0x1C,  5 },
    {  0xE7,       0x00, 0x1C,  6 },
    {  0xE6,       0x00, 0x1C,  7 },
};
// clang-format on

// IRQs for unrouted PCI links, in order of preference. Used is set to
// IRQ_USED by TranslatePirq and cleared all at once when none is left; the
// MP ISA interrupt writer reads the marks. Irq 0 is an empty slot.
// clang-format off
CSM_MODULE_DATA constinit EFI_LEGACY_IRQ_PRIORITY_TABLE_ENTRY IrqPriorityTable[IRQ_PRIORITY_ENTRY_COUNT] = {
    // Irq Used
    {  11, IRQ_FREE },
    {  10, IRQ_FREE },
    {   9, IRQ_FREE },
    {   7, IRQ_FREE },
    {   6, IRQ_FREE },
    {   0, IRQ_FREE },
    {   0, IRQ_FREE },
};
// clang-format on
