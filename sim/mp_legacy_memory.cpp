/*
 * Prepares legacy memory as a 16-bit BIOS would leave it and opens the one range the driver may
 * write. The EBDA section stores a segment word in the BIOS data area; the floating pointer
 * section reads that word back to check its address, so the EBDA section has to be loaded first.
 * Placement goes directly into the machine's memory, past the grant check, and then grants the
 * driver those bytes.
 */
#include "sim/mp_legacy_memory.h"

#include <cstring>

#include "sim/board.h"

namespace sim {

namespace {
constexpr uint32_t kEbdaSearch = 1024;
constexpr uint32_t kFSegment = 0xF0000;
constexpr uint32_t kFSegmentLast = 0xFFFF0;
constexpr uint32_t kAlignment = 16;
constexpr uint8_t kSignature[4] = {'_', 'M', 'P', '_'};
}  // namespace

void SetEbdaSegment(Machine& M, uint16_t Segment) {
  // Low byte first, as the BIOS data area stores words: 0x9FC0 becomes 0xC0, then 0x9F.
  M.Legacy()[kBdaEbdaSegment] = static_cast<uint8_t>(Segment);
  M.Legacy()[kBdaEbdaSegment + 1] = static_cast<uint8_t>(Segment >> 8);
}

void PlaceMpFloatingPointer(Machine& M, uint32_t Address, const uint8_t (&Features)[5]) {
  // The highest address accepted is 0xFFFF0, where the 16 bytes end exactly at 1 MiB.
  if (Address > Machine::kLegacySize - kMpFloatingPointerSize) {
    M.Violation("an MP floating pointer at " + Hex(Address) + " would not end below 1 MiB");
    return;
  }
  uint8_t* At = M.Legacy() + Address;
  std::memset(At, 0, kMpFloatingPointerSize);
  std::memcpy(At, kSignature, sizeof(kSignature));
  // The features fill bytes 11 to 15, the end of the structure.
  std::memcpy(At + 11, Features, sizeof(Features));
  M.GrantLegacyWrite(Address, kMpFloatingPointerSize, kMpFloatingPointerGrant);
}

void LoadEbdaSection(Machine& M, const BoardField& Section) {
  Section.Only({"segment", "comment"});
  auto Segment = static_cast<uint16_t>(Section["segment"].Uint(0xFFFF));
  if (Segment == 0) Section["segment"].Fail("a nonzero segment");
  SetEbdaSegment(M, Segment);
}

void LoadMpFloatingPointerSection(Machine& M, const BoardField& Section) {
  Section.Only({"area", "address", "comment"});
  std::string Area = Section["area"].Choice({"ebda", "f_segment", "none"});
  if (Area == "none") {
    if (Section.Has("address")) Section["address"].Fail("no address when the area is \"none\"");
    return;
  }
  // A real-mode segment counts 16-byte units, so 0x9FC0 becomes address 0x9FC00.
  uint32_t Ebda = (static_cast<uint32_t>(M.Legacy()[kBdaEbdaSegment]) |
                   (static_cast<uint32_t>(M.Legacy()[kBdaEbdaSegment + 1]) << 8)) *
                  16;
  uint64_t Address = 0;
  if (Area == "ebda") {
    if (Ebda == 0) Section["area"].Fail("an \"ebda\" section before a floating pointer placed in the EBDA");
    Address = Section.UintOr("address", Ebda, Machine::kLegacySize - 1);
    // The whole structure must fit in the search area: an EBDA at 0x9FC00 allows addresses up to
    // 0x9FFF0.
    if (Address < Ebda || Address + kMpFloatingPointerSize > Ebda + kEbdaSearch) {
      Section["address"].Fail("an address in the first KiB of the EBDA (" + Hex(Ebda) + ")");
    }
  } else {
    Address = Section["address"].Uint(Machine::kLegacySize - 1);
    if (Address < kFSegment || Address > kFSegmentLast) Section["address"].Fail("an address from 0xF0000 to 0xFFFF0");
  }
  if (Address % kAlignment != 0) Section["address"].Fail("an address on a 16-byte boundary");
  if (Address + kMpFloatingPointerSize > Machine::kLegacySize) Section["address"].Fail("an address below 1 MiB");
  PlaceMpFloatingPointer(M, static_cast<uint32_t>(Address));
}

}  // namespace sim
