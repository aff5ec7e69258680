// GetRoutingTable: the outputs, the $PIR header and checksum, and the
// placeholder bus numbers replaced from the bridges present.
#include <gtest/gtest.h>

#include <cstring>

#include "routing_fixture.h"
#include "uefi/pci.h"

namespace {

using routingtest::AskRoutingTable;
using routingtest::Board;
using routingtest::Packed;
using routingtest::ByteSum;

constexpr uint8_t kSecondaryBusRegister = 0x19;

uint8_t SumOfPirqTable() { return ByteSum(&PirqTableHeader, PIRQ_TABLE_SIZE); }

TEST(GetRoutingTable, HandsOutTheModuleDataItself) {
  Board B;
  auto* P = B.Reference().Load();
  auto Out = AskRoutingTable(P);
  EXPECT_EQ(Out.Status, EFI_SUCCESS);
  EXPECT_EQ(Out.Rows, static_cast<VOID*>(&IrqRoutingTable[0]));
  EXPECT_EQ(Out.RowCount, 26u);
  EXPECT_EQ(Out.Pirq, static_cast<VOID*>(&PirqTableHeader));
  EXPECT_EQ(Out.PirqSize, 448u);
  EXPECT_EQ(Out.Priority, static_cast<VOID*>(&IrqPriorityTable[0]));
  EXPECT_EQ(Out.PriorityCount, 7u);
  EXPECT_EQ(Packed(PirqTableHeader.TableSize), 448);
}

TEST(GetRoutingTable, WithoutPirqTableTouchesNothing) {
  Board B;
  auto* P = B.Reference().Load();
  PIRQ_TABLE Before = PirqTable;
  B.M.ClearTrace();

  auto Out = AskRoutingTable(P, /*WithPirq=*/false);
  EXPECT_EQ(Out.Status, EFI_SUCCESS);
  EXPECT_EQ(Out.Rows, static_cast<VOID*>(&IrqRoutingTable[0]));
  EXPECT_EQ(Out.RowCount, 26u);
  EXPECT_EQ(Out.PirqSize, 0xDEADu);
  EXPECT_EQ(Out.Priority, static_cast<VOID*>(&IrqPriorityTable[0]));
  EXPECT_EQ(Out.PriorityCount, 7u);
  EXPECT_EQ(std::memcmp(&Before, &PirqTable, sizeof(PirqTable)), 0);
  EXPECT_EQ(IrqRoutingTable[21].Bus, 0xEE);  // placeholders still there
  EXPECT_EQ(B.M.CountCalls("RootBridgeIo.Pci.Read"), 0u);
  EXPECT_EQ(B.M.CountCalls("LegacyInterrupt.GetLocation"), 0u);

  auto RowsOnly = AskRoutingTable(P, /*WithPirq=*/false, /*WithPriority=*/false);
  EXPECT_EQ(RowsOnly.RowCount, 26u);
  EXPECT_EQ(RowsOnly.PriorityCount, 0xDEADu);
}

TEST(GetRoutingTable, ChecksumHoldsOnEveryCall) {
  Board B;
  auto* P = B.Router().Bridge(0x1E, 0, 5).Load();
  for (int Call = 0; Call < 3; ++Call) {
    AskRoutingTable(P);
    EXPECT_EQ(SumOfPirqTable(), 0) << "call " << Call;
  }
  // A bridge that turns up later changes a row; the sum still holds.
  B.Bridge(0x1C, 4, 9);
  AskRoutingTable(P);
  ASSERT_EQ(IrqRoutingTable[17].Bus, 9);
  EXPECT_EQ(SumOfPirqTable(), 0);
  // And so does a caller that scribbled on the checksum byte.
  PirqTableHeader.Checksum = 0x5A;
  AskRoutingTable(P);
  EXPECT_EQ(SumOfPirqTable(), 0);
}

TEST(GetRoutingTable, ReferenceBoardGetsItsLiveBuses) {
  Board B;
  auto* P = B.Reference().Load();
  AskRoutingTable(P);
  // clang-format off
  const struct { size_t Row; uint8_t Bus; } Expected[] = {
      {2, 1},                                      // 00:01.0 -> bus 1
      {13, 2}, {14, 3}, {15, 4}, {16, 5},          // 00:1C.0-3 -> buses 2-5
      {17, 0xE9}, {18, 0xE8}, {19, 0xE7}, {20, 0xE6},  // 00:1C.4-7 absent
      {21, 6}, {22, 6}, {23, 6},                   // 00:1E.0 -> bus 6
      {0, 0}, {12, 0}, {24, 0},                    // bus 0 rows untouched
  };
  // clang-format on
  for (auto& E : Expected) EXPECT_EQ(IrqRoutingTable[E.Row].Bus, E.Bus) << "row " << E.Row;
  EXPECT_EQ(PirqTableHeader.Bus, 0x00);
  EXPECT_EQ(PirqTableHeader.DevFun, 0xF8);
  EXPECT_EQ(SumOfPirqTable(), 0);
}

TEST(GetRoutingTable, PlaceholderIsReplacedOnlyOnce) {
  Board B;
  auto* P = B.Router().Bridge(0x1E, 0, 5).Load();
  AskRoutingTable(P);
  for (size_t Row : {21, 22, 23}) EXPECT_EQ(IrqRoutingTable[Row].Bus, 5) << "row " << Row;

  // The bridge is given another bus later: the rows keep the first one.
  B.M.FindPci(0, 0x1E, 0)->Config[kSecondaryBusRegister] = 9;
  AskRoutingTable(P);
  for (size_t Row : {21, 22, 23}) EXPECT_EQ(IrqRoutingTable[Row].Bus, 5) << "row " << Row;
}

TEST(GetRoutingTable, AbsentBridgeKeepsItsPlaceholderAndIsTriedAgain) {
  Board B;
  auto* P = B.Router().Load();
  AskRoutingTable(P);
  EXPECT_EQ(IrqRoutingTable[17].Bus, 0xE9);
  EXPECT_EQ(SumOfPirqTable(), 0);

  B.Bridge(0x1C, 4, 8);
  AskRoutingTable(P);
  EXPECT_EQ(IrqRoutingTable[17].Bus, 8);
  EXPECT_EQ(IrqRoutingTable[18].Bus, 0xE8);
}

// Whatever a bridge reads as its secondary bus is its bus: 0 for one not yet
// given a bus, and 0xFF, a bus like any other (the header type already tells
// an empty slot from a bridge).
TEST(GetRoutingTable, EverySecondaryBusABridgeReadsGoesIn) {
  for (uint8_t Secondary : {0x00, 0xFF}) {
    SCOPED_TRACE(testing::Message() << "secondary bus " << int{Secondary});
    Board B;
    auto* P = B.Router().Bridge(0x01, 0, Secondary).Load();
    AskRoutingTable(P);
    EXPECT_EQ(IrqRoutingTable[2].Bus, Secondary);
    EXPECT_EQ(PlaceholderRows & 1u << 2, 0u) << "row 2 no longer waits";
    // Once replaced, the row is not revisited when the bridge gets its bus.
    B.M.FindPci(0, 0x01, 0)->Config[kSecondaryBusRegister] = 1;
    AskRoutingTable(P);
    EXPECT_EQ(IrqRoutingTable[2].Bus, Secondary);
  }
}

// The card behind a bridge to bus 0xFF is answered from its row.
TEST(GetRoutingTable, ACardOnBusFFIsFoundAfterThePatch) {
  Board B;
  auto* P = B.Router().Bridge(0x01, 0, 0xFF).Load();
  AskRoutingTable(P);
  auto T = routingtest::Translate(P, 0xFF, 0x00, 1);
  EXPECT_EQ(T.Status, EFI_SUCCESS);
  EXPECT_EQ(T.Pirq, 1);  // row 2, INTB: link 0x61
  EXPECT_NE(T.Irq, routingtest::kUntouched);
}

// Bus numbers 0xE6-0xEF are legal: a bridge may read one as its secondary
// bus. The row patched with it is not taken for a row that still waits, so
// a later bridge with that placeholder patches only its own rows.
TEST(GetRoutingTable, ASecondaryBusWithAPlaceholderNumberIsPatchedInOnce) {
  Board B;
  auto* P = B.Router().Bridge(0x01, 0, 0xEE).Bridge(0x1E, 0, 5).Load();
  EXPECT_EQ(PlaceholderRows, 0x00FFE004u);  // rows 2 and 13 to 23
  for (int Call = 0; Call < 2; ++Call) {
    AskRoutingTable(P);
    EXPECT_EQ(IrqRoutingTable[2].Bus, 0xEE) << "call " << Call;
    for (size_t Row : {21, 22, 23}) EXPECT_EQ(IrqRoutingTable[Row].Bus, 5) << "row " << Row;
  }
  EXPECT_EQ(PlaceholderRows, 0x001FE000u);  // rows 13 to 20: 00:1c.x are absent
  // The card in slot 4 is answered from its own row.
  auto T = routingtest::Translate(P, 0xEE, 0x00, 1);
  EXPECT_EQ(T.Status, EFI_SUCCESS);
  EXPECT_EQ(T.Pirq, 1);  // row 2, INTB: link 0x61
}

// A function at a bridge's place that is no PCI-to-PCI bridge (header
// layout not 1) counts as absent: byte 0x19 of a graphics controller is part
// of a BAR, here reading 0x20. A bridge whose header type also says
// multi-function (bit 7) is still a bridge.
TEST(GetRoutingTable, AFunctionThatIsNoBridgeCountsAsAbsent) {
  Board B;
  sim::PciFunction& Vga = B.M.AddPciFunction(0, 0x01, 0, 0x1234, 0x1111, 0x03, 0x00);
  Vga.Config[kSecondaryBusRegister] = 0x20;
  B.Bridge(0x1E, 0, 5);
  B.M.FindPci(0, 0x1E, 0)->Config[0x0E] = 0x81;
  auto* P = B.Router().Load();
  for (int Call = 0; Call < 2; ++Call) {
    AskRoutingTable(P);
    EXPECT_EQ(IrqRoutingTable[2].Bus, 0xEF) << "call " << Call;
    for (size_t Row : {21, 22, 23}) EXPECT_EQ(IrqRoutingTable[Row].Bus, 5) << "row " << Row;
    EXPECT_EQ(PlaceholderRows & 1u << 2, 1u << 2) << "row 2 still waits";
    EXPECT_EQ(SumOfPirqTable(), 0);
  }
  // Its row names no device, on bus 0x20 or on a bus 0xEF.
  for (UINTN Bus : {0x20, 0xEF}) {
    auto T = routingtest::Translate(P, Bus, 0x00, 1);
    EXPECT_EQ(T.Status, EFI_SUCCESS);
    EXPECT_EQ(T.Irq, routingtest::kUntouched) << "bus " << Bus;
  }
}

TEST(GetRoutingTable, RouterLocationGoesIntoBusAndDevFun) {
  // clang-format off
  const struct { uint8_t Bus, Device, Function, DevFun; } Cases[] = {
      {0x00, 0x1F, 0, 0xF8},
      {0x02, 0x03, 5, 0x1D},
      {0x10, 0x1F, 7, 0xFF},
      {0xFE, 0x00, 1, 0x01},
  };
  // clang-format on
  for (auto& C : Cases) {
    SCOPED_TRACE(sim::Hex(C.Bus) + ":" + sim::Hex(C.Device) + "." + std::to_string(C.Function));
    Board B;
    auto* P = B.Router(C.Bus, C.Device, C.Function).Load();
    AskRoutingTable(P);
    EXPECT_EQ(PirqTableHeader.Bus, C.Bus);
    EXPECT_EQ(PirqTableHeader.DevFun, C.DevFun);
    EXPECT_EQ(SumOfPirqTable(), 0);
  }
}

// Without the legacy interrupt protocol, or when it cannot say where the
// router is, the header keeps the location it holds: the board's router at
// 00:1F.0, or the last one reported.
TEST(GetRoutingTable, RouterLocationUnknownKeepsTheHeldLocation) {
  {
    Board B;
    auto* P = B.Bridge(0x1E, 0, 5).Load();  // no router protocol at all
    auto Out = AskRoutingTable(P);
    EXPECT_EQ(Out.Status, EFI_SUCCESS);
    EXPECT_EQ(Out.PirqSize, 448u);
    EXPECT_EQ(Out.RowCount, 26u);
    EXPECT_EQ(PirqTableHeader.Bus, 0x00);
    EXPECT_EQ(PirqTableHeader.DevFun, 0xF8);
    EXPECT_EQ(IrqRoutingTable[21].Bus, 5);
    EXPECT_EQ(SumOfPirqTable(), 0);
  }
  {
    Board B;
    auto* P = B.Router(0x02, 0x03, 5).Load();
    AskRoutingTable(P);
    B.M.FailNext("LegacyInterrupt.GetLocation", EFI_DEVICE_ERROR);
    auto Out = AskRoutingTable(P);
    EXPECT_EQ(Out.Status, EFI_SUCCESS);
    EXPECT_EQ(PirqTableHeader.Bus, 0x02);
    EXPECT_EQ(PirqTableHeader.DevFun, 0x1D);
    EXPECT_EQ(SumOfPirqTable(), 0);
  }
}

// Without a root bridge, or when a read fails, nobody knows whether the
// bridge is there: its rows keep the placeholder, the table is still handed
// out in full, and the member says it is not up to date with the status of
// the failed call, so that no caller takes a table that routes the devices
// behind that bridge by its parent for a good one. The next call tries again.
TEST(GetRoutingTable, RootBridgeMissingOrReadFailingLeavesPlaceholdersAndFails) {
  Board B;
  auto* P = B.Reference().Load();
  B.M.RemoveProtocol(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID);
  auto Out = AskRoutingTable(P);
  EXPECT_EQ(Out.Status, EFI_NOT_FOUND);
  EXPECT_EQ(Out.Pirq, static_cast<VOID*>(&PirqTableHeader));
  EXPECT_EQ(Out.PirqSize, 448u);
  EXPECT_EQ(Out.RowCount, 26u);
  EXPECT_EQ(Out.PriorityCount, 7u);
  EXPECT_EQ(IrqRoutingTable[2].Bus, 0xEF);
  EXPECT_EQ(IrqRoutingTable[21].Bus, 0xEE);
  EXPECT_EQ(PirqTableHeader.DevFun, 0xF8);  // the router is still asked
  EXPECT_EQ(SumOfPirqTable(), 0);

  B.M.AddProtocol(nullptr, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, B.M.RootBridge());
  // The first bridge, 00:01.0: its header type, then its secondary bus; the
  // other bridges are read all the same.
  for (uint64_t Read : {1, 2}) {
    SCOPED_TRACE(testing::Message() << "read " << Read << " fails");
    B.M.FailNth("RootBridgeIo.Pci.Read", Read, EFI_DEVICE_ERROR);
    Out = AskRoutingTable(P);
    EXPECT_EQ(Out.Status, EFI_DEVICE_ERROR);
    EXPECT_EQ(Out.PirqSize, 448u);
    EXPECT_EQ(IrqRoutingTable[2].Bus, 0xEF);
    EXPECT_EQ(IrqRoutingTable[21].Bus, 6);
    EXPECT_EQ(SumOfPirqTable(), 0);
  }

  EXPECT_EQ(AskRoutingTable(P).Status, EFI_SUCCESS);
  EXPECT_EQ(IrqRoutingTable[2].Bus, 1);
  EXPECT_EQ(SumOfPirqTable(), 0);

  // A bridge whose rows all have their bus is read as before, but a failed
  // read of it changes nothing: 00:1e.0's header type, the third read.
  B.M.FailNth("RootBridgeIo.Pci.Read", 3, EFI_DEVICE_ERROR);
  EXPECT_EQ(AskRoutingTable(P).Status, EFI_SUCCESS);
  // A bridge that is absent still has rows that wait: its read failing fails
  // the call (00:1c.4's header type, the thirteenth).
  B.M.FailNth("RootBridgeIo.Pci.Read", 13, EFI_DEVICE_ERROR);
  EXPECT_EQ(AskRoutingTable(P).Status, EFI_DEVICE_ERROR);
  EXPECT_EQ(IrqRoutingTable[17].Bus, 0xE9);
}

// Only the $PIR request patches: without it, nothing is read, and nothing
// can fail.
TEST(GetRoutingTable, WithoutPirqTableSucceedsWithoutARootBridge) {
  Board B;
  auto* P = B.Reference().Load();
  B.M.RemoveProtocol(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID);
  EXPECT_EQ(AskRoutingTable(P, /*WithPirq=*/false).Status, EFI_SUCCESS);
}

}  // namespace
