// The routing data as the board's wiring publishes it: layout and initial
// contents, held against the published table row by row.
#include <gtest/gtest.h>

#include <cstring>

#include "routing_fixture.h"

namespace {

using routingtest::Board;
using routingtest::Packed;

// Compares the driver's global routing tables, as they stand right after a load, with literal
// copies kept here. Each test builds a machine, loads the driver and then reads the globals
// directly, without going through the protocol. Rows are matched by position, so the order of the
// literals matters as much as their values. The last test instead lets one machine change the
// shared tables and checks that the next load starts from the initial data again.
struct PublishedRow {
  uint8_t Bus, Device, IntA, IntB, IntC, IntD, Slot;
};

// clang-format off
constexpr PublishedRow kPublishedRows[] = {
    // Bus  Device INTA  INTB  INTC  INTD  Slot
    {0x00, 0x00,  0x60, 0x61, 0x62, 0x63, 0},
    {0x00, 0x08,  0x60, 0x61, 0x62, 0x63, 0},
    {0xEF, 0x00,  0x60, 0x61, 0x62, 0x63, 4},
    {0x00, 0x10,  0x60, 0x00, 0x00, 0x00, 0},
    {0x00, 0x18,  0x60, 0x00, 0x00, 0x00, 0},
    {0x00, 0xA0,  0x60, 0x00, 0x00, 0x00, 0},
    {0x00, 0xB0,  0x60, 0x61, 0x62, 0x63, 0},
    {0x00, 0xC8,  0x68, 0x00, 0x00, 0x00, 0},
    {0x00, 0xD0,  0x60, 0x69, 0x62, 0x63, 0},
    {0x00, 0xD8,  0x6A, 0x00, 0x00, 0x00, 0},
    {0x00, 0xE0,  0x60, 0x61, 0x62, 0x63, 0},
    {0x00, 0xE8,  0x6B, 0x63, 0x60, 0x62, 0},
    {0x00, 0xF8,  0x69, 0x63, 0x62, 0x60, 0},
    {0xED, 0x00,  0x60, 0x61, 0x62, 0x63, 5},
    {0xEC, 0x00,  0x61, 0x62, 0x63, 0x60, 6},
    {0xEB, 0x00,  0x62, 0x63, 0x60, 0x61, 7},
    {0xEA, 0x00,  0x63, 0x60, 0x61, 0x62, 8},
    {0xE9, 0x00,  0x60, 0x61, 0x62, 0x63, 9},
    {0xE8, 0x00,  0x61, 0x62, 0x63, 0x60, 10},
    {0xE7, 0x00,  0x62, 0x63, 0x60, 0x61, 11},
    {0xE6, 0x00,  0x63, 0x60, 0x61, 0x62, 12},
    {0xEE, 0x00,  0x69, 0x6A, 0x6B, 0x68, 1},
    {0xEE, 0x08,  0x6A, 0x69, 0x68, 0x6B, 2},
    {0xEE, 0x28,  0x62, 0x68, 0x6A, 0x69, 3},
    {0x00, 0x00,  0x00, 0x00, 0x00, 0x00, 0},
    {0x00, 0x00,  0x00, 0x00, 0x00, 0x00, 0},
};
// Compared by index with BridgeBusTable, so the order must match. Device is the plain number here,
// while the rows above hold device x 8: 0x1C here is 0xE0 there.
constexpr uint8_t kPublishedBridges[][4] = {
    // Placeholder Bus Device Function
    {0xEF, 0, 0x01, 0},
    {0xEE, 0, 0x1E, 0},
    {0xED, 0, 0x1C, 0},
    {0xEC, 0, 0x1C, 1},
    {0xEB, 0, 0x1C, 2},
    {0xEA, 0, 0x1C, 3},
    {0xE9, 0, 0x1C, 4},
    {0xE8, 0, 0x1C, 5},
    {0xE7, 0, 0x1C, 6},
    {0xE6, 0, 0x1C, 7},
};
// Highest priority first. The closing zeros are entries without an IRQ, which TranslatePirq does
// not hand out.
constexpr uint8_t kPublishedPriorities[] = {11, 10, 9, 7, 6, 0, 0};
// clang-format on

constexpr uint16_t kBoardIrqMask = 0x8C80;  // IRQs 7, 10, 11, 15
// Rows 24 and 25, the last two, are the empty ones.
constexpr size_t kEmptyRowsFrom = 24;

// The size is a 32-byte header plus 26 rows of 16 bytes: 32 + 416 = 448. The address checks show
// that the rows follow the header without a gap, so one pointer and one length describe the whole
// table.
TEST(RoutingData, HeaderAndRowsAreOne448ByteBlock) {
  Board B;
  B.Load();
  const auto* Header = reinterpret_cast<const uint8_t*>(&PirqTableHeader);
  EXPECT_EQ(static_cast<const void*>(Header), static_cast<const void*>(&PirqTable));
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&IrqRoutingTable[0]), Header + 32);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&IrqRoutingTable[IRQ_ROUTING_ROW_COUNT - 1]) + 16, Header + 448);
  EXPECT_EQ(PIRQ_TABLE_SIZE, 448u);
  // The loops in the tests below run to the driver's counts while indexing the literals here, so
  // unequal sizes would read past an array.
  EXPECT_EQ(IRQ_ROUTING_ROW_COUNT, std::size(kPublishedRows));
  EXPECT_EQ(BRIDGE_BUS_ROW_COUNT, std::size(kPublishedBridges));
  EXPECT_EQ(IRQ_PRIORITY_ENTRY_COUNT, std::size(kPublishedPriorities));
}

