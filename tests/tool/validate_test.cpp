// The consistency rules of check, against a reference run whose placed
// tables are then altered one fact at a time: each alteration must be named.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "tools/csmplat/judge/validate.h"
#include "tools/csmplat/play/flow.h"
#include "tools/csmplat/report/graph.h"

namespace {

using csmplat::Finding;
using csmplat::Severity;

uint16_t Word(const uint8_t* P) { return static_cast<uint16_t>(P[0] | (P[1] << 8)); }
uint32_t Dword(const uint8_t* P) { return static_cast<uint32_t>(Word(P) | (Word(P + 2) << 16)); }

void FixSum(uint8_t* Bytes, size_t Length, uint8_t* Checksum) {
  *Checksum = 0;
  unsigned Sum = 0;
  for (size_t I = 0; I < Length; ++I) Sum += Bytes[I];
  *Checksum = static_cast<uint8_t>(256 - Sum % 256);
}

// One run of the reference board, shared: the standard flow takes a while.
const csmplat::RunOutcome& Reference() {
  static const csmplat::RunOutcome Run = csmplat::RunBoard(csmplat::RunOptions{});
  return Run;
}

struct Altered {
  csmplat::RunOutcome Run = Reference();
  uint32_t MpTable() const { return Dword(Run.Memory.data() + Run.Report["mp"]["floating_pointer_address"].get<uint32_t>() + 4); }
  uint32_t Pir() const { return Run.Report["pir"]["address"].get<uint32_t>(); }
  // The first I/O interrupt entry matching Pick, in the placed MP table.
  uint8_t* IoInterrupt(const std::function<bool(const uint8_t*)>& Pick) {
    uint8_t* T = Run.Memory.data() + MpTable();
    uint8_t* E = T + 44;
    for (unsigned I = 0; I < Word(T + 34); ++I) {
      if (E[0] == 3 && Pick(E)) return E;
      E += E[0] == 0 ? 20 : 8;
    }
    return nullptr;
  }
  void ResumMp() {
    uint8_t* T = Run.Memory.data() + MpTable();
    FixSum(T, Word(T + 4), T + 7);
  }
  void ResumPir() {
    uint8_t* T = Run.Memory.data() + Pir();
    FixSum(T, Word(T + 6), T + 31);
  }
  std::string Violations() const {
    std::string Text;
    for (const Finding& F : csmplat::CheckRun(Run)) {
      if (F.Level == Severity::Violation) Text += F.Where + ": " + F.Message + "\n";
    }
    return Text;
  }
};

TEST(Consistency, TheReferenceRunHoldsAsPlaced) {
  EXPECT_EQ(Altered().Violations(), "");
  // The driver picks IRQs from its priority table, not from the $PIR
  // bitmaps: a consumer that honours the bitmap is warned, once per line.
  size_t BitmapWarnings = 0;
  for (const Finding& F : csmplat::CheckRun(Reference())) {
    if (F.Message.find("is not in the $PIR IRQ bitmap 0x8C80") == std::string::npos) continue;
    EXPECT_EQ(F.Level, Severity::Warning);
    ++BitmapWarnings;
  }
  EXPECT_EQ(BitmapWarnings, 1u);
}

TEST(Consistency, AnIsaEntryOfAnIrqGivenToPciMustBeLevelAndActiveLow) {
  Altered A;
  // IRQ 11 went to PIRQ A; make its ISA entry edge-triggered, active-high.
  uint8_t* Entry = A.IoInterrupt([](const uint8_t* E) { return E[5] == 11 && E[7] == 11; });
  ASSERT_NE(Entry, nullptr);
  Entry[2] = 0x05;
  A.ResumMp();
  EXPECT_NE(A.Violations().find("MP ISA interrupt entry of IRQ 11: flags 0x0005, expected level-triggered and "
                                "active-low (0x000F)"),
            std::string::npos)
      << A.Violations();
}

TEST(Consistency, ARoutedPinNeedsItsMpEntryOnInputSixteenPlusItsPirq) {
  Altered A;
  // 00:19.0 INTA went to PIRQ E: bus id 0, source IRQ 25 x 4, input 20.
  uint8_t* Entry = A.IoInterrupt([](const uint8_t* E) { return E[4] == 0 && E[5] == 100; });
  ASSERT_NE(Entry, nullptr);
  ASSERT_EQ(Entry[7], 20);
  Entry[7] = 21;
  A.ResumMp();
  EXPECT_NE(A.Violations().find("INTA of 00:19.0 (PIRQE, IRQ 11): an MP I/O interrupt entry from bus id 0, source "
                                "IRQ 100 (device 25 INTA) to I/O APIC input 20; there is none"),
            std::string::npos)
      << A.Violations();
}

TEST(Consistency, TheSlotEntryMustWireThePinToTheLineItWasGiven) {
  Altered A;
  // Row 7 of $PIR is device 25: its INTA link 0x68 (PIRQ E) becomes 0x69.
  uint8_t* Row = A.Run.Memory.data() + A.Pir() + 32 + 7 * 16;
  ASSERT_EQ(Row[1], 25 << 3);
  Row[2] = 0x69;
  A.ResumPir();
  EXPECT_NE(A.Violations().find("INTA of 00:19.0 (PIRQE, IRQ 11): routed to PIRQE, but $PIR wires the pin to PIRQF"),
            std::string::npos)
      << A.Violations();
}

TEST(Consistency, AFloatingPointerTheBoardHadMustStillBeFound) {
  Altered A;
  uint32_t Fp = A.Run.Report["mp"]["floating_pointer_address"];
  A.Run.Memory[Fp] = 0;
  EXPECT_NE(A.Violations().find("MP floating pointer: the board's floating pointer structure; it is no longer found"),
            std::string::npos)
      << A.Violations();
}

}  // namespace

