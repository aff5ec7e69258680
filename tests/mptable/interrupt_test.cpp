// The I/O APIC entry, the ISA, PCI and local interrupt entries, the bridge
// walk and its rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <utility>

#include "mp_fixture.h"
#include "routing/routing_data.h"
#include "sim/interrupt_router.h"

namespace mptest {
namespace {

using Pairs = std::vector<std::pair<int, int>>;

MP_IO_INTERRUPT_ENTRY EntryAt(const Work& W, size_t Index) {
  MP_IO_INTERRUPT_ENTRY E;
  std::memcpy(&E, W.Bytes.data() + Index * sizeof(E), sizeof(E));
  return E;
}

// The bus pass, then the writer under test, as a build runs them.
EFI_STATUS BusesThenInterrupts(Work& W) {
  Work Buses(0x1000);
  EXPECT_EQ(AddBusEntries(&Buses.Cursor, &Buses.Count, &Buses.Budget), EFI_SUCCESS);
  return AddIoInterruptEntries(&W.Cursor, &W.Count, &W.Budget);
}

void AskForPir(EFI_LEGACY_BIOS_PLATFORM_PROTOCOL* P) {
  VOID *Rows = nullptr, *Pir = nullptr;
  UINTN RowCount = 0, PirSize = 0;
  ASSERT_EQ(P->GetRoutingTable(P, &Rows, &RowCount, &Pir, &PirSize, nullptr, nullptr), EFI_SUCCESS);
}

// The walk tests reach their bridges from row 1 (00:01, links 0x60-0x63)
// through 00:01.1. A device that is no bridge sits at 00:01.0, so that row
// 2 (the slot behind a bridge there) keeps its placeholder and the walk, not
// that row, wires what lies behind.
void AddNonBridgeAt0001(Board& B) { B.M.AddPciFunction(0, 1, 0, 0x8086, 0x1234, 0x02, 0x00); }

// Read as one dword: the chip answers a byte read of its window with 0.
TEST(MpIoApic, VersionIsTheLowByteOfTheVersionRegister) {
  Board B;
  std::vector<std::string> Refused;
  B.M.OnViolation([&](const std::string& What) { Refused.push_back(What); });
  sim::IoApic& Apic = sim::AttachIoApic(B.M, 0xABCD0011);
  B.Load();
  Work W(8);
  ASSERT_EQ(AddIoApicEntry(&W.Cursor, &W.Count, &W.Budget), EFI_SUCCESS);
  EXPECT_EQ(Apic.Selections(), std::vector<uint32_t>{1});
  const std::vector<uint8_t> Expected = {2, 2, 0x11, 1, 0x00, 0x00, 0xC0, 0xFE};
  EXPECT_EQ(std::vector<uint8_t>(W.Bytes.begin(), W.Bytes.begin() + 8), Expected);
  EXPECT_EQ(W.Count, 1u);
  EXPECT_EQ(W.Budget, 0u);
  EXPECT_TRUE(Refused.empty()) << Refused.front();
}

// The budget is tested before the chip is touched: a build that cannot hold
// the entry neither selects nor reads a register.
TEST(MpIoApic, ShortBudgetTouchesNoRegister) {
  Board B;
  sim::IoApic& Apic = sim::AttachIoApic(B.M, 0x11);
  B.Load();
  Work W(7);
  EXPECT_EQ(AddIoApicEntry(&W.Cursor, &W.Count, &W.Budget), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(Apic.Selections().empty());
}

// Every writer, one byte short of its first entry (or its fixed block):
// it fails, writes nothing, spends nothing and leaves its template alone.
struct ShortBudgetCase {
  const char* Name;
  EFI_STATUS (*Writer)(UINT8**, UINTN*, UINTN*);
  UINTN Budget;
};

class MpWriterBudget : public ::testing::TestWithParam<ShortBudgetCase> {};

TEST_P(MpWriterBudget, OneByteShortWritesNothing) {
  const ShortBudgetCase& C = GetParam();
  Board B;
  B.Reference().Load();
  Work Buses(0x1000);
  ASSERT_EQ(AddBusEntries(&Buses.Cursor, &Buses.Count, &Buses.Budget), EFI_SUCCESS);
  MP_IO_INTERRUPT_ENTRY IsaBefore[16];
  MP_LOCAL_INTERRUPT_ENTRY LocalBefore[2];
  MP_BUS_HIERARCHY_ENTRY HierarchyBefore = BusHierarchyTemplate;
  std::memcpy(IsaBefore, IsaInterruptTemplate, sizeof(IsaBefore));
  std::memcpy(LocalBefore, LocalInterruptTemplate, sizeof(LocalBefore));
  Work W(C.Budget);
  EXPECT_EQ(C.Writer(&W.Cursor, &W.Count, &W.Budget), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(W.Written(), 0u);
  EXPECT_EQ(W.Count, 0u);
  EXPECT_EQ(W.Budget, C.Budget);
  EXPECT_TRUE(W.GuardIntact(C.Budget));
  EXPECT_EQ(std::memcmp(IsaBefore, IsaInterruptTemplate, sizeof(IsaBefore)), 0);
  EXPECT_EQ(std::memcmp(LocalBefore, LocalInterruptTemplate, sizeof(LocalBefore)), 0);
  EXPECT_EQ(std::memcmp(&HierarchyBefore, &BusHierarchyTemplate, sizeof(HierarchyBefore)), 0);
}

// The extended writers keep no count; the wrappers give them the base shape.
INSTANTIATE_TEST_SUITE_P(
    Writers, MpWriterBudget,
    ::testing::Values(
        ShortBudgetCase{"Processors", AddProcessorEntries, 19}, ShortBudgetCase{"Buses", AddBusEntries, 7},
        ShortBudgetCase{"IoApic", AddIoApicEntry, 7}, ShortBudgetCase{"IsaInterrupts", AddIoInterruptEntries, 127},
        ShortBudgetCase{"LocalInterrupts", AddLocalInterruptEntries, 15},
        ShortBudgetCase{"AddressSpaceMappings",
                        [](UINT8** C, UINTN*, UINTN* B) { return AddAddressSpaceMappingEntries(C, B); }, 39},
        ShortBudgetCase{"BusHierarchy", [](UINT8** C, UINTN*, UINTN* B) { return AddBusHierarchyEntry(C, B); }, 7},
        ShortBudgetCase{"CompatModifiers",
                        [](UINT8** C, UINTN*, UINTN* B) { return AddCompatBusModifierEntries(C, B); }, 15}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(MpPciInterrupts, BudgetIsTestedBeforeEveryPinEvenUnconnectedOnes) {
  Board B;
  B.Reference().Load();
  Work W(128 + 7);
  EXPECT_EQ(BusesThenInterrupts(W), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(W.Written(), 128u);
  EXPECT_EQ(W.Count, 16u);
  // With no pin connected anywhere the pass writes nothing, yet a budget
  // that has room for nothing more still fails at the first pin.
  for (EFI_LEGACY_IRQ_ROUTING_ENTRY& Row : IrqRoutingTable) {
    for (EFI_LEGACY_PIRQ_ENTRY& Pin : Row.PirqEntry) Pin.Pirq = 0;
  }
  Work Exact(128);
  EXPECT_EQ(BusesThenInterrupts(Exact), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Exact.Written(), 128u);
}

// SCI select register bits 2-0: 0, 1, 2 pick IRQ 9, 10, 11; the rest none.
struct SciCase {
  uint8_t Select;
  int Irq;  // -1: none
};

class MpSciSelect : public ::testing::TestWithParam<SciCase> {};

TEST_P(MpSciSelect, SciIrqIsLevelTriggeredActiveLow) {
  const SciCase& C = GetParam();
  Board B;
  B.Minimal(C.Select).Load();
  Work W(0x1000);
  ASSERT_EQ(BusesThenInterrupts(W), EFI_SUCCESS);
  for (int Irq = 0; Irq < 16; ++Irq) {
    MP_IO_INTERRUPT_ENTRY E = EntryAt(W, static_cast<size_t>(Irq));
    EXPECT_EQ(E.Flags, Irq == C.Irq ? MP_INT_FLAGS_LOW_LEVEL : MP_INT_FLAGS_HIGH_EDGE) << "entry " << Irq;
  }
}

INSTANTIATE_TEST_SUITE_P(Values, MpSciSelect,
                         ::testing::Values(SciCase{0x00, 9}, SciCase{0x01, 10}, SciCase{0x02, 11}, SciCase{0x03, -1},
                                           SciCase{0x04, -1}, SciCase{0x07, -1}, SciCase{0xF9, 10}),
                         [](const auto& Info) { return "Select" + std::to_string(Info.param.Select); });

TEST(MpIsaInterrupts, TemplateLayoutAndBusIdOnTheFirstBuild) {
  Board B;
  B.Minimal(0x07).Load();
  Work W(0x1000);
  ASSERT_EQ(BusesThenInterrupts(W), EFI_SUCCESS);
  ASSERT_EQ(IsaBusId, 1);  // bus 0 only, then the LPC bridge's ISA bus
  for (int N = 0; N < 16; ++N) {
    MP_IO_INTERRUPT_ENTRY E = EntryAt(W, static_cast<size_t>(N));
    EXPECT_EQ(E.EntryType, MP_ENTRY_IO_INTERRUPT);
    EXPECT_EQ(E.InterruptType, N == 0 ? MP_INT_TYPE_EXTINT : MP_INT_TYPE_INT);
    EXPECT_EQ(E.SourceBusId, 1);
    EXPECT_EQ(E.SourceBusIrq, N == 2 ? 0 : N);
    EXPECT_EQ(E.DestinationApicId, 2);
    EXPECT_EQ(E.DestinationInput, N);
  }
}

TEST(MpIsaInterrupts, IsaBusIdUnknownLeavesThePlaceholderForALaterBuild) {
  Board B;
  B.Minimal().Load();
  Work W(0x1000);
  ASSERT_EQ(AddIoInterruptEntries(&W.Cursor, &W.Count, &W.Budget), EFI_SUCCESS);  // no bus pass yet
  EXPECT_EQ(EntryAt(W, 5).SourceBusId, MP_PLACEHOLDER);
  Work L(16);
  ASSERT_EQ(AddLocalInterruptEntries(&L.Cursor, &L.Count, &L.Budget), EFI_SUCCESS);
  EXPECT_EQ(EntryAt(L, 0).SourceBusId, MP_PLACEHOLDER);
  Work Again(0x1000);
  ASSERT_EQ(BusesThenInterrupts(Again), EFI_SUCCESS);
  EXPECT_EQ(EntryAt(Again, 5).SourceBusId, 1);
}

TEST(MpIsaInterrupts, IrqsHandedToPciAreRaisedAndStayRaised) {
  Board B;
  auto* P = B.Reference().Load();
  UINT8 Pirq = 0, Irq = 0;
  ASSERT_EQ(P->TranslatePirq(P, 0, 0x10, 0, &Pirq, &Irq), EFI_SUCCESS);  // 00:02.0 INTA
  EXPECT_EQ(Irq, 11);
  Pirq = 1;
  ASSERT_EQ(P->TranslatePirq(P, 0, 0xF8, 0, &Pirq, &Irq), EFI_SUCCESS);  // 00:1f.x INTB
  EXPECT_EQ(Irq, 10);
  Built First = Build();
  ASSERT_EQ(First.Status, EFI_SUCCESS);
  auto FlagsOf = [](const Built& T, int SourceIrq) {
    for (auto& I : T.Table.IoInterrupts) {
      if (I.SourceBus == IsaBusId && I.SourceIrq == SourceIrq && I.DestinationInput < 16) return I.Flags;
    }
    return uint16_t{0xFFFF};
  };
  for (int N = 1; N < 16; ++N) {
    if (N == 2) continue;  // no ISA IRQ 2: input 2 carries IRQ 0
    bool Raised = N == 9 || N == 10 || N == 11;  // the reference board's SCI is IRQ 9
    EXPECT_EQ(FlagsOf(First, N), Raised ? 0x000F : 0x0005) << "IRQ " << N;
  }
  EXPECT_EQ(FlagsOf(First, 0), 0x0005);  // entries 0 and 2 never change

  // Marks cleared and the SCI moved away: the flags raised once stay.
  for (auto& Entry : IrqPriorityTable) Entry.Used = IRQ_FREE;
  B.M.FindPci(0, 0x1F, 0)->Config[0x44] = 0x07;
  Built Second = Build();
  for (int N : {9, 10, 11}) EXPECT_EQ(FlagsOf(Second, N), 0x000F) << "IRQ " << N;
}

// Lines that firmware routed before the driver ran are never marked, and
// marks are cleared when the priority table runs out: the router's own
// routes raise the ISA entries too. IRQs 14 and 15 included, though they
// are the legacy disk channels' as well: a PCI line routed there drives
// them level, active-low.
TEST(MpIsaInterrupts, IrqsTheRouterRoutesAreRaised) {
  Board B;
  B.Minimal(0x07);  // no SCI
  sim::InterruptRouter& Router = sim::AttachInterruptRouter(B.M);
  B.Load();
  Router.Route(0, 5);
  Router.Route(2, 15);
  Router.Route(7, 14);
  Router.Route(3, 3);
  B.M.FailNth("LegacyInterrupt.ReadPirq", 4, EFI_DEVICE_ERROR);  // PIRQ D: an unreadable line raises nothing
  IrqPriorityTable[5].Used = IRQ_USED;  // an empty slot, marked by the caller: IRQ 0 is no IRQ of PCI
  Work W(0x1000);
  ASSERT_EQ(BusesThenInterrupts(W), EFI_SUCCESS);
  EXPECT_EQ(B.M.CountCalls("LegacyInterrupt.ReadPirq"), 8u);
  for (int Irq = 0; Irq < 16; ++Irq) {
    bool Raised = Irq == 5 || Irq == 14 || Irq == 15;
    EXPECT_EQ(EntryAt(W, static_cast<size_t>(Irq)).Flags, Raised ? MP_INT_FLAGS_LOW_LEVEL : MP_INT_FLAGS_HIGH_EDGE)
        << "entry " << Irq;
  }
}

// Every entry that names the ISA bus follows it from build to build: an id
// kept from the first would name no bus entry now (an operating system that
// meets an interrupt from a missing bus stops), or a PCI bus.
TEST(MpIsaInterrupts, BusIdsFollowTheIsaBusOfEachBuild) {
  Board B;
  B.Reference().Load();
  Built First = Build();
  ASSERT_EQ(First.Status, EFI_SUCCESS);
  ASSERT_EQ(IsaBusId, 8);  // one above bus 7, the highest that holds a device
  B.M.AddPciFunction(9, 0, 0, 0x8086, 0x1234, 0x02, 0x00);  // a new bus moves the ISA bus to id 10
  Built Second = Build();  // its decoder finds every source bus declared
  ASSERT_EQ(Second.Status, EFI_SUCCESS);
  ASSERT_EQ(IsaBusId, 10);
  EXPECT_EQ(std::count_if(Second.Table.IoInterrupts.begin(), Second.Table.IoInterrupts.end(),
                          [](auto& I) { return I.SourceBus == 10 && I.DestinationInput < 16; }),
            16);
  for (auto& L : Second.Table.LocalInterrupts) EXPECT_EQ(L.SourceBus, 10);
  ASSERT_EQ(Second.Table.BusHierarchies.size(), 1u);
  EXPECT_EQ(Second.Table.BusHierarchies[0].BusId, 10);
}

TEST(MpLocalInterrupts, ExtIntAndNmiToEveryLocalApic) {
  Board B;
  B.Minimal().Load();
  IsaBusId = 3;
  Work W(16);
  ASSERT_EQ(AddLocalInterruptEntries(&W.Cursor, &W.Count, &W.Budget), EFI_SUCCESS);
  const std::vector<uint8_t> Expected = {4, 3, 5, 0, 3, 0, 0xFF, 0, 4, 1, 5, 0, 3, 0, 0xFF, 1};
  EXPECT_EQ(std::vector<uint8_t>(W.Bytes.begin(), W.Bytes.begin() + 16), Expected);
  EXPECT_EQ(W.Count, 2u);
}

TEST(MpPciInterrupts, RoutingRowEntries) {
  Board B;
  B.Reference().Load();
  Built T = Build();
  ASSERT_EQ(T.Status, EFI_SUCCESS);
  // Row 3: bus 0, device 2, INTA only.
  EXPECT_EQ(DeviceInterrupts(T.Table, 0, 2), (Pairs{{8, 16}}));
  // Row 11: device 29, links 0x6B, 0x63, 0x60, 0x62.
  EXPECT_EQ(DeviceInterrupts(T.Table, 0, 29), (Pairs{{116, 23}, {117, 19}, {118, 16}, {119, 18}}));
  for (auto& I : T.Table.IoInterrupts) {
    if (I.DestinationInput >= 16) {
      EXPECT_EQ(I.Flags, 0x000F);
      EXPECT_EQ(I.InterruptType, 0);
    }
  }
}

// A card in slot 6 (03:00.0, behind 00:1c.1) is wired by its own row, the
// links of 00:1c.1, whether or not the $PIR table was asked for first: the
// build brings the rows up to date itself. Wired by the walk from row 10
// instead, it would get 00:1c's links unrotated, INTA to 16 rather than 17.
// The walk stops at the first slot with its own row.
TEST(MpPciInterrupts, DevicesBehindBridgesAreWiredByTheirOwnRowsBeforeAndAfterThePirRequest) {
  Board B;
  B.Reference();
  B.M.AddPciFunction(3, 0, 0, 0x8086, 0x10D3, 0x02, 0x00);
  auto* P = B.Load();
  for (bool Asked : {false, true}) {
    SCOPED_TRACE(Asked ? "after the $PIR request" : "before any request");
    if (Asked) AskForPir(P);
    Built T = Build();
    ASSERT_EQ(T.Status, EFI_SUCCESS);
    EXPECT_EQ(DeviceInterrupts(T.Table, 3, 0), (Pairs{{0, 17}, {1, 18}, {2, 19}, {3, 16}}));
    EXPECT_EQ(DeviceInterrupts(T.Table, 2, 0), (Pairs{{0, 16}, {1, 17}, {2, 18}, {3, 19}}));
    EXPECT_EQ(DeviceInterrupts(T.Table, 4, 0), (Pairs{{0, 18}, {1, 19}, {2, 16}, {3, 17}}));
    // Row 16 (slot 8, links 0x63, 0x60, 0x61, 0x62) starts the walk to bus 7.
    EXPECT_EQ(DeviceInterrupts(T.Table, 7, 2), (Pairs{{8, 17}, {9, 18}, {10, 19}, {11, 16}}));
    EXPECT_EQ(DeviceInterrupts(T.Table, 6, 0), (Pairs{{0, 21}, {1, 22}, {2, 23}, {3, 20}}));
    EXPECT_EQ(DeviceInterrupts(T.Table, 6, 5), (Pairs{{20, 18}, {21, 20}, {22, 22}, {23, 21}}));
  }
}

// The AHCI card 04:00.0 sits behind root port 00:1c.2, whose row (15) wires
// its INTA to PIRQC, input 18; the walk from row 10 would give it 00:1c's
// INTA, input 16. A $PIR request that could not read the root port's
// secondary bus (its tenth read) leaves row 15 waiting: the build reads the
// bridges again, in the same order, and wires the card by its row. A build
// that cannot read a bridge rows wait for fails with the read's status. Once
// a request has read every bridge that rows wait for, a build reads none of
// them (no header type) again.
TEST(MpPciInterrupts, BuildPatchesTheRowsAFailedRequestLeftWaiting) {
  const struct {
    const char* Name;
    uint64_t FailedRequestRead, FailedBuildRead;  // 0: none fails
    EFI_STATUS Built;
    bool BridgesReadAgain;
  } Cases[] = {
      {"request read every bridge", 0, 0, EFI_SUCCESS, false},
      {"request failed", 10, 0, EFI_SUCCESS, true},
      {"request and build failed", 10, 10, EFI_DEVICE_ERROR, true},
      {"no request, build failed", UINT64_MAX, 1, EFI_DEVICE_ERROR, true},
  };
  for (auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    Board B;
    auto* P = B.Reference().Load();
    if (C.FailedRequestRead != UINT64_MAX) {
      if (C.FailedRequestRead != 0) B.M.FailNth("RootBridgeIo.Pci.Read", C.FailedRequestRead, EFI_DEVICE_ERROR);
      VOID *Rows = nullptr, *Pir = nullptr;
      UINTN RowCount = 0, PirSize = 0;
      EXPECT_EQ(P->GetRoutingTable(P, &Rows, &RowCount, &Pir, &PirSize, nullptr, nullptr),
                C.FailedRequestRead != 0 ? EFI_DEVICE_ERROR : EFI_SUCCESS);
    }
    if (C.FailedBuildRead != 0) B.M.FailNth("RootBridgeIo.Pci.Read", C.FailedBuildRead, EFI_DEVICE_ERROR);
    B.M.ClearTrace();
    Built T = Build();
    EXPECT_EQ(T.Status, C.Built);
    size_t HeaderTypeReads = 0;
    for (auto& E : B.M.TraceLog()) {
      HeaderTypeReads += E.Service == "RootBridgeIo.Pci.Read" && E.Detail.find("reg 0x0E") != std::string::npos;
    }
    EXPECT_EQ(HeaderTypeReads != 0, C.BridgesReadAgain);
    if (T.Status == EFI_SUCCESS) {
      EXPECT_EQ(DeviceInterrupts(T.Table, 4, 0), (Pairs{{0, 18}, {1, 19}, {2, 16}, {3, 17}}));
    }
  }
}

// Operating systems match an entry's source bus id against the device's bus
// number. An empty bridge (00:00.1 to bus 1) before a card on bus 3 (behind
// 00:01.1) and one on bus 4 behind a bridge there: every entry names the
// card's own bus number, and that number is declared a PCI bus; the empty
// bus is not declared.
TEST(MpPciInterrupts, EntriesNameTheDevicesBusNumberAcrossAGap) {
  Board B;
  B.Minimal();
  B.M.AddPciBridge(0, 0, 1, 1);
  AddNonBridgeAt0001(B);
  B.M.AddPciBridge(0, 1, 1, 3);
  B.M.AddPciFunction(3, 0, 0, 0x8086, 0x1234, 0x01, 0x06);
  B.M.AddPciBridge(3, 1, 0, 4);
  B.M.AddPciFunction(4, 0, 0, 0x8086, 0x1234, 0x02, 0x00);
  B.Load();
  Built T = Build();
  ASSERT_EQ(T.Status, EFI_SUCCESS);
  std::vector<std::pair<int, std::string>> Buses;
  for (auto& Bus : T.Table.Buses) Buses.emplace_back(Bus.Id, Bus.Type);
  EXPECT_EQ(Buses, (std::vector<std::pair<int, std::string>>{{0, "PCI   "}, {3, "PCI   "}, {4, "PCI   "}, {5, "ISA   "}}));
  // Row 1's links (0x60-0x63) for 03:00.0 unrotated; 03:01.0's bridge
  // rotates them by one for 04:00.0.
  EXPECT_EQ(DeviceInterrupts(T.Table, 3, 0), (Pairs{{0, 16}, {1, 17}, {2, 18}, {3, 19}}));
  EXPECT_EQ(DeviceInterrupts(T.Table, 4, 0), (Pairs{{0, 17}, {1, 18}, {2, 19}, {3, 16}}));
  for (auto& I : T.Table.IoInterrupts) EXPECT_NE(I.SourceBus, 1);
}

// Rows 24 and 25 (bus 0, device 0, no link connected) would write nothing
// at any depth: only row 0 searches the functions of 00:00 for bridges.
TEST(MpBridgeWalk, RowWithoutAConnectedLinkStartsNoWalk) {
  Board B;
  B.Minimal().Load();
  B.M.ClearTrace();
  ASSERT_EQ(Build().Status, EFI_SUCCESS);
  size_t Searched = 0;
  for (auto& E : B.M.TraceLog()) {
    Searched += E.Service == "RootBridgeIo.Pci.Read" && E.Detail.rfind("00:00.1", 0) == 0;
  }
  EXPECT_EQ(Searched, 1u);
}

TEST(MpPciInterrupts, PlaceholderRowsWriteNothingAndStartNoWalk) {
  Board B;
  B.Minimal().Load();
  Built T = Build();
  ASSERT_EQ(T.Status, EFI_SUCCESS);
  // Only bus 0 exists; rows 0, 24 and 25 name device 0, which is there.
  for (auto& I : T.Table.IoInterrupts) {
    if (I.DestinationInput >= 16) {
      EXPECT_EQ(I.SourceBus, 0);
    }
  }
  EXPECT_EQ(DeviceInterrupts(T.Table, 0, 0), (Pairs{{0, 16}, {1, 17}, {2, 18}, {3, 19}}));
}

// A row still holding its placeholder (row 18: 0xE8, its bridge 00:1c.5
// absent) names no device, though bus 0xE8 is live here behind 00:00.1:
// the row writes no entries, starts no walk from the bridge at e8:00.0 and
// does not keep the walk from row 0 away.
TEST(MpPciInterrupts, RowStillHoldingItsPlaceholderDescribesNoDevice) {
  Board B;
  B.Minimal();
  B.M.AddPciBridge(0, 0, 1, 0xE8);
  B.M.AddPciBridge(0xE8, 0, 0, 0x30);
  B.M.AddPciFunction(0x30, 0, 0, 0x8086, 0x1234, 0x02, 0x00);
  auto* P = B.Load();
  for (bool Asked : {false, true}) {
    SCOPED_TRACE(Asked ? "after the $PIR request" : "before any request");
    if (Asked) AskForPir(P);
    Built T = Build();
    ASSERT_EQ(T.Status, EFI_SUCCESS);
    EXPECT_EQ(DeviceInterrupts(T.Table, 0xE8, 0), (Pairs{{0, 16}, {1, 17}, {2, 18}, {3, 19}}));
    EXPECT_EQ(DeviceInterrupts(T.Table, 0x30, 0), (Pairs{{0, 16}, {1, 17}, {2, 18}, {3, 19}}));
  }
}

// Row 14's bridge leads to bus 0xE9, the placeholder that row 17 keeps (its
// bridge 00:1c.4 is absent): the card there is wired by row 14 alone.
TEST(MpPciInterrupts, OneSourceGoesToOneInputThoughAStaleRowNamesItsBus) {
  Board B;
  B.Minimal();
  B.M.AddPciBridge(0, 0x1C, 1, 0xE9);
  B.M.AddPciFunction(0xE9, 0, 0, 0x8086, 0x1234, 0x02, 0x00);
  auto* P = B.Load();
  AskForPir(P);
  Built T = Build();
  ASSERT_EQ(T.Status, EFI_SUCCESS);
  EXPECT_EQ(DeviceInterrupts(T.Table, 0xE9, 0), (Pairs{{0, 17}, {1, 18}, {2, 19}, {3, 16}}));
}

// 00:00.1 and 01:00.0 (behind 00:01.1) both claim bus 2. The walk from row 0
// writes 02:00.0 first; the walk from row 1 meets the same entry again below
// 01:00.0, ends that call, and goes on with 01:01.0 above it.
TEST(MpBridgeWalk, DuplicateEndsOnlyTheCallThatMeetsIt) {
  Board B;
  B.Minimal();
  B.M.AddPciBridge(0, 0, 1, 2);
  AddNonBridgeAt0001(B);
  B.M.AddPciBridge(0, 1, 1, 1);
  B.M.AddPciBridge(1, 0, 0, 2);
  B.M.AddPciFunction(1, 1, 0, 0x8086, 0x1234, 0x02, 0x00);
  B.M.AddPciFunction(2, 0, 0, 0x8086, 0x1234, 0x02, 0x00);
  B.Load();
  Built T = Build();
  ASSERT_EQ(T.Status, EFI_SUCCESS);
  EXPECT_EQ(DeviceInterrupts(T.Table, 2, 0), (Pairs{{0, 16}, {1, 17}, {2, 18}, {3, 19}}));
  EXPECT_EQ(DeviceInterrupts(T.Table, 1, 0), (Pairs{{0, 16}, {1, 17}, {2, 18}, {3, 19}}));
  EXPECT_EQ(DeviceInterrupts(T.Table, 1, 1), (Pairs{{4, 17}, {5, 18}, {6, 19}, {7, 16}}));
}

// Rows 0 (links 0x60-0x63) and 8 (device 26: 0x60, 0x69, 0x62, 0x63) both
// reach 02:00.0. The walk from row 8 meets the entry of INTA again: that
// ends its call, so INTB is not wired a second time, to input 21.
TEST(MpBridgeWalk, DuplicateEndsTheWholeCallNotOnlyThePin) {
  Board B;
  B.Minimal();
  B.M.AddPciBridge(0, 0, 1, 2);
  B.M.AddPciBridge(0, 26, 0, 2);
  B.M.AddPciFunction(2, 0, 0, 0x8086, 0x1234, 0x02, 0x00);
  B.Load();
  Built T = Build();
  ASSERT_EQ(T.Status, EFI_SUCCESS);
  EXPECT_EQ(DeviceInterrupts(T.Table, 2, 0), (Pairs{{0, 16}, {1, 17}, {2, 18}, {3, 19}}));
}

// 02:01.0 behind 00:00.1, for which the firmware published no PCI I/O
// handle: bus 2 has no MP bus id, and the walk writes nothing for it rather than
// entries on bus id 0 (which would read as device 1 on bus 0, INTA to 17).
TEST(MpBridgeWalk, SecondaryBusWithoutAnMpBusIdGetsNoEntries) {
  Board B;
  B.Minimal();
  B.M.AddPciBridge(0, 0, 1, 2);
  sim::PciFunction& Card = B.M.AddPciFunction(2, 1, 0, 0x8086, 0x1234, 0x02, 0x00);
  B.M.RemoveProtocol(EFI_PCI_IO_PROTOCOL_GUID, Card.Handle);  // no PCI I/O handle: bus 2 is not listed
  B.Load();
  Built T = Build();
  ASSERT_EQ(T.Status, EFI_SUCCESS);
  ASSERT_EQ(BusIdOf(2), -1);
  EXPECT_EQ(DeviceInterrupts(T.Table, 0, 1), (Pairs{{4, 16}, {5, 17}, {6, 18}, {7, 19}}));  // row 1's own
}

// Bus 3 is claimed by two bridges on bus 1, at devices 0 and 1, whose
// rotations differ. The walk enters bus 3 once, through the first: 03:00.0
// gets one input per pin, not a second set rotated by one.
TEST(MpBridgeWalk, BusReachedThroughTwoRotationsIsWalkedOnce) {
  Board B;
  B.Minimal();
  B.M.AddPciBridge(0, 0, 1, 1);
  B.M.AddPciBridge(1, 0, 0, 3);
  B.M.AddPciBridge(1, 1, 0, 3);
  B.M.AddPciFunction(3, 0, 0, 0x8086, 0x1234, 0x02, 0x00);
  B.Load();
  Built T = Build();
  ASSERT_EQ(T.Status, EFI_SUCCESS);
  EXPECT_EQ(DeviceInterrupts(T.Table, 1, 1), (Pairs{{4, 17}, {5, 18}, {6, 19}, {7, 16}}));
  EXPECT_EQ(DeviceInterrupts(T.Table, 3, 0), (Pairs{{0, 16}, {1, 17}, {2, 18}, {3, 19}}));
}

// The duplicate filter keys an entry by its bus id and its whole source
// IRQ: device 4 on bus 1 is not device 20 on bus 0 (row 5 wires 00:14.0
// INTA to input 16, and the walk from row 0 wires 01:04.0 INTA there too).
TEST(MpBridgeWalk, DuplicateFilterTellsBusesApart) {
  Board B;
  B.Minimal();
  B.M.AddPciBridge(0, 0, 1, 1);
  B.M.AddPciFunction(1, 4, 0, 0x8086, 0x1234, 0x02, 0x00);
  B.Load();
  Built T = Build();
  ASSERT_EQ(T.Status, EFI_SUCCESS);
  ASSERT_EQ(DeviceInterrupts(T.Table, 0, 20), (Pairs{{80, 16}}));
  EXPECT_EQ(DeviceInterrupts(T.Table, 1, 4), (Pairs{{16, 16}, {17, 17}, {18, 18}, {19, 19}}));
}

// Three bridges claim bus 1, two of them on bus 1 itself, below bus 0
// device 0, where the empty rows 24 and 25 start too: every path into bus 1
// doubles at each level. Each walk enters a bus once, so the build ends
// at once, and the one device there is wired from row 0.
TEST(MpBridgeWalk, BusClaimedByTwoBridgesIsWalkedOnce) {
  Board B;
  B.Minimal();
  B.M.AddPciBridge(0, 0, 1, 1);
  B.M.AddPciBridge(1, 0, 0, 1);
  B.M.AddPciBridge(1, 0, 1, 1);
  B.Load();
  Built T = Build();
  ASSERT_EQ(T.Status, EFI_SUCCESS);
  EXPECT_EQ(DeviceInterrupts(T.Table, 1, 0), (Pairs{{0, 16}, {1, 17}, {2, 18}, {3, 19}}));
  EXPECT_LT(B.M.CountCalls("RootBridgeIo.Pci.Read"), 2000u);
}

TEST(MpBridgeWalk, FirstDeviceWithItsOwnRowEndsTheSearchOfThatBridge) {
  Board B;
  auto* P = B.Reference().Load();
  AskForPir(P);
  B.M.ClearTrace();
  Built T = Build();
  ASSERT_EQ(T.Status, EFI_SUCCESS);
  // The walk of row 10 reads function 0 of 00:1c and goes no further.
  size_t LaterFunctions = 0;
  for (auto& E : B.M.TraceLog()) {
    if (E.Service == "RootBridgeIo.Pci.Read" && E.Detail.rfind("00:1c.", 0) == 0 && E.Detail.rfind("00:1c.0", 0) != 0) {
      ++LaterFunctions;
    }
  }
  EXPECT_EQ(LaterFunctions, 0u);
}

// A bridge that leads back to its own bus: the walk enters that bus once.
TEST(MpBridgeWalk, LoopingBridgeEnds) {
  Board B;
  B.Minimal();
  B.M.AddPciBridge(0, 0, 1, 1);
  B.M.AddPciBridge(1, 3, 0, 1);
  B.Load();
  Built T = Build();
  ASSERT_EQ(T.Status, EFI_SUCCESS);
  EXPECT_FALSE(DeviceInterrupts(T.Table, 1, 3).empty());
  EXPECT_LT(B.M.CountCalls("RootBridgeIo.Pci.Read"), 20000u);
}

// A straight chain of bridges below 00:01.1: devices are wired down to the
// depth bound and no deeper.
TEST(MpBridgeWalk, ChainsAreWalkedToTheDepthBound) {
  Board B;
  B.Minimal();
  constexpr int kChain = MP_MAX_BRIDGE_DEPTH + 3;
  AddNonBridgeAt0001(B);
  B.M.AddPciBridge(0, 1, 1, 1);
  for (int Bus = 1; Bus < kChain; ++Bus) B.M.AddPciBridge(static_cast<uint8_t>(Bus), 0, 0, static_cast<uint8_t>(Bus + 1));
  B.M.AddPciFunction(kChain, 0, 0, 0x8086, 0x1234, 0x02, 0x00);
  B.Load();
  Built T = Build();
  ASSERT_EQ(T.Status, EFI_SUCCESS);
  for (int Bus = 1; Bus <= kChain; ++Bus) {
    EXPECT_EQ(DeviceInterrupts(T.Table, static_cast<uint8_t>(Bus), 0).size(), Bus <= static_cast<int>(MP_MAX_BRIDGE_DEPTH) ? 4u : 0u)
        << "bus " << Bus;
  }
}

TEST(MpBridgeWalk, NeverWritesPastTheBudget) {
  Board B;
  B.Reference().Load();
  Work Full(0x1000);
  ASSERT_EQ(BusesThenInterrupts(Full), EFI_SUCCESS);
  UINTN Needed = Full.Written();
  // Each budget ends inside the bridge walk; the writer fails the build.
  for (UINTN Budget : {Needed - 8, Needed - 1, Needed - 40}) {
    Work W(Budget);
    EXPECT_EQ(BusesThenInterrupts(W), EFI_OUT_OF_RESOURCES) << Budget;
    EXPECT_LE(W.Written(), Budget);
    EXPECT_EQ(W.Written() + W.Budget, Budget);
    EXPECT_TRUE(W.GuardIntact(Budget));
  }
  Work Exact(Needed);
  EXPECT_EQ(BusesThenInterrupts(Exact), EFI_SUCCESS);
  EXPECT_TRUE(std::equal(Exact.Bytes.begin(), Exact.Bytes.begin() + static_cast<long>(Needed), Full.Bytes.begin()));
}

// A root bridge that cannot be located, or a configuration read that fails,
// would leave entries out of a table reported as complete (the SCI edge-
// triggered, a device and everything behind it missing): the writer fails
// with the firmware's status, as the bus pass does on a function it cannot
// locate. The reads picked: the SCI select register, a routing row's
// device, the class of a function searched for bridges, a bridge's
// secondary bus, and a device found behind a bridge (07:02.0).
TEST(MpPciInterrupts, FailedReadsFailTheWriterWithTheirStatus) {
  std::vector<std::string> Reads;
  {
    Board B;
    B.Reference().Load();
    B.M.ClearTrace();
    Work W(0x1000);
    ASSERT_EQ(BusesThenInterrupts(W), EFI_SUCCESS);
    for (auto& E : B.M.TraceLog()) {
      if (E.Service == "RootBridgeIo.Pci.Read") Reads.push_back(E.Detail);
    }
  }
  for (const char* Read : {"00:1f.0 reg 0x44", "00:1b.0 reg 0x00", "00:1c.0 reg 0x0A", "00:1c.0 reg 0x19",
                           "07:02.0 reg 0x00"}) {
    SCOPED_TRACE(Read);
    auto At = std::find_if(Reads.begin(), Reads.end(), [&](const std::string& D) { return D.rfind(Read, 0) == 0; });
    ASSERT_NE(At, Reads.end());
    Board B;
    B.Reference().Load();
    B.M.FailNth("RootBridgeIo.Pci.Read", static_cast<uint64_t>(At - Reads.begin()) + 1, EFI_DEVICE_ERROR);
    Work W(0x1000);
    EXPECT_EQ(BusesThenInterrupts(W), EFI_DEVICE_ERROR);
    EXPECT_TRUE(W.GuardIntact(0x1000));
  }
  Board B;
  B.Reference().Load();
  B.M.RemoveProtocol(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID);
  Work W(0x1000);
  EXPECT_EQ(BusesThenInterrupts(W), EFI_NOT_FOUND);
  EXPECT_EQ(W.Written(), 0u);
}

TEST(MpBridgeWalk, DuplicateCheckLooksOnlyAtWholeEightByteEntries) {
  // An entry of the form looked for, and the same bytes one byte off.
  std::vector<uint8_t> Entries(32, 0);
  const uint8_t Match[8] = {3, 0, 0x0F, 0, 5, (3 << 2) | 1, 2, 17};
  std::memcpy(Entries.data() + 8, Match, 8);
  EXPECT_EQ(CheckDuplicateInterruptEntry(Entries.data(), Entries.data() + 16, 5, 1, 3, 17), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CheckDuplicateInterruptEntry(Entries.data(), Entries.data() + 8, 5, 1, 3, 17), EFI_SUCCESS);
  for (auto [Bus, Pin, Device, Intin] : std::vector<std::array<uint8_t, 4>>{{4, 1, 3, 17}, {5, 2, 3, 17}, {5, 1, 4, 17}, {5, 1, 3, 18}}) {
    EXPECT_EQ(CheckDuplicateInterruptEntry(Entries.data(), Entries.data() + 16, Bus, Pin, Device, Intin), EFI_SUCCESS);
  }
  std::vector<uint8_t> Shifted(33, 0);
  std::memcpy(Shifted.data() + 9, Match, 8);
  EXPECT_EQ(CheckDuplicateInterruptEntry(Shifted.data(), Shifted.data() + 24, 5, 1, 3, 17), EFI_SUCCESS);
}

}  // namespace
}  // namespace mptest
