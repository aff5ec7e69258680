// Legacy memory below 1 MiB and the grants that say which bytes the driver
// may write at each moment.

#include "sim/machine.h"

#include <algorithm>
#include <cstring>

namespace sim {

void Machine::GrantLegacyWrite(uint32_t Address, uint32_t Length, const std::string& Reason) {
  Grants_.push_back({Address, Address + Length, Reason});
}

void Machine::RevokeLegacyWrites(const std::string& Reason) {
  // Grants are matched by the text of their reason, so those that share it are dropped together,
  // and a reason that matches none changes nothing.
  Grants_.erase(std::remove_if(Grants_.begin(), Grants_.end(), [&](const Grant& G) { return G.Reason == Reason; }),
                Grants_.end());
}

bool Machine::LegacyWritable(uint32_t Address, uint32_t Length) const {
  // Every byte must lie in some grant; grants may adjoin.
  uint64_t Cursor = Address;
  // The sum is taken in 64 bits, so a range near the top of the 32-bit space cannot wrap.
  uint64_t End = static_cast<uint64_t>(Address) + Length;
  // Each pass jumps to the end of a grant that holds Cursor. With grants 0x9FC00-0x9FC10 and
  // 0x9FC10-0x9FC20 (ends excluded), 0x18 bytes at 0x9FC08 move Cursor to 0x9FC10, then to
  // 0x9FC20, which is End. A zero length skips the loop and counts as writable.
  while (Cursor < End) {
    bool Covered = false;
    for (auto& G : Grants_) {
      if (Cursor >= G.Begin && Cursor < G.End) {
        Cursor = G.End;
        Covered = true;
        break;
      }
    }
    if (!Covered) return false;
  }
  return true;
}

bool Machine::InLegacyMemory(const void* Pointer, size_t Length) const {
  auto P = reinterpret_cast<uintptr_t>(Pointer);
  auto Base = reinterpret_cast<uintptr_t>(Legacy_.data());
  // One shared byte is enough; a buffer that ends exactly at Base does not count.
  return P + Length > Base && P < Base + kLegacySize;
}

void Machine::LegacyRead(uint32_t Address, void* Out, uint32_t Length) {
  // Subtracting from the size, instead of adding to Address, avoids a 32-bit wrap.
  if (Address >= kLegacySize || Length > kLegacySize - Address) {
    Violation("read of legacy memory at " + Hex(Address) + ", above 1 MiB");
    std::memset(Out, 0xFF, Length);
    return;
  }
  std::memcpy(Out, Legacy_.data() + Address, Length);
}

void Machine::LegacyWrite(uint32_t Address, const void* In, uint32_t Length) {
  if (Address >= kLegacySize || Length > kLegacySize - Address) {
    Violation("write of legacy memory at " + Hex(Address) + ", above 1 MiB");
    return;
  }
  if (!LegacyWritable(Address, Length)) {
    Violation("write of " + std::to_string(Length) + " byte(s) to legacy memory at " + Hex(Address, 5) +
              ", which the driver was not given");
    return;
  }
  std::memcpy(Legacy_.data() + Address, In, Length);
}

VOID* Machine::LegacyPointer(uint32_t Address, uint32_t Length) {
  if (Address >= kLegacySize || Length > kLegacySize - Address) return nullptr;
  return Legacy_.data() + Address;
}

}  // namespace sim
