// The consistency rules of check, against a reference run whose placed
// tables are then altered one fact at a time: each alteration must be named.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tools/csmplat/core/flow.h"
#include "tools/csmplat/core/validate.h"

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