TEST(RoutingData, HeaderStartsAsPublished) {
  Board B;
  B.Load();
  const auto* Raw = reinterpret_cast<const uint8_t*>(&PirqTableHeader);
  EXPECT_EQ(std::memcmp(Raw, "$PIR", 4), 0);
  EXPECT_EQ(PirqTableHeader.MinorVersion, 0x00);
  EXPECT_EQ(PirqTableHeader.MajorVersion, 0x01);
  // Size and checksum are still zero after a load; the size is filled in only once the $PIR table
  // is requested, as the last test shows.
  EXPECT_EQ(Packed(PirqTableHeader.TableSize), 0);
  EXPECT_EQ(PirqTableHeader.Bus, 0x00);
  // 0xF8 is device 0x1F shifted left by 3 with function 0, that is 00:1F.0.
  EXPECT_EQ(PirqTableHeader.DevFun, 0xF8);
  EXPECT_EQ(Packed(PirqTableHeader.PciOnlyIrq), 0x0000);
  EXPECT_EQ(Packed(PirqTableHeader.CompatibleVid), 0x8086);
  EXPECT_EQ(Packed(PirqTableHeader.CompatibleDid), 0x122E);
  EXPECT_EQ(Packed(PirqTableHeader.Miniport), 0u);
  for (uint8_t Byte : PirqTableHeader.Reserved) EXPECT_EQ(Byte, 0);
  EXPECT_EQ(PirqTableHeader.Checksum, 0);
}

