/*
 * Hands out aligned blocks from a free window by moving one mark upward, recording each block and
 * granting write access to it; no call gives a block back.
 */
#include "sim/f_segment.h"

#include "sim/machine.h"

namespace sim {

void FSegmentAllocator::SetFree(uint32_t Base, uint32_t Size) {
  Next_ = Base;
  End_ = Base + Size;
}

std::optional<uint32_t> FSegmentAllocator::Allocate(uint32_t Size, uint32_t Alignment, const std::string& Purpose) {
  uint64_t Align = Alignment == 0 ? 1 : Alignment;
  if (Refuse || (Align & (Align - 1)) != 0 || Size == 0) return std::nullopt;
  // Rounds up in 64 bits so the sum cannot wrap: 0xF8003 aligned to 16 gives 0xF8010.
  uint64_t Start = (static_cast<uint64_t>(Next_) + Align - 1) & ~(Align - 1);
  if (Start + Size > End_ || Start < kSegmentBase || Start + Size > kSegmentEnd) return std::nullopt;
  auto Address = static_cast<uint32_t>(Start);
  Next_ = Address + Size;
  Blocks_.push_back({Address, Size, Purpose});
  Machine_->GrantLegacyWrite(Address, Size, kGrantReason);
  return Address;
}

FSegmentAllocator& FSegmentOf(Machine& M) {
  if (FSegmentAllocator* Existing = M.Find<FSegmentAllocator>()) return *Existing;
  return M.Attach<FSegmentAllocator>(M);
}

}  // namespace sim
