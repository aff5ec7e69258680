// The reference board: one root complex, eight root ports at 00:1C.0-7, a
// graphics root port at 00:01.0, a subtractive PCI bridge at 00:1E.0 with
// three slots, the interrupt router at 00:1F.0.
#pragma once

#include "ports/board_port.h"
#include "uefi/pci.h"

namespace ports {
namespace reference_data {

// IRQs 7, 10, 11 and 15: what the board lets a PCI link use. Every pin of
// the wired rows carries it, unconnected pins (link value 0) too.
constexpr UINT16 IRQ_MASK = 0x8C80;

constexpr EFI_LEGACY_IRQ_ROUTING_ENTRY EMPTY_ROW = {};

// clang-format off
inline constexpr EFI_LEGACY_IRQ_ROUTING_ENTRY Rows[] = {
    //      Bus   Device INTA  INTB  INTC  INTD  Slot
    PortRow(0x00, 0x00,  0x60, 0x61, 0x62, 0x63, 0,  IRQ_MASK),  //  0
    PortRow(0x00, 0x08,  0x60, 0x61, 0x62, 0x63, 0,  IRQ_MASK),  //  1
    PortRow(0xEF, 0x00,  0x60, 0x61, 0x62, 0x63, 4,  IRQ_MASK),  //  2 behind 00:01.0
    PortRow(0x00, 0x10,  0x60, 0x00, 0x00, 0x00, 0,  IRQ_MASK),  //  3
    PortRow(0x00, 0x18,  0x60, 0x00, 0x00, 0x00, 0,  IRQ_MASK),  //  4
    PortRow(0x00, 0xA0,  0x60, 0x00, 0x00, 0x00, 0,  IRQ_MASK),  //  5
    PortRow(0x00, 0xB0,  0x60, 0x61, 0x62, 0x63, 0,  IRQ_MASK),  //  6
    PortRow(0x00, 0xC8,  0x68, 0x00, 0x00, 0x00, 0,  IRQ_MASK),  //  7
    PortRow(0x00, 0xD0,  0x60, 0x69, 0x62, 0x63, 0,  IRQ_MASK),  //  8
    PortRow(0x00, 0xD8,  0x6A, 0x00, 0x00, 0x00, 0,  IRQ_MASK),  //  9
    PortRow(0x00, 0xE0,  0x60, 0x61, 0x62, 0x63, 0,  IRQ_MASK),  // 10
    PortRow(0x00, 0xE8,  0x6B, 0x63, 0x60, 0x62, 0,  IRQ_MASK),  // 11
    PortRow(0x00, 0xF8,  0x69, 0x63, 0x62, 0x60, 0,  IRQ_MASK),  // 12
    PortRow(0xED, 0x00,  0x60, 0x61, 0x62, 0x63, 5,  IRQ_MASK),  // 13 behind 00:1C.0
    PortRow(0xEC, 0x00,  0x61, 0x62, 0x63, 0x60, 6,  IRQ_MASK),  // 14 behind 00:1C.1
    PortRow(0xEB, 0x00,  0x62, 0x63, 0x60, 0x61, 7,  IRQ_MASK),  // 15 behind 00:1C.2
    PortRow(0xEA, 0x00,  0x63, 0x60, 0x61, 0x62, 8,  IRQ_MASK),  // 16 behind 00:1C.3
    PortRow(0xE9, 0x00,  0x60, 0x61, 0x62, 0x63, 9,  IRQ_MASK),  // 17 behind 00:1C.4
    PortRow(0xE8, 0x00,  0x61, 0x62, 0x63, 0x60, 10, IRQ_MASK),  // 18 behind 00:1C.5
    PortRow(0xE7, 0x00,  0x62, 0x63, 0x60, 0x61, 11, IRQ_MASK),  // 19 behind 00:1C.6
    PortRow(0xE6, 0x00,  0x63, 0x60, 0x61, 0x62, 12, IRQ_MASK),  // 20 behind 00:1C.7
    PortRow(0xEE, 0x00,  0x69, 0x6A, 0x6B, 0x68, 1,  IRQ_MASK),  // 21 behind 00:1E.0
    PortRow(0xEE, 0x08,  0x6A, 0x69, 0x68, 0x6B, 2,  IRQ_MASK),  // 22 behind 00:1E.0
    PortRow(0xEE, 0x28,  0x62, 0x68, 0x6A, 0x69, 3,  IRQ_MASK),  // 23 behind 00:1E.0
    EMPTY_ROW,                                                   // 24
    EMPTY_ROW,                                                   // 25
};

inline constexpr BRIDGE_BUS_ENTRY Bridges[] = {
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

inline constexpr UINT8 IrqPriorities[] = {11, 10, 9, 7, 6, 0, 0};
// clang-format on

inline constexpr CHAR8 OemId[] = "ORVAK        ";
inline constexpr CHAR8 ProductId[] = "TERNWOOD              ";

}  // namespace reference_data

inline constexpr BOARD_PORT reference = {
    .Name = "reference",
    .RouterBus = 0x00,
    .RouterDevFun = 0xF8,  // device 0x1F, function 0
    .PciOnlyIrq = 0x0000,
    .CompatibleVid = 0x8086,
    .CompatibleDid = 0x122E,
    .Rows = reference_data::Rows,
    .RowCount = PortCount(reference_data::Rows),
    .FirstPlaceholder = 0xE6,
    .LastPlaceholder = 0xEF,
    .Bridges = reference_data::Bridges,
    .BridgeCount = PortCount(reference_data::Bridges),
    .IrqPriorities = reference_data::IrqPriorities,
    .IrqPriorityCount = PortCount(reference_data::IrqPriorities),
    // The LPC bridge's ACPI control byte: bits 2-0 pick IRQ 9, 10 or 11.
    .SciSelectAddress = EFI_PCI_ADDRESS(0, 0x1F, 0, 0x44),
    .SciSelectMask = 0x07,
    .SciIrqBase = 9,
    .SciSelectLast = 2,
    .IoApicId = 2,
    .IoApicAddress = 0xFEC00000,
    .OemId = reference_data::OemId,
    .ProductId = reference_data::ProductId,
};

}  // namespace ports
