// What the validators of check know of the board itself, read from the
// simulated machine: its functions before the driver runs, its wiring after.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/io_apic.h"

namespace sim {
class Machine;
}

namespace csmplat {

struct PciFunctionView {
  uint8_t Bus = 0, Device = 0, Function = 0;
  uint16_t VendorId = 0, DeviceId = 0;
  uint32_t ClassCode = 0;  // base class, subclass, programming interface
  uint8_t InterruptPin = 0;
  bool Bridge = false;
  uint8_t Secondary = 0;
};

struct BoardView {
  std::string Name;
  std::vector<PciFunctionView> Functions;  // in handle order
  bool FloatingPointerBefore = false;       // the board holds a floating pointer before the run
  std::optional<uint8_t> IoApicId;
  std::optional<unsigned> IoApicInputs;     // redirection entries of the board's I/O APIC
  const PciFunctionView* Find(unsigned Bus, unsigned Device, unsigned Function) const;
};

// Where the board's I/O APIC answers; a table naming another address names
// another I/O APIC.
inline constexpr uint64_t kBoardIoApicBase = sim::IoApic::kBase;

// The PCI configuration register that holds a function's interrupt pin
// (0: none, 1-4: INTA-INTD).
inline constexpr uint8_t kInterruptPinRegister = 0x3D;

// Where the board wires a pin: its port's row (the device's own, or a
// bridge's above it, the pin rotated at each bridge), the PIRQ line and the
// IRQ that line is routed to after the run.
struct WiredLine {
  uint8_t Pirq = 0;  // line index: input 16 + Pirq
  uint8_t Irq = 0;   // 0: the line is not routed
  std::string Row;   // "the row of 05:00 INTC" where a bridge's row wires it; empty for the device's own
};

// The board's interrupt wiring as its port and the machine give it, read once
// the run is over.
struct BoardWiring {
  // One entry per BoardView::Functions entry: nullopt for a function without
  // a pin, or a pin the port does not wire.
  std::vector<std::optional<WiredLine>> Lines;
  // Configuration space of each function, in the same order: a consumer in
  // PIC mode reads the router it finds through $PIR there.
  std::vector<std::array<uint8_t, 256>> ConfigAfter;
};

BoardView ViewOf(sim::Machine& M, const std::string& Name);

// Read from M once the run is over, for the consumers' answers to be held against.
BoardWiring ReadBoardWiring(sim::Machine& M, const BoardView& Board);

// The PIRQ line (0-7) a $PIR link value names on the board's router;
// nothing for a value that names no line.
std::optional<uint8_t> PirqOfLink(uint8_t Link);

}  // namespace csmplat
