// TranslatePirq: which PIRQ line serves a pin, which IRQ it delivers, and
// how unrouted lines are given IRQs from the priority table.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "routing_fixture.h"
#include "uefi/legacy_interrupt.h"

namespace {

using routingtest::AskRoutingTable;
using routingtest::Board;
using routingtest::kUntouched;
using routingtest::Translate;

std::vector<uint8_t> Marks() {
  std::vector<uint8_t> Used;
  for (auto& Entry : IrqPriorityTable) Used.push_back(Entry.Used);
  return Used;
}

constexpr uint8_t F = IRQ_FREE;
constexpr uint8_t U = IRQ_USED;

TEST(TranslatePirq, RoutesAnUnroutedLineToTheFirstFreeIrq) {
  Board B;
  auto* P = B.Router().Load();
  auto T = Translate(P, 0, 0xE8, 0);  // device 29, INTA: link 0x6B
  EXPECT_EQ(T.Status, EFI_SUCCESS);
  EXPECT_EQ(T.Pirq, 7);
  EXPECT_EQ(T.Irq, 11);
  EXPECT_EQ(Marks(), (std::vector<uint8_t>{U, F, F, F, F, F, F}));
  // The route is in the router's configuration space: PIRQ H at 0x6B.
  EXPECT_EQ(B.M.FindPci(0, 0x1F, 0)->Config[0x6B], 11);
}

TEST(TranslatePirq, LinkValuesGiveTheirPirqIndex) {
  // clang-format off
  const struct { uint8_t Device; uint8_t Pin; uint8_t Pirq; } Cases[] = {
      {0x00, 3, 3},  // 0x63
      {0xC8, 0, 4},  // 0x68
      {0xF8, 0, 5},  // 0x69
      {0xD8, 0, 6},  // 0x6A
      {0xE8, 0, 7},  // 0x6B
      {0xE8, 1, 3},  // 0x63
      {0x10, 1, 0},  // link 0: pin not connected, PIRQ index 0 is used
  };
  // clang-format on
  for (auto& C : Cases) {
    SCOPED_TRACE("device " + sim::Hex(C.Device) + " pin " + std::to_string(C.Pin));
    Board B;
    auto* P = B.Router().Load();
    auto T = Translate(P, 0, C.Device, C.Pin);
    EXPECT_EQ(T.Pirq, C.Pirq);
    EXPECT_EQ(T.Irq, 11);
    EXPECT_EQ(B.TheRouter().RoutedIrq(C.Pirq), 11);
  }
}

TEST(TranslatePirq, HandsOutIrqsInPriorityOrderAndClearsMarksWhenNoneIsLeft) {
  Board B;
  auto* P = B.Router().Load();
  // Six different unrouted lines: PIRQ 7, 5, 6, 4, 0, 1.
  const struct { uint8_t Device, Pin, Pirq, Irq; } Calls[] = {
      {0xE8, 0, 7, 11}, {0xF8, 0, 5, 10}, {0xD8, 0, 6, 9}, {0xC8, 0, 4, 7}, {0x00, 0, 0, 6}, {0x00, 1, 1, 11},
  };
  const std::vector<uint8_t> MarksAfter[] = {
      {U, F, F, F, F, F, F}, {U, U, F, F, F, F, F}, {U, U, U, F, F, F, F},
      {U, U, U, U, F, F, F}, {U, U, U, U, U, F, F}, {U, F, F, F, F, F, F},
  };
  for (size_t I = 0; I < std::size(Calls); ++I) {
    SCOPED_TRACE("call " + std::to_string(I));
    auto T = Translate(P, 0, Calls[I].Device, Calls[I].Pin);
    EXPECT_EQ(T.Pirq, Calls[I].Pirq);
    EXPECT_EQ(T.Irq, Calls[I].Irq);
    EXPECT_EQ(B.TheRouter().RoutedIrq(Calls[I].Pirq), Calls[I].Irq);
    EXPECT_EQ(Marks(), MarksAfter[I]);
  }
}

TEST(TranslatePirq, AlreadyRoutedLineIsPassedThroughUnmarked) {
  Board B;
  auto* P = B.Router().Load();
  B.TheRouter().Route(7, 5);  // firmware routed PIRQ H to IRQ 5
  B.M.ClearTrace();
  auto T = Translate(P, 0, 0xE8, 0);
  EXPECT_EQ(T.Status, EFI_SUCCESS);
  EXPECT_EQ(T.Pirq, 7);
  EXPECT_EQ(T.Irq, 5);
  EXPECT_EQ(Marks(), (std::vector<uint8_t>{F, F, F, F, F, F, F}));
  EXPECT_EQ(B.M.CountCalls("LegacyInterrupt.WritePirq"), 0u);
}

// A line routed by an earlier call is found routed; every function of the
// device shares the row.
TEST(TranslatePirq, LineRoutedEarlierGivesTheSameIrqToEveryFunction) {
  Board B;
  auto* P = B.Router().Load();
  auto First = Translate(P, 0, 0xE8, 0, /*Function=*/0);
  auto Again = Translate(P, 0, 0xE8, 0, /*Function=*/3);
  EXPECT_EQ(First.Irq, 11);
  EXPECT_EQ(Again.Pirq, First.Pirq);
  EXPECT_EQ(Again.Irq, First.Irq);
  EXPECT_EQ(Marks(), (std::vector<uint8_t>{U, F, F, F, F, F, F}));
  EXPECT_EQ(B.M.CountCalls("LegacyInterrupt.WritePirq"), 1u);
}

TEST(TranslatePirq, DeviceBehindAPlaceholderIsFoundOnlyAfterThePirqTableWasAsked) {
  Board B;
  auto* P = B.Reference().Load();
  auto Before = Translate(P, 6, 0x00, 0);  // slot 1, behind 00:1E.0 (bus 6)
  EXPECT_EQ(Before.Status, EFI_SUCCESS);
  EXPECT_EQ(Before.Pirq, 0);  // the pin index as given
  EXPECT_EQ(Before.Irq, kUntouched);
  EXPECT_EQ(B.M.CountCalls("LegacyInterrupt.ReadPirq"), 0u);

  AskRoutingTable(P, /*WithPirq=*/false);  // rows only: nothing replaced
  EXPECT_EQ(Translate(P, 6, 0x00, 0).Irq, kUntouched);

  AskRoutingTable(P);
  auto After = Translate(P, 6, 0x00, 0);  // row 21, INTA: link 0x69
  EXPECT_EQ(After.Pirq, 5);
  EXPECT_EQ(After.Irq, 11);
}

// A row whose bridge is absent keeps its placeholder (row 17: 0xE9), and a
// real bus may carry that number: the row describes none of its devices.
TEST(TranslatePirq, RowStillHoldingItsPlaceholderMatchesNoDevice) {
  Board B;
  auto* P = B.Router().Load();
  for (bool Asked : {false, true}) {
    SCOPED_TRACE(Asked ? "after the $PIR request" : "before any request");
    if (Asked) AskRoutingTable(P);
    ASSERT_EQ(IrqRoutingTable[17].Bus, 0xE9);
    auto T = Translate(P, 0xE9, 0x00, 0);
    EXPECT_EQ(T.Status, EFI_SUCCESS);
    EXPECT_EQ(T.Pirq, 0);
    EXPECT_EQ(T.Irq, kUntouched);
    EXPECT_EQ(B.M.CountCalls("LegacyInterrupt.ReadPirq"), 0u);
  }
}

// A failed router call is returned; the line, the marks and the outputs stay
// as they were. Devices told earlier that a routed line is IRQ 11 keep that.
TEST(TranslatePirq, FailedRouterCallIsReturnedAndChangesNothing) {
  // clang-format off
  const struct { const char* What; const char* Fails; uint8_t RoutedBefore; int EarlierLines; } Cases[] = {
      {"ReadPirq of a routed line",        "LegacyInterrupt.ReadPirq",  11, 0},
      {"ReadPirq of an unrouted line",     "LegacyInterrupt.ReadPirq",  0,  0},
      {"WritePirq",                        "LegacyInterrupt.WritePirq", 0,  0},
      {"WritePirq when marks would clear", "LegacyInterrupt.WritePirq", 0,  5},
  };
  // clang-format on
  // Five other lines, to use up the priority table: PIRQ 5, 6, 4, 0, 1.
  const struct { uint8_t Device, Pin; } Earlier[] = {{0xF8, 0}, {0xD8, 0}, {0xC8, 0}, {0x00, 0}, {0x00, 1}};
  for (auto& C : Cases) {
    SCOPED_TRACE(C.What);
    Board B;
    auto* P = B.Router().Load();
    for (int I = 0; I < C.EarlierLines; ++I) ASSERT_EQ(Translate(P, 0, Earlier[I].Device, Earlier[I].Pin).Status, EFI_SUCCESS);
    B.TheRouter().Route(7, C.RoutedBefore);
    std::vector<uint8_t> MarksBefore = Marks();
    B.M.FailNext(C.Fails, EFI_DEVICE_ERROR);
    auto T = Translate(P, 0, 0xE8, 0);  // device 29, INTA: PIRQ H
    EXPECT_EQ(T.Status, EFI_DEVICE_ERROR);
    EXPECT_EQ(T.Pirq, 0);
    EXPECT_EQ(T.Irq, kUntouched);
    EXPECT_EQ(B.TheRouter().RoutedIrq(7), C.RoutedBefore);
    EXPECT_EQ(Marks(), MarksBefore);
    // The next call, with the router answering, is served as usual.
    auto Again = Translate(P, 0, 0xE8, 0);
    EXPECT_EQ(Again.Status, EFI_SUCCESS);
    EXPECT_EQ(Again.Irq, C.RoutedBefore != 0 ? C.RoutedBefore : 11);
  }
}

TEST(TranslatePirq, NoRowMatchesLeavesEverythingAlone) {
  // clang-format off
  const struct { UINTN Bus, Device; } Cases[] = {
      {0, 29},           // device number instead of device x 8
      {0, 0xE8 + 1},
      {0x100, 0xE8},     // bus 256 is not bus 0
      {0, 0x1E8},        // nor is device 0x1E8 the byte 0xE8
      {3, 0xE8},         // a bus without rows
  };
  // clang-format on
  for (size_t I = 0; I < std::size(Cases); ++I) {
    SCOPED_TRACE("case " + std::to_string(I));
    Board B;
    auto* P = B.Router().Load();
    auto T = Translate(P, Cases[I].Bus, Cases[I].Device, 0);
    EXPECT_EQ(T.Status, EFI_SUCCESS);
    EXPECT_EQ(T.Pirq, 0);
    EXPECT_EQ(T.Irq, kUntouched);
    EXPECT_EQ(B.M.CountCalls("LegacyInterrupt.ReadPirq"), 0u);
    EXPECT_EQ(Marks(), (std::vector<uint8_t>{F, F, F, F, F, F, F}));
  }
}

// Decision: a pin index above 3 lies outside every row; it is refused with
// EFI_INVALID_PARAMETER, nothing is read, routed, marked or stored.
TEST(TranslatePirq, PinAboveThreeIsRefused) {
  for (uint8_t Pin : {4, 7, 0xFF}) {
    SCOPED_TRACE("pin " + std::to_string(Pin));
    Board B;
    auto* P = B.Router().Load();
    auto T = Translate(P, 0, 0xE8, Pin);
    EXPECT_EQ(T.Status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(T.Pirq, Pin);
    EXPECT_EQ(T.Irq, kUntouched);
    EXPECT_EQ(B.M.CountCalls("LegacyInterrupt.ReadPirq"), 0u);
    EXPECT_EQ(Marks(), (std::vector<uint8_t>{F, F, F, F, F, F, F}));
  }
}

// Decision: bus 0, device 0 matches rows 0, 24 and 25; the answer comes
// from the first row, so pins B to D keep their own lines and the empty
// rows route nothing.
TEST(TranslatePirq, DeviceMatchingSeveralRowsIsAnsweredFromTheFirst) {
  for (uint8_t Pin = 0; Pin < 4; ++Pin) {
    SCOPED_TRACE("pin " + std::to_string(Pin));
    Board B;
    auto* P = B.Router().Load();
    auto T = Translate(P, 0, 0x00, Pin);
    EXPECT_EQ(T.Pirq, Pin);  // links 0x60-0x63
    EXPECT_EQ(T.Irq, 11);
    EXPECT_EQ(B.M.CountCalls("LegacyInterrupt.ReadPirq"), 1u);
    EXPECT_EQ(B.M.CountCalls("LegacyInterrupt.WritePirq"), 1u);
    for (uint8_t Other = 0; Other < sim::InterruptRouter::kPirqCount; ++Other) {
      if (Other != Pin) {
        EXPECT_EQ(B.TheRouter().RoutedIrq(Other), 0) << "PIRQ " << int(Other);
      }
    }
    EXPECT_EQ(Marks(), (std::vector<uint8_t>{U, F, F, F, F, F, F}));
  }
  // A bridge reading bus 0 adds a row for bus 0, device 0 (row 17, whose INTB
  // is 0x61 as well): the first row still answers.
  Board B;
  auto* P = B.Router().Bridge(0x1C, 4, 0).Load();
  AskRoutingTable(P);
  ASSERT_EQ(IrqRoutingTable[17].Bus, 0);
  auto T = Translate(P, 0, 0x00, 2);
  EXPECT_EQ(T.Pirq, 2);
  EXPECT_EQ(B.M.CountCalls("LegacyInterrupt.ReadPirq"), 1u);
}

// Decision: when no entry can be chosen even after the marks are cleared,
// the search ends at once with EFI_OUT_OF_RESOURCES; the line stays
// unrouted, the outputs are not written and the marks are not cleared,
// like every call that fails.
TEST(TranslatePirq, NothingChoosableEndsTheSearch) {
  // clang-format off
  const struct { const char* What; uint8_t Irq[7]; uint8_t Used[7]; uint8_t UsedAfter[7]; } Cases[] = {
      {"all IRQs 0",            {0, 0, 0, 0, 0, 0, 0},   {F, F, F, F, F, F, F}, {F, F, F, F, F, F, F}},
      {"marks of other values", {11, 10, 9, 7, 6, 0, 0}, {1, 2, 0x80, 1, 1, F, F}, {1, 2, 0x80, 1, 1, F, F}},
      {"only empty slots used", {0, 10, 0, 0, 0, 0, 0},  {U, 0x7F, F, F, F, U, F}, {U, 0x7F, F, F, F, U, F}},
  };
  // clang-format on
  for (auto& C : Cases) {
    SCOPED_TRACE(C.What);
    Board B;
    auto* P = B.Router().Load();
    // The caller writes through the address it was handed.
    auto Out = AskRoutingTable(P, false);
    auto* Entries = static_cast<EFI_LEGACY_IRQ_PRIORITY_TABLE_ENTRY*>(Out.Priority);
    for (int I = 0; I < 7; ++I) Entries[I] = {C.Irq[I], C.Used[I]};

    auto T = Translate(P, 0, 0xE8, 0);
    EXPECT_EQ(T.Status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(T.Pirq, 0);
    EXPECT_EQ(T.Irq, kUntouched);
    EXPECT_EQ(B.TheRouter().RoutedIrq(7), 0);
    EXPECT_EQ(B.M.CountCalls("LegacyInterrupt.WritePirq"), 0u);
    for (int I = 0; I < 7; ++I) EXPECT_EQ(Entries[I].Used, C.UsedAfter[I]) << "entry " << I;
  }
}

// Decision: without the legacy interrupt protocol nothing can be read or
// routed: EFI_NOT_FOUND, nothing stored or marked.
// Clearing takes back only the driver's own marks: a value the caller wrote
// into an entry stays, and that entry is not handed out.
TEST(TranslatePirq, ClearingTheMarksKeepsWhatTheCallerWrote) {
  Board B;
  auto* P = B.Router().Load();
  auto Out = AskRoutingTable(P, false);
  auto* Entries = static_cast<EFI_LEGACY_IRQ_PRIORITY_TABLE_ENTRY*>(Out.Priority);
  const uint8_t Written[] = {0x01, U, U, U, U};  // IRQs 11, 10, 9, 7, 6
  for (size_t I = 0; I < std::size(Written); ++I) Entries[I].Used = Written[I];

  auto T = Translate(P, 0, 0xE8, 0);
  EXPECT_EQ(T.Status, EFI_SUCCESS);
  EXPECT_EQ(T.Irq, 10);
  EXPECT_EQ(Marks(), (std::vector<uint8_t>{0x01, U, F, F, F, F, F}));
}

TEST(TranslatePirq, MissingLegacyInterruptProtocolIsReported) {
  {
    Board B;
    auto* P = B.Load();
    auto T = Translate(P, 0, 0xE8, 0);
    EXPECT_EQ(T.Status, EFI_NOT_FOUND);
    EXPECT_EQ(T.Pirq, 0);
    EXPECT_EQ(T.Irq, kUntouched);
    EXPECT_EQ(Marks(), (std::vector<uint8_t>{F, F, F, F, F, F, F}));
  }
  {
    Board B;
    auto* P = B.Router().Load();
    B.M.FailNext("LocateProtocol", EFI_NOT_FOUND);
    EXPECT_EQ(Translate(P, 0, 0xE8, 0).Status, EFI_NOT_FOUND);
    EXPECT_EQ(B.TheRouter().RoutedIrq(7), 0);
    EXPECT_EQ(Marks(), (std::vector<uint8_t>{F, F, F, F, F, F, F}));
  }
}

}  // namespace