namespace {

// The image alone, as inspect judges it: what $PIR and the MP table say
// about each other.
std::string ImageFindings(const csmplat::RunOutcome& Run) {
  csmplat::ValidationInput In{Run.Memory.data(), Run.Memory.size(), nullptr, nullptr};
  std::string Text;
  for (const Finding& F : csmplat::ValidateLegacyMemory(In)) {
    Text += (F.Level == Severity::Violation ? "V " : "W ") + F.Where + ": " + F.Message + "\n";
  }
  return Text;
}

TEST(CrossCheck, ADeviceWithMpEntriesNeedsAPirRow) {
  Altered A;
  // Row 12 of $PIR is device 0x1F on bus 0; renamed to device 0x1E, which has no MP entries.
  uint8_t* Row = A.Run.Memory.data() + A.Pir() + 32 + 12 * 16;
  ASSERT_EQ(Row[1], 0x1F << 3);
  Row[1] = 0x1E << 3;
  A.ResumPir();
  std::string Text = ImageFindings(A.Run);
  EXPECT_NE(Text.find("W device 00:1f: has MP I/O interrupt entries (MP bus id 0) but no $PIR slot entry"),
            std::string::npos)
      << Text;
  EXPECT_EQ(ImageFindings(Reference()).find("W device"), std::string::npos) << ImageFindings(Reference());
  // With the board known, a device behind a bridge is routed through the
  // rows of the bridges above it: 07:02.0 sits behind 05:00.0 and 00:1c.3.
  size_t Warned = 0;
  for (const Finding& F : csmplat::CheckRun(Reference())) Warned += F.Where.rfind("device ", 0) == 0;
  EXPECT_EQ(Warned, 0u);
  // Rows 16 (bus 5 device 0) and 10 (bus 0 device 0x1c) are those bridges:
  // without either, 07:02 and 07:04 cannot be routed.
  Altered B;
  uint8_t* Rows = B.Run.Memory.data() + B.Pir() + 32;
  ASSERT_EQ(Rows[16 * 16], 5);
  ASSERT_EQ(Rows[10 * 16 + 1], 0x1C << 3);
  Rows[16 * 16] = 0x55;
  Rows[10 * 16] = 0x55;
  B.ResumPir();
  size_t Behind = 0;
  for (const Finding& F : csmplat::CheckRun(B.Run)) Behind += F.Where == "device 07:02" || F.Where == "device 07:04";
  EXPECT_EQ(Behind, 2u);
}

TEST(CrossCheck, OneSourceRoutedToTwoInputsIsAViolation) {
  Altered A;
  // Bus 0 device 0 INTB (source IRQ 1, input 17) is made to name INTA, which goes to input 16.
  uint8_t* Entry = A.IoInterrupt([](const uint8_t* E) { return E[4] == 0 && E[5] == 1 && E[7] == 17; });
  ASSERT_NE(Entry, nullptr);
  Entry[5] = 0;
  A.ResumMp();
  std::string Text = ImageFindings(A.Run);
  EXPECT_NE(Text.find("V MP I/O interrupt entries of bus 0 dev 0x00 INTA: one source routed to 2 inputs: I/O APIC 2 "
                      "input 16, I/O APIC 2 input 17"),
            std::string::npos)
      << Text;
  // ExtINT and INT entries of ISA IRQ 0 (inputs 0 and 2) are the usual wiring, not a double route.
  EXPECT_EQ(ImageFindings(Reference()).find("one source routed"), std::string::npos);
}

TEST(CrossCheck, TheRouterSitsWhereTheIsaBusHangs) {
  Altered A;
  uint8_t* Pir = A.Run.Memory.data() + A.Pir();
  Pir[8] = 1;  // router bus 1: the MP table hangs the ISA bus below PCI bus 0
  A.ResumPir();
  std::string Text = ImageFindings(A.Run);
  EXPECT_NE(Text.find("V $PIR router: router 01:1f.0 is not on PCI bus 0x00, behind which the MP table puts ISA bus 8"),
            std::string::npos)
      << Text;
  // With the board known the router must also be the ISA bridge: 00:1f.2 is the SATA controller.
  Altered B;
  Pir = B.Run.Memory.data() + B.Pir();
  Pir[9] = 0x1F << 3 | 2;
  B.ResumPir();
  EXPECT_NE(B.Violations().find("$PIR router: router 00:1f.2 has class 0x01"), std::string::npos) << B.Violations();
}

// Where the floating pointer is searched: the EBDA's first KiB, or without
// an EBDA the last KiB of base memory as the BIOS data area states it.
TEST(FloatingPointerSearch, FollowsTheBiosDataArea) {
  struct Case {
    uint16_t EbdaSegment, BaseKiB;
    uint32_t Placed;
    bool Found;
  };
  for (const Case& C : {Case{0, 639, 0x9F800, true}, Case{0, 639, 0x9FC00, false}, Case{0, 512, 0x7FC00, true},
                        Case{0, 0, 0x9FC00, false}, Case{0, 700, 0xAEC00, false}, Case{0x9FC0, 639, 0x9F800, false},
                        Case{0x9FC0, 639, 0x9FC00, true}}) {
    std::vector<uint8_t> Image(0x100000, 0);
    Image[0x40E] = static_cast<uint8_t>(C.EbdaSegment);
    Image[0x40F] = static_cast<uint8_t>(C.EbdaSegment >> 8);
    Image[0x413] = static_cast<uint8_t>(C.BaseKiB);
    Image[0x414] = static_cast<uint8_t>(C.BaseKiB >> 8);
    std::copy_n("_MP_", 4, Image.begin() + C.Placed);
    std::vector<uint32_t> Found = csmplat::FindMpFloatingPointers(Image.data(), Image.size());
    EXPECT_EQ(!Found.empty(), C.Found) << "EBDA " << C.EbdaSegment << ", base " << C.BaseKiB << " KiB, at " << C.Placed;
  }
}

}  // namespace

