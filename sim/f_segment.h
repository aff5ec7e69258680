// The 16-bit BIOS's allocator of free F-segment space, as Legacy16GetTable-
// Address hands it out. Every block granted is writable by the driver from
// then on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class BoardField;
class Machine;

struct FSegmentBlock {
  uint32_t Address;  // flat
  uint32_t Size;
  std::string Purpose;
};

class FSegmentAllocator {
 public:
  static constexpr uint32_t kSegmentBase = 0xF0000;
  static constexpr uint32_t kSegmentEnd = 0x100000;
  static constexpr uint32_t kDefaultFree = 0xF8000;
  static constexpr uint32_t kDefaultFreeSize = 0x6000;
  static constexpr const char* kGrantReason = "F-segment block";

  explicit FSegmentAllocator(Machine& Owner) : Machine_(&Owner) {}

  // The free window blocks are taken from, lowest address first.
  void SetFree(uint32_t Base, uint32_t Size);
  // Makes every later request fail, as a full F-segment would.
  bool Refuse = false;

  // A block of Size bytes aligned to Alignment (a power of two; 0 and 1 mean
  // none), granted to the driver; nothing when there is no room.
  std::optional<uint32_t> Allocate(uint32_t Size, uint32_t Alignment, const std::string& Purpose = "");
  const std::vector<FSegmentBlock>& Blocks() const { return Blocks_; }

 private:
  Machine* Machine_;
  uint32_t Next_ = kDefaultFree;
  uint32_t End_ = kDefaultFree + kDefaultFreeSize;
  std::vector<FSegmentBlock> Blocks_;
};

FSegmentAllocator& FSegmentOf(Machine& M);

}  // namespace sim
