/*
 * Supplies the caller's side of the protocol calls (reserved areas, BBS table, SIO flags) and
 * describes in JSON what the driver left in the board's models and in legacy memory. Models are
 * looked up on the Machine by type, and each lookup has an answer for a board without that model:
 * nullopt, null or a default table. ReserveThroughModel is the function that changes the machine,
 * through its allocations and write grants; the describing functions are meant to run after the
 * calls.
 */
#include "tools/csmplat/play/legacy_view.h"

#include <cstdio>
#include <cstring>

#include "sim/bbs_table.h"
#include "sim/board.h"
#include "sim/f_segment.h"
#include "sim/legacy_bios.h"
#include "sim/video_bios.h"
#include "tools/csmplat/common/format.h"
#include "tools/csmplat/play/flow.h"
#include "uefi/csm.h"

namespace csmplat {

namespace {

constexpr uint32_t kVectors = 256;
constexpr const char* kToolPurpose = "reserved by the caller";
// The hook-module format: vector, function, body length, then the fields
// the driver fills at module offsets 10 (previous vector) and 29 (option word).
constexpr size_t kModuleVector = 0, kModuleFunction = 2, kModuleBodyLength = 4, kModuleHeaderSize = 8;
// The minimum size is the end of the option word, 29 + 2 = 31, so one check for that many bytes
// covers each field HookModules reads.
constexpr size_t kModulePreviousVector = 10, kModuleOptionWord = 29, kModuleMinimumSize = 31;
// The count word comes from memory and can be as high as 65535; this caps the list.
constexpr size_t kMostModules = 64;

uint16_t Word(const uint8_t* P) { return static_cast<uint16_t>(P[0] | (P[1] << 8)); }
uint32_t Dword(const uint8_t* P) { return static_cast<uint32_t>(Word(P) | (Word(P + 2) << 16)); }

std::string FarPointer(uint16_t Segment, uint16_t Offset) {
  char Text[16];
  std::snprintf(Text, sizeof Text, "%04X:%04X", Segment, Offset);
  return Text;
}
// In memory the offset comes first and the segment second, both little-endian: bytes 34 12 00 F0
// print as F000:1234.
std::string FarPointer(const uint8_t* P) { return FarPointer(Word(P + 2), Word(P)); }

// The hook modules as the driver placed them: the block that the 16-bit
// BIOS table's OemIntSegment:OemIntOffset names, read back from legacy memory.
nlohmann::ordered_json HookModules(sim::Machine& M, sim::LegacyBios& Bios) {
  const EFI_COMPATIBILITY16_TABLE& T = Bios.Compatibility16Table();
  uint16_t Segment = T.OemIntSegment, Offset = T.OemIntOffset;
  // 0000:0000 means that the table names no block, and gives null.
  if (Segment == 0 && Offset == 0) return nullptr;
  uint32_t Block = (static_cast<uint32_t>(Segment) << 4) + Offset;
  nlohmann::ordered_json J;
  J["block"] = FarPointer(Segment, Offset);
  J["block_address"] = Block;
  // A far pointer can reach past 1 MiB: FFFF:FFFF is 10FFEFh. If the count word does not fit, the
  // block is reported by its address alone.
  if (Block + 2 > sim::Machine::kLegacySize) return J;
  const uint8_t* L = M.Legacy();
  uint16_t Count = Word(L + Block);
  J["count"] = Count;
  nlohmann::ordered_json Modules = nlohmann::ordered_json::array();
  uint32_t At = Block + 2;
  for (uint16_t I = 0; I < Count && I < kMostModules; ++I) {
    // The stored count stays in the report, so a list shorter than "count" shows that the walk
    // stopped early.
    if (At + kModuleMinimumSize > sim::Machine::kLegacySize) break;
    const uint8_t* P = L + At;
    uint32_t Body = Dword(P + kModuleBodyLength);
    // The entry point is the byte after the 8-byte header, written as an offset in the block's
    // segment. For a block at F000:1234 the first module starts at F1236h, just past the count
    // word, and its entry point is F000:123E.
    Modules.push_back({{"vector", Hex(Word(P + kModuleVector), 2)},
                       {"function", Hex(Word(P + kModuleFunction), 4)},
                       {"entry_point", FarPointer(Segment, static_cast<uint16_t>(At + kModuleHeaderSize - (Segment << 4)))},
                       {"previous_vector", FarPointer(P + kModulePreviousVector)},
                       {"option_word", Hex(Word(P + kModuleOptionWord), 4)},
                       {"size", kModuleHeaderSize + Body}});
    // Checked before the addition, which is cut to 32 bits: a body length of FFFFFFF8h plus the
    // header would advance At by 0 and list the same module again. The module with the bad length
    // is itself still listed.
    if (Body > sim::Machine::kLegacySize) break;
    At += static_cast<uint32_t>(kModuleHeaderSize + Body);
  }
  J["modules"] = Modules;
  return J;
}

}  // namespace

std::optional<uint32_t> ReserveThroughModel(sim::Machine& M, uint32_t Size, uint32_t Alignment) {
  if (M.Find<sim::LegacyBios>() == nullptr) return std::nullopt;
  sim::FSegmentAllocator* F = M.Find<sim::FSegmentAllocator>();
  if (F == nullptr) return std::nullopt;
  auto Address = F->Allocate(Size, Alignment, kToolPurpose);
  // The allocator lets the driver write every block from then on; an area
  // the caller reserves for itself is the driver's only while it is passed
  // in, so keep the grants of the driver's own blocks and drop this one.
  M.RevokeLegacyWrites(sim::FSegmentAllocator::kGrantReason);
  // The revocation goes by reason and so takes away the driver's grants as well; this gives them
  // back. Areas the tool reserved earlier carry the same purpose and stay without a grant.
  for (const sim::FSegmentBlock& B : F->Blocks()) {
    if (B.Purpose != kToolPurpose) M.GrantLegacyWrite(B.Address, B.Size, sim::FSegmentAllocator::kGrantReason);
  }
  return Address;
}

std::vector<uint8_t> BoardBbsTable(sim::Machine& M) {
  // The table is passed on as raw bytes, so any padding in the structure would shift every entry
  // after the first.
  static_assert(sizeof(BBS_TABLE) == 69);
  sim::BbsTable* Board = M.Find<sim::BbsTable>();
  sim::BbsTable Default;  // every entry ignored
  // Default lives at function scope because T may refer to it until the copy below is done.
  const sim::BbsTable& T = Board != nullptr ? *Board : Default;
  // Room for 256 entries of 69 bytes, 17664 bytes; the copy relies on Entries holding that many.
  std::vector<uint8_t> Bytes(sizeof(BBS_TABLE) * MAX_BBS_ENTRIES);
  std::memcpy(Bytes.data(), T.Entries.data(), Bytes.size());
  return Bytes;
}

std::optional<uint32_t> BoardSioFlags(sim::Machine& M) {
  sim::LegacyBios* Bios = M.Find<sim::LegacyBios>();
  if (Bios == nullptr) return std::nullopt;
  uint32_t Flags = Bios->BootTable().SioData.Flags;  // a packed field: copy, never bind to it
  return Flags;
}

nlohmann::ordered_json VideoState(sim::Machine& M) {
  sim::VideoBios* V = M.Find<sim::VideoBios>();
  if (V == nullptr) return nullptr;
  // Modes below 100h fit the byte that INT 10h AH=00h takes and print with two digits; VBE mode
  // numbers start at 100h and print with four, so 3 gives 03 and 103h gives 0103.
  return {{"mode", Hex(V->Mode, V->Mode >= 0x100 ? 4 : 2)}, {"vbe", V->VbePresent}};
}

nlohmann::ordered_json DescribeLegacyServices(sim::Machine& M, const std::vector<uint8_t>& VectorsBefore) {
  nlohmann::ordered_json J;
  if (sim::VideoBios* V = M.Find<sim::VideoBios>()) {
    nlohmann::ordered_json Sets = nlohmann::ordered_json::array();
    for (const sim::VideoModeSet& S : V->ModesSet()) {
      Sets.push_back({{"through", S.Vbe ? "VBE 4F02h" : "INT 10h AH=00h"}, {"mode", Hex(S.Mode, S.Mode >= 0x100 ? 4 : 2)}});
    }
    J["video"] = {{"modes_set", Sets}, {"mode_at_end", Hex(V->Mode, V->Mode >= 0x100 ? 4 : 2)}, {"vbe", V->VbePresent}};
  }
  if (sim::LegacyBios* Bios = M.Find<sim::LegacyBios>()) {
    J["hook_modules"] = HookModules(M, *Bios);
    nlohmann::ordered_json Roms = nlohmann::ordered_json::array();
    for (const sim::InstallPciRomCall& C : Bios->InstallPciRomCalls()) {
      Roms.push_back({{"pci_handle", C.PciHandle == nullptr ? "none" : "a PCI device"},
                      {"size", C.Bytes.size()},
                      {"first_bytes", HexBytes(C.Bytes.data(), std::min<size_t>(C.Bytes.size(), 4))}});
    }
    J["service_roms"] = Roms;
  } else {
    // Without a legacy BIOS model hook_modules is null and service_roms is absent, whereas a model
    // with no installed ROMs gives an empty service_roms array.
    J["hook_modules"] = nullptr;
  }
  nlohmann::ordered_json Changes = nlohmann::ordered_json::array();
  // Vector V lies at address 4 * V, so INT 10h is at 40h. The second condition keeps the loop
  // within the snapshot if that holds fewer than 256 vectors.
  for (uint32_t V = 0; V < kVectors && 4 * V + 4 <= VectorsBefore.size(); ++V) {
    const uint8_t* Before = VectorsBefore.data() + 4 * V;
    const uint8_t* After = M.Legacy() + 4 * V;
    // Compares values, so a vector rewritten with the same far pointer is not listed as a change.
    if (std::equal(Before, Before + 4, After)) continue;
    Changes.push_back({{"vector", Hex(V, 2)}, {"before", FarPointer(Before)}, {"after", FarPointer(After)}});
  }
  J["vector_table_changes"] = Changes;
  return J;
}

}  // namespace csmplat
