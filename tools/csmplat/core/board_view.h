// What the validators of check know of the board itself, read from the
// simulated machine before the driver runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// The PCI configuration register that holds a function's interrupt pin
// (0: none, 1-4: INTA-INTD).
inline constexpr uint8_t kInterruptPinRegister = 0x3D;

BoardView ViewOf(sim::Machine& M, const std::string& Name);

}  // namespace csmplat