TEST(RoutingData, RowsStartAsPublished) {
  Board B;
  B.Load();
  for (size_t I = 0; I < IRQ_ROUTING_ROW_COUNT; ++I) {
    SCOPED_TRACE("row " + std::to_string(I));
    const EFI_LEGACY_IRQ_ROUTING_ENTRY& Row = IrqRoutingTable[I];
    const PublishedRow& Want = kPublishedRows[I];
    EXPECT_EQ(Row.Bus, Want.Bus);
    EXPECT_EQ(Row.Device, Want.Device);
    // In pin order, INTA to INTD, so the pin number picks the link: row 11 (device 29) gives 0x6B,
    // 0x63, 0x60, 0x62.
    const uint8_t Links[4] = {Want.IntA, Want.IntB, Want.IntC, Want.IntD};
    // Chosen by the row's position, not by its links, because a link of 0 also occurs in the
    // filled rows.
    uint16_t Mask = I < kEmptyRowsFrom ? kBoardIrqMask : 0;
    for (int Pin = 0; Pin < 4; ++Pin) {
      EXPECT_EQ(Row.PirqEntry[Pin].Pirq, Links[Pin]) << "pin " << Pin;
      // Unconnected pins (link 0) still carry the board's bitmap.
      EXPECT_EQ(Packed(Row.PirqEntry[Pin].IrqMask), Mask) << "pin " << Pin;
    }
    EXPECT_EQ(Row.Slot, Want.Slot);
    EXPECT_EQ(Row.Reserved, 0);
  }
  // The empty rows are zero to the last byte.
  const auto* Tail = reinterpret_cast<const uint8_t*>(&IrqRoutingTable[kEmptyRowsFrom]);
  // Two rows of 16 bytes; this length has to follow if the number of empty rows changes.
  for (size_t I = 0; I < 32; ++I) EXPECT_EQ(Tail[I], 0) << "byte " << I;
}

TEST(RoutingData, BridgesAndPrioritiesAsPublished) {
  Board B;
  B.Load();
  for (size_t I = 0; I < BRIDGE_BUS_ROW_COUNT; ++I) {
    SCOPED_TRACE("bridge row " + std::to_string(I));
    EXPECT_EQ(BridgeBusTable[I].Placeholder, kPublishedBridges[I][0]);
    EXPECT_EQ(BridgeBusTable[I].Bus, kPublishedBridges[I][1]);
    EXPECT_EQ(BridgeBusTable[I].Device, kPublishedBridges[I][2]);
    EXPECT_EQ(BridgeBusTable[I].Function, kPublishedBridges[I][3]);
    // Each placeholder stands in the rows behind its bridge: three for the
    // subtractive bridge, one for each of the others.
    int Carriers = 0;
    // Adds 1 for each matching row; 0xEE stands in rows 21 to 23. The count holds only before a
    // $PIR request, which replaces placeholders with real bus numbers.
    for (const auto& Row : IrqRoutingTable) Carriers += Row.Bus == BridgeBusTable[I].Placeholder;
    EXPECT_EQ(Carriers, BridgeBusTable[I].Placeholder == 0xEE ? 3 : 1);
  }
  for (size_t I = 0; I < IRQ_PRIORITY_ENTRY_COUNT; ++I) {
    EXPECT_EQ(IrqPriorityTable[I].Irq, kPublishedPriorities[I]) << "entry " << I;
    // Entries with IRQ 0 start free as well; it is their IRQ, not their mark, that keeps them from
    // being chosen.
    EXPECT_EQ(IrqPriorityTable[I].Used, IRQ_FREE) << "entry " << I;
  }
}

// What one driver life changes must not leak into the next load.
TEST(RoutingData, EveryMachineStartsFromTheLoadTimeData) {
  {
    // The inner scope destroys this machine before the next one is built, since both use the same
    // global tables.
    Board B;
    auto* P = B.Reference().Load();
    routingtest::AskRoutingTable(P);
    ASSERT_EQ(routingtest::Translate(P, 0, 0xE8, 0).Irq, 11);
    // Proves that the request really changed the header; otherwise the zero expected after the
    // second load would show nothing.
    ASSERT_EQ(Packed(PirqTableHeader.TableSize), 448);
  }
  Board Fresh;
  Fresh.Load();
  EXPECT_EQ(Packed(PirqTableHeader.TableSize), 0);
  EXPECT_EQ(PirqTableHeader.Checksum, 0);
  EXPECT_EQ(IrqRoutingTable[2].Bus, 0xEF);
  // On the reference board the request gave this row real bus 6, so the placeholder must have been
  // restored.
  EXPECT_EQ(IrqRoutingTable[21].Bus, 0xEE);
  EXPECT_EQ(IrqPriorityTable[0].Used, IRQ_FREE);
}

}  // namespace