namespace {

// A pin whose MP entry reaches another input than the rest of its line is
// drawn in red.
TEST(Graph, ALineWhosePinsReachTwoInputsIsMarked) {
  Altered A;
  // 00:02.0 INTA (bus id 0, source IRQ 8) is on PIRQ A, input 16.
  uint8_t* Entry = A.IoInterrupt([](const uint8_t* E) { return E[4] == 0 && E[5] == 8 && E[7] == 16; });
  ASSERT_NE(Entry, nullptr);
  Entry[7] = 17;
  std::string Dot = csmplat::RoutingGraph(A.Run);
  EXPECT_NE(Dot.find("\"PIRQA\" -> \"I/O APIC input 17\" [color=red, fontcolor=red, label=\"disagrees\"];"),
            std::string::npos)
      << Dot;
  EXPECT_EQ(csmplat::RoutingGraph(Reference()).find("disagrees"), std::string::npos);
}

}  // namespace

namespace {

// The rule ids a reference of ours documents: every `area.subject.rule` in
// csmplat.md's table and every .B line of the man page's RULES section.
std::set<std::string> DocumentedRules(const std::string& File, const std::regex& Entry) {
  std::ifstream In(std::filesystem::path(CSM_SOURCE_DIR) / "docs" / File);
  std::stringstream Text;
  Text << In.rdbuf();
  std::string All = Text.str();
  std::set<std::string> Ids;
  for (auto I = std::sregex_iterator(All.begin(), All.end(), Entry); I != std::sregex_iterator(); ++I) {
    std::string Id = (*I)[1];
    Id.erase(std::remove(Id.begin(), Id.end(), '\\'), Id.end());
    Ids.insert(Id);
  }
  return Ids;
}

const std::set<std::string>& MarkdownRules() {
  static const std::set<std::string> Ids = DocumentedRules("csmplat.md", std::regex("\\n\\| `([a-z]+\\.[a-z0-9.-]+)` \\|"));
  return Ids;
}
const std::set<std::string>& ManPageRules() {
  static const std::set<std::string> Ids = DocumentedRules("csmplat.1", std::regex("\\n\\.B ([a-z]+\\.[a-z0-9.\\\\-]+)\\n"));
  return Ids;
}

// Each finding, from whichever corner of the tables it comes, names a rule
// documented in both places: the reference tables broken one byte at a time
// (every byte of the floating pointer and of the $PIR header, every fifth
// of the MP table), and the bytes made 0 and 0xFF.
TEST(RuleIds, EveryFindingOfABrokenTableNamesADocumentedRule) {
  const csmplat::RunOutcome& Run = Reference();
  uint32_t Fp = Run.Report["mp"]["floating_pointer_address"], Table = Dword(Run.Memory.data() + Fp + 4);
  uint32_t Pir = Run.Report["pir"]["address"];
  uint32_t TableEnd = Table + Word(Run.Memory.data() + Table + 4) + Word(Run.Memory.data() + Table + 40);
  std::vector<uint32_t> Bytes;
  for (uint32_t A = Fp; A < Fp + 16; ++A) Bytes.push_back(A);
  for (uint32_t A = Pir; A < Pir + 64; ++A) Bytes.push_back(A);
  for (uint32_t A = Table; A < TableEnd; A += 5) Bytes.push_back(A);
  std::set<std::string> Seen;
  for (uint32_t At : Bytes) {
    for (uint8_t Value : {uint8_t{0}, uint8_t{0xFF}}) {
      csmplat::RunOutcome Broken = Run;
      Broken.Memory[At] = Value;
      for (const Finding& F : csmplat::CheckRun(Broken)) {
        EXPECT_FALSE(F.Rule.empty()) << "byte " << At << ": " << F.Where << ": " << F.Message;
        if (F.Rule.empty() || !Seen.insert(F.Rule).second) continue;
        EXPECT_EQ(MarkdownRules().count(F.Rule), 1u) << F.Rule << " is not in csmplat.md";
        EXPECT_EQ(ManPageRules().count(F.Rule), 1u) << F.Rule << " is not in the man page";
      }
    }
  }
  EXPECT_GT(Seen.size(), 30u);  // the sweep reaches rules of every table
}

// The ids written in the tool's and the simulator's sources are documented
// too, those no sweep above reaches included; the two lists are the same.
TEST(RuleIds, TheRulesInTheSourcesAreTheDocumentedOnes) {
  EXPECT_EQ(MarkdownRules(), ManPageRules());
  const std::regex Literal("[,{] \"((?:mp|pir|tables|routing|board|image|run|machine|consumer)\\.[a-z0-9-]+\\.[a-z0-9-]+)\"");
  std::set<std::string> InSources;
  for (const char* Dir : {"tools/csmplat", "sim"}) {
    for (const auto& E : std::filesystem::recursive_directory_iterator(std::filesystem::path(CSM_SOURCE_DIR) / Dir)) {
      if (E.path().extension() != ".cpp") continue;
      std::ifstream In(E.path());
      std::stringstream Text;
      Text << In.rdbuf();
      std::string All = Text.str();
      for (auto I = std::sregex_iterator(All.begin(), All.end(), Literal); I != std::sregex_iterator(); ++I) {
        InSources.insert((*I)[1]);
      }
    }
  }
  EXPECT_GT(InSources.size(), 80u);
  for (const std::string& Id : InSources) EXPECT_EQ(MarkdownRules().count(Id), 1u) << Id << " is not documented";
}

}  // namespace
