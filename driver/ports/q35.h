// The q35 machine that the real-firmware test boots, wired as its chipset
// resets:
// bus-0 devices in slots 0-24 raise INTx of slot s, pin p on PIRQ
// E + (s + p) mod 4; slots 25-29 and 31 go through their route registers,
// which send INTA-INTD to PIRQA-PIRQD; the PCI bridge in slot 30 sends its
// INTA-INTD to PIRQE-PIRQH unrotated; the root ports 00:1C.0-7 all raise
// their INTA-INTD on slot 28's lines, whatever their function; behind every
// bridge the pin rotates by the device number. PIRQA-H reach I/O APIC inputs
// 16-23. The router is the LPC bridge at 00:1F.0, 8086:2918.
#pragma once

#include "ports/board_port.h"
#include "uefi/pci.h"

namespace ports {
namespace q35_data {

// IRQs 5, 10 and 11: ISA IRQs no q35 device of its own claims (9 is the
// SCI, 14 and 15 the legacy disk channels).
constexpr UINT16 IRQ_MASK = 0x0C20;

// Link values name the router's route registers: PIRQA-D 0x60-0x63,
// PIRQE-H 0x68-0x6B.
constexpr UINT8 A = 0x60, B = 0x61, C = 0x62, D = 0x63;
constexpr UINT8 E = 0x68, F = 0x69, G = 0x6A, H = 0x6B;

// clang-format off
inline constexpr EFI_LEGACY_IRQ_ROUTING_ENTRY Rows[] = {
    //      Bus   Device INTA INTB INTC INTD Slot
    PortRow(0x00, 0x08,  F,   G,   H,   E,   0,  IRQ_MASK),  //  0 00:01, slot 1
    PortRow(0x00, 0x10,  G,   H,   E,   F,   0,  IRQ_MASK),  //  1 00:02
    PortRow(0x00, 0x18,  H,   E,   F,   G,   0,  IRQ_MASK),  //  2 00:03
    PortRow(0x00, 0x20,  E,   F,   G,   H,   0,  IRQ_MASK),  //  3 00:04
    PortRow(0x00, 0x28,  F,   G,   H,   E,   0,  IRQ_MASK),  //  4 00:05
    PortRow(0x00, 0x30,  G,   H,   E,   F,   0,  IRQ_MASK),  //  5 00:06
    PortRow(0x00, 0x38,  H,   E,   F,   G,   0,  IRQ_MASK),  //  6 00:07
    PortRow(0x00, 0x40,  E,   F,   G,   H,   0,  IRQ_MASK),  //  7 00:08
    PortRow(0x00, 0xD0,  A,   B,   C,   D,   0,  IRQ_MASK),  //  8 00:1A, route register
    PortRow(0x00, 0xD8,  A,   B,   C,   D,   0,  IRQ_MASK),  //  9 00:1B, route register
    PortRow(0x00, 0xE0,  A,   B,   C,   D,   0,  IRQ_MASK),  // 10 00:1C, the root ports
    PortRow(0x00, 0xE8,  A,   B,   C,   D,   0,  IRQ_MASK),  // 11 00:1D, route register
    PortRow(0x00, 0xF0,  E,   F,   G,   H,   0,  IRQ_MASK),  // 12 00:1E, the PCI bridge
    PortRow(0x00, 0xF8,  A,   B,   C,   D,   0,  IRQ_MASK),  // 13 00:1F, route register
    PortRow(0xEE, 0x00,  A,   B,   C,   D,   1,  IRQ_MASK),  // 14 behind 00:1C.0
    PortRow(0xED, 0x00,  A,   B,   C,   D,   2,  IRQ_MASK),  // 15 behind 00:1C.1
    PortRow(0xEC, 0x00,  A,   B,   C,   D,   3,  IRQ_MASK),  // 16 behind 00:1C.2
    PortRow(0xEB, 0x00,  A,   B,   C,   D,   4,  IRQ_MASK),  // 17 behind 00:1C.3
    PortRow(0xEA, 0x00,  A,   B,   C,   D,   5,  IRQ_MASK),  // 18 behind 00:1C.4
    PortRow(0xE9, 0x00,  A,   B,   C,   D,   6,  IRQ_MASK),  // 19 behind 00:1C.5
    PortRow(0xE8, 0x00,  A,   B,   C,   D,   7,  IRQ_MASK),  // 20 behind 00:1C.6
    PortRow(0xE7, 0x00,  A,   B,   C,   D,   8,  IRQ_MASK),  // 21 behind 00:1C.7
    PortRow(0xE6, 0x00,  E,   F,   G,   H,   9,  IRQ_MASK),  // 22 behind 00:1E.0, device 0
    PortRow(0xE6, 0x08,  F,   G,   H,   E,   10, IRQ_MASK),  // 23 behind 00:1E.0, device 1
    PortRow(0xE6, 0x10,  G,   H,   E,   F,   11, IRQ_MASK),  // 24 behind 00:1E.0, device 2
    PortRow(0xE6, 0x18,  H,   E,   F,   G,   12, IRQ_MASK),  // 25 behind 00:1E.0, device 3
};

inline constexpr BRIDGE_BUS_ENTRY Bridges[] = {
    // Placeholder Bus   Device Function
    {  0xEE,       0x00, 0x1C,  0 },
    {  0xED,       0x00, 0x1C,  1 },
    {  0xEC,       0x00, 0x1C,  2 },
    {  0xEB,       0x00, 0x1C,  3 },
    {  0xEA,       0x00, 0x1C,  4 },
    {  0xE9,       0x00, 0x1C,  5 },
    {  0xE8,       0x00, 0x1C,  6 },
    {  0xE7,       0x00, 0x1C,  7 },
    {  0xE6,       0x00, 0x1E,  0 },
};

inline constexpr UINT8 IrqPriorities[] = {11, 10, 5, 0};
// clang-format on

inline constexpr CHAR8 OemId[] = "CSMPLAT ";
inline constexpr CHAR8 ProductId[] = "PORT Q35    ";

}  // namespace q35_data

inline constexpr BOARD_PORT q35 = {
    .Name = "q35",
    .RouterBus = 0x00,
    .RouterDevFun = 0xF8,  // device 0x1F, function 0
    .PciOnlyIrq = 0x0000,
    // The route registers are programmed as those of 8086:122E are; consumers
    // that have no entry for 8086:2918 itself drive it as this router.
    .CompatibleVid = 0x8086,
    .CompatibleDid = 0x122E,
    .Rows = q35_data::Rows,
    .RowCount = PortCount(q35_data::Rows),
    .FirstPlaceholder = 0xE6,
    .LastPlaceholder = 0xEE,
    .Bridges = q35_data::Bridges,
    .BridgeCount = PortCount(q35_data::Bridges),
    .IrqPriorities = q35_data::IrqPriorities,
    .IrqPriorityCount = PortCount(q35_data::IrqPriorities),
    // The LPC bridge's ACPI control byte: bits 2-0 pick IRQ 9, 10 or 11
    // (values 4-7 pick inputs 20-23, which no ISA entry names).
    .SciSelectAddress = EFI_PCI_ADDRESS(0, 0x1F, 0, 0x44),
    .SciSelectMask = 0x07,
    .SciIrqBase = 9,
    .SciSelectLast = 2,
    .IoApicId = 0,
    .IoApicAddress = 0xFEC00000,
    .OemId = q35_data::OemId,
    .ProductId = q35_data::ProductId,
};

}  // namespace ports
