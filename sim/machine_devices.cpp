// Model-specific registers and memory-mapped devices of the board.

#include "sim/machine.h"

namespace sim {

// Answers register and memory-mapped accesses from what the board was given. MMIO searches Mmio_
// in mapping order and hands the offset to the first device that covers the address and has the
// needed handler. Anything unmatched goes to Violation; if that returns, a read yields a fixed
// value and a write is dropped.
uint64_t Machine::ReadMsr(uint32_t Index) {
  auto It = Msrs_.find(Index);
  if (It == Msrs_.end()) {
    Trace("rdmsr", Hex(Index), EFI_UNSUPPORTED);
    Violation("rdmsr of register " + Hex(Index) + ", which this processor does not have");
    return 0;
  }
  Trace("rdmsr", Hex(Index) + " = " + Hex(It->second), EFI_SUCCESS);
  return It->second;
}

void Machine::MmioWrite32(uint64_t Address, uint32_t Value) {
  for (auto& Device : Mmio_) {
    // All four bytes must fit: a window at 0x1000 of size 0x10 takes 0x100C but not 0x100D.
    if (Address >= Device.Base && Address + 4 <= Device.Base + Device.Size && Device.Write32) {
      Trace("mmio.write32", Hex(Address) + " = " + Hex(Value), EFI_SUCCESS);
      Device.Write32(Address - Device.Base, Value);
      return;
    }
  }
  Violation("32-bit MMIO write at " + Hex(Address) + ", where the board has no device");
}

uint8_t Machine::MmioRead8(uint64_t Address) {
  for (auto& Device : Mmio_) {
    if (Address >= Device.Base && Address < Device.Base + Device.Size && Device.Read8) {
      uint8_t Value = Device.Read8(Address - Device.Base);
      Trace("mmio.read8", Hex(Address) + " = " + Hex(Value, 2), EFI_SUCCESS);
      return Value;
    }
  }
  Violation("8-bit MMIO read at " + Hex(Address) + ", where the board has no device");
  return 0xFF;
}

uint32_t Machine::MmioRead32(uint64_t Address) {
  for (auto& Device : Mmio_) {
    if (Address >= Device.Base && Address + 4 <= Device.Base + Device.Size && Device.Read32) {
      // The device answers before the trace entry is made, since the entry carries the value.
      uint32_t Value = Device.Read32(Address - Device.Base);
      Trace("mmio.read32", Hex(Address) + " = " + Hex(Value), EFI_SUCCESS);
      return Value;
    }
  }
  Violation("32-bit MMIO read at " + Hex(Address) + ", where the board has no device");
  return 0xFFFFFFFF;
}

}  // namespace sim
