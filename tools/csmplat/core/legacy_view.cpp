/*
 * Answers questions about a machine's legacy state. The reservation, SIO flag and video functions
 * give a fixed empty answer whatever the machine; the BBS table is built with its entries marked
 * as ignored, and the vector table is compared with an earlier snapshot.
 */
#include "tools/csmplat/core/legacy_view.h"

#include "sim/board.h"

namespace csmplat {

namespace {

constexpr size_t kBbsEntrySize = 69;
constexpr size_t kBbsEntries = 256;
constexpr uint8_t kIgnoreEntryByte = 0xFF;  // BootPriority 0xFFFF in both bytes
constexpr uint32_t kVectors = 256;

uint16_t Word(const uint8_t* P) { return static_cast<uint16_t>(P[0] | (P[1] << 8)); }

// The offset is stored before the segment, both little-endian: bytes 53 FF 00 F0 print as
// F000:FF53.
std::string FarPointer(const uint8_t* P) {
  char Text[16];
  std::snprintf(Text, sizeof Text, "%04X:%04X", Word(P + 2), Word(P));
  return Text;
}

}  // namespace

std::optional<uint32_t> ReserveThroughModel(sim::Machine&, uint32_t, uint32_t) { return std::nullopt; }

std::vector<uint8_t> BoardBbsTable(sim::Machine&) {
  std::vector<uint8_t> Table(kBbsEntries * kBbsEntrySize, 0);
  for (size_t I = 0; I < kBbsEntries; ++I) {
    Table[I * kBbsEntrySize] = kIgnoreEntryByte;
    Table[I * kBbsEntrySize + 1] = kIgnoreEntryByte;
  }
  return Table;
}

std::optional<uint32_t> BoardSioFlags(sim::Machine&) { return std::nullopt; }

nlohmann::ordered_json VideoState(sim::Machine&) { return nullptr; }

nlohmann::ordered_json DescribeLegacyServices(sim::Machine& M, const std::vector<uint8_t>& VectorsBefore) {
  nlohmann::ordered_json J;
  nlohmann::ordered_json Changes = nlohmann::ordered_json::array();
  // The second condition stops at the end of a short snapshot: 1024 bytes cover all 256 vectors,
  // 10 bytes cover vectors 0 and 1, and an empty one yields an empty list.
  for (uint32_t V = 0; V < kVectors && 4 * V + 4 <= VectorsBefore.size(); ++V) {
    const uint8_t* Before = VectorsBefore.data() + 4 * V;
    const uint8_t* After = M.Legacy() + 4 * V;
    if (std::equal(Before, Before + 4, After)) continue;
    Changes.push_back({{"vector", V}, {"before", FarPointer(Before)}, {"after", FarPointer(After)}});
  }
  J["vector_table_changes"] = Changes;
  J["hook_modules"] = nullptr;
  return J;
}

}  // namespace csmplat
