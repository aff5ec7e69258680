// What a board file may say but no real board can be. Each rule reads the
// document after it has loaded, so every value is one the loaders accepted.
#include <array>
#include <cstdio>
#include <set>

#include "sim/board.h"
#include "uefi/csm.h"

namespace sim {

namespace {

constexpr unsigned kBuses = 256;
// The EBDA's first KiB, which consumers search, lies in base memory: above
// the vector table and the BIOS data area, below 640 KiB.
constexpr uint64_t kBaseMemoryStart = 0x500, kBaseMemoryEnd = 0xA0000, kEbdaSearched = 1024;
// 0xFF addresses every local APIC in an MP table; no processor can carry it.
constexpr uint64_t kLargestMpApicId = 0xFE;

// As PCI locations write it: "0a".
std::string Bus(uint64_t Number) {
  char Text[8];
  std::snprintf(Text, sizeof Text, "%02x", static_cast<unsigned>(Number));
  return Text;
}

struct Bridge {
  std::string Path;
  uint64_t Bus, Secondary;
};

void PciTopology(const BoardField& Pci, const std::set<uint64_t>& RootBuses, std::vector<BoardFinding>& Out) {
  std::vector<Bridge> Bridges;
  std::vector<std::pair<std::string, uint64_t>> Functions;  // path, bus
  for (size_t I = 0; I < Pci.Size(); ++I) {
    BoardField F = Pci.At(I);
    uint64_t OnBus = (*ParsePciLocation(F["location"].String()))[0];
    Functions.push_back({F.Path(), OnBus});
    auto B = F.Optional("bridge");
    if (!B) continue;
    uint64_t Secondary = (*B)["secondary"].Uint(), Subordinate = B->UintOr("subordinate", Secondary);
    if (RootBuses.count(Secondary) != 0) {
      Out.push_back({B->Path() + ".secondary", "a bridge to bus " + Bus(Secondary) + ", which is a root bus", "board.bridge.to-root-bus"});
    }
    if (Subordinate < Secondary) {
      Out.push_back({B->Path() + ".subordinate", "subordinate bus " + Bus(Subordinate) + " below the secondary bus " +
                                                    Bus(Secondary) + " (a bridge decodes secondary to subordinate)", "board.bridge.subordinate-order"});
    }
    Bridges.push_back({B->Path(), OnBus, Secondary});
  }
  // Buses a bridge leads to, from the root buses down.
  std::array<bool, kBuses> Reached{};
  for (uint64_t R : RootBuses) Reached[R] = true;
  for (bool Grew = true; Grew;) {
    Grew = false;
    for (const Bridge& B : Bridges) {
      if (Reached[B.Bus] && !Reached[B.Secondary]) Reached[B.Secondary] = Grew = true;
    }
  }
  std::set<uint64_t> Named;
  for (const auto& [Path, OnBus] : Functions) {
    if (Reached[OnBus] || !Named.insert(OnBus).second) continue;
    Out.push_back({Path + ".location", "a function on bus " + Bus(OnBus) + ", which no bridge from the root bus leads to", "board.pci.unreachable"});
  }
  // A bridge whose secondary bus leads back to its own (one to a root bus
  // is named as such above).
  for (const Bridge& Start : Bridges) {
    if (RootBuses.count(Start.Secondary) != 0) continue;
    std::array<bool, kBuses> Seen{};
    std::vector<uint64_t> Open = {Start.Secondary};
    bool Loop = false;
    while (!Open.empty() && !Loop) {
      uint64_t At = Open.back();
      Open.pop_back();
      if (Seen[At]) continue;
      Seen[At] = true;
      Loop = At == Start.Bus;
      for (const Bridge& B : Bridges) {
        if (B.Bus == At) Open.push_back(B.Secondary);
      }
    }
    if (Loop) {
      Out.push_back({Start.Path + ".secondary", "a bridge loop: bus " + Bus(Start.Secondary) + " leads back to bus " +
                                                   Bus(Start.Bus) + ", where this bridge is", "board.bridge.loop"});
    }
  }
}

}  // namespace

std::vector<BoardFinding> ImpossibleBoardParts(const BoardField& Root) {
  std::vector<BoardFinding> Out;
  std::set<uint64_t> RootBuses = {0};
  if (auto Windows = Root.Optional("root_bridge_windows")) {
    for (size_t I = 0; I < Windows->Size(); ++I) {
      BoardField W = Windows->At(I);
      if (W["type"].String() == "bus" && W["base"].Uint() < kBuses) RootBuses.insert(W["base"].Uint());
    }
  }
  std::set<std::array<uint8_t, 3>> Present;
  if (auto Pci = Root.Optional("pci")) {
    PciTopology(*Pci, RootBuses, Out);
    for (size_t I = 0; I < Pci->Size(); ++I) Present.insert(*ParsePciLocation(Pci->At(I)["location"].String()));
  }
  // An ignored entry is how a BIOS marks one with nothing behind it.
  if (auto Bbs = Root.Optional("bbs_table")) {
    for (size_t I = 0; I < Bbs->Size(); ++I) {
      BoardField E = Bbs->At(I);
      auto Location = E.Optional("location");
      if (!Location || E["priority"].Uint() == BBS_IGNORE_ENTRY) continue;
      if (Present.count(*ParsePciLocation(Location->String())) == 0) {
        Out.push_back({Location->Path(), "a BBS entry for " + Location->String() + ", where no PCI function is", "board.bbs.no-function"});
      }
    }
  }
  if (auto Ebda = Root.Optional("ebda")) {
    uint64_t Segment = (*Ebda)["segment"].Uint();
    if (Segment * 16 < kBaseMemoryStart || Segment * 16 + kEbdaSearched > kBaseMemoryEnd) {
      Out.push_back({Ebda->Path() + ".segment", "an EBDA in base memory (segment 0x0050 to 0x9FC0); segment " +
                                                    Hex(Segment, 4) + " puts it at " + Hex(Segment * 16, 5), "board.ebda.outside-base-memory"});
    }
  }
  if (auto Processors = Root.Optional("processors")) {
    BoardField List = (*Processors)["list"];
    for (size_t I = 0; I < List.Size(); ++I) {
      BoardField Id = List.At(I)["apic_id"];
      if (Id.Uint() <= kLargestMpApicId) continue;
      Out.push_back({Id.Path(), "a local APIC id no larger than 0xFE, which an MP table can name (" +
                                    std::to_string(Id.Uint()) + " is not)", "board.processor.apic-id-too-large"});
    }
  }
  return Out;
}

}  // namespace sim
