// Bus entries and the PCI bus list that maps MP bus ids to bus numbers.
#include <gtest/gtest.h>

#include <algorithm>

#include "mp_fixture.h"

namespace mptest {
namespace {

struct BusOrderCase {
  const char* Name;
  std::vector<uint8_t> Buses;  // bus of each function, in handle order
  int IsaBridges;
  std::vector<uint8_t> List;
};

class MpBusOrder : public ::testing::TestWithParam<BusOrderCase> {};

TEST_P(MpBusOrder, BusZeroTakesIdZeroAndTheOthersKeepTheirOrder) {
  const BusOrderCase& C = GetParam();
  Board B;
  uint8_t Device = 0;
  for (uint8_t Bus : C.Buses) B.M.AddPciFunction(Bus, Device++, 0, 0x8086, 0x1234, 0x02, 0x00);
  for (int I = 0; I < C.IsaBridges; ++I) B.M.AddPciFunction(0, static_cast<uint8_t>(0x1F - I), 0, 0x8086, 0x8C4E, 0x06, 0x01);
  B.Load();
  Work W(0x400);
  ASSERT_EQ(AddBusEntries(&W.Cursor, &W.Count, &W.Budget), EFI_SUCCESS);
  ASSERT_EQ(PciBusCount, C.List.size());
  EXPECT_EQ(std::vector<uint8_t>(PciBusList, PciBusList + PciBusCount), C.List);
  for (size_t I = PciBusCount; I < MP_PCI_BUS_LIST_SIZE; ++I) EXPECT_EQ(PciBusList[I], 0);
  EXPECT_EQ(IsaBusId, PciBusCount);

  // The entries: ids 0.. for PCI, then the ISA buses; without an ISA bridge
  // one ISA bus all the same, for the ISA interrupt entries to name.
  ASSERT_EQ(W.Count, C.List.size() + std::max(C.IsaBridges, 1));
  ASSERT_EQ(W.Written(), W.Count * 8);
  for (size_t I = 0; I < W.Count; ++I) {
    const uint8_t* E = W.Bytes.data() + I * 8;
    EXPECT_EQ(E[0], MP_ENTRY_BUS);
    EXPECT_EQ(E[1], I);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(E + 2), 6), I < C.List.size() ? "PCI   " : "ISA   ");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MpBusOrder,
                         ::testing::Values(BusOrderCase{"Buses20251", {2, 0, 2, 5, 1}, 0, {0, 2, 5, 1}},
                                           BusOrderCase{"Buses03", {0, 3}, 0, {0, 3}},
                                           BusOrderCase{"BusZeroLast", {4, 3, 0}, 0, {0, 3, 4}},
                                           BusOrderCase{"ManyDevicesOneBus", {0, 0, 0}, 0, {0}},
                                           BusOrderCase{"OneIsaBridge", {0, 1}, 1, {0, 1}},
                                           BusOrderCase{"TwoIsaBridges", {0, 1}, 2, {0, 1}}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(MpBuses, NoPciHandlesIsUnsupportedAndKeepsTheList) {
  Board B;
  B.M.AddPciFunction(3, 0, 0, 0x8086, 0x1234, 0x02, 0x00);
  B.Load();
  Work W(0x100);
  ASSERT_EQ(AddBusEntries(&W.Cursor, &W.Count, &W.Budget), EFI_SUCCESS);
  B.M.FailNext("LocateHandleBuffer");
  Work Again(0x100);
  EXPECT_EQ(AddBusEntries(&Again.Cursor, &Again.Count, &Again.Budget), EFI_UNSUPPORTED);
  EXPECT_EQ(Again.Written(), 0u);
  EXPECT_EQ(IsaBusId, MP_PLACEHOLDER);
  EXPECT_EQ(PciBusCount, 1);
  EXPECT_EQ(PciBusList[0], 3);
}

// A function whose location cannot be read may be alone on its bus (bus 2
// here): the build fails with the firmware's status rather than leave the
// bus out of a table reported as complete. A class that cannot be read only
// leaves the bridge uncounted; its bus counts.
TEST(MpBuses, AFunctionWithoutLocationFailsTheBuildOneWithoutClassStillCounts) {
  for (const char* Service : {"HandleProtocol", "PciIo.GetLocation"}) {
    Board B;
    B.M.AddPciFunction(2, 0, 0, 0x8086, 0x1234, 0x02, 0x00);
    B.M.AddPciFunction(0, 0x1F, 0, 0x8086, 0x8C4E, 0x06, 0x01);
    B.Load();
    B.M.FailNext(Service, EFI_DEVICE_ERROR);
    Work W(0x100);
    EXPECT_EQ(AddBusEntries(&W.Cursor, &W.Count, &W.Budget), EFI_DEVICE_ERROR) << Service;
    EXPECT_EQ(W.Written(), 0u);
    EXPECT_EQ(B.M.LiveBlocks().size(), 0u);  // the handle buffer went back
  }
  Board B;
  B.M.AddPciFunction(2, 0, 0, 0x8086, 0x1234, 0x02, 0x00);
  B.M.AddPciFunction(0, 0x1F, 0, 0x8086, 0x8C4E, 0x06, 0x01);
  B.Load();
  B.M.FailNth("PciIo.Pci.Read", 2);  // the ISA bridge's class
  Work W(0x100);
  ASSERT_EQ(AddBusEntries(&W.Cursor, &W.Count, &W.Budget), EFI_SUCCESS);
  EXPECT_EQ(PciBusCount, 2);
  EXPECT_EQ(PciBusList[0], 0);
  EXPECT_EQ(PciBusList[1], 2);
  EXPECT_EQ(W.Count, 3u);
  EXPECT_EQ(IsaBusId, 2);
  EXPECT_EQ(B.M.LiveBlocks().size(), 0u);
}

// A 256th distinct bus has no MP bus id left: the writer refuses rather
// than let the ids wrap. 255 PCI buses still leave id 0xFF for one ISA bus.
struct BusLimitCase {
  const char* Name;
  int PciBuses;
  int IsaBridges;
  EFI_STATUS Expected;
};

class MpBusLimit : public ::testing::TestWithParam<BusLimitCase> {};

TEST_P(MpBusLimit, MpBusIdsFitInAByte) {
  const BusLimitCase& C = GetParam();
  Board B;
  for (int Bus = 0; Bus < C.PciBuses; ++Bus) B.M.AddPciFunction(static_cast<uint8_t>(Bus), 0, 0, 0x8086, 0x1234, 0x02, 0x00);
  for (int I = 0; I < C.IsaBridges; ++I) B.M.AddPciFunction(0, static_cast<uint8_t>(0x1F - I), 0, 0x8086, 0x8C4E, 0x06, 0x01);
  B.Load();
  Work W(0x1000);
  EXPECT_EQ(AddBusEntries(&W.Cursor, &W.Count, &W.Budget), C.Expected);
  EXPECT_EQ(B.M.LiveBlocks().size(), 0u);
  if (C.Expected == EFI_SUCCESS) {
    EXPECT_EQ(W.Count, static_cast<UINTN>(C.PciBuses + C.IsaBridges));
    EXPECT_EQ(W.Bytes[(W.Count - 1) * 8 + 1], W.Count - 1);  // the last id is 0xFF at most
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MpBusLimit,
                         ::testing::Values(BusLimitCase{"AllBusNumbers", 256, 0, EFI_OUT_OF_RESOURCES},
                                           BusLimitCase{"FullWithOneIsaBus", 255, 1, EFI_SUCCESS},
                                           BusLimitCase{"NoIdForASecondIsaBus", 255, 2, EFI_OUT_OF_RESOURCES}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(MpBuses, BudgetRunningOutAmongThePciEntriesLeavesIsaBusIdOpen) {
  Board B;
  for (uint8_t Bus : {0, 1, 2}) B.M.AddPciFunction(Bus, 0, 0, 0x8086, 0x1234, 0x02, 0x00);
  B.M.AddPciFunction(0, 0x1F, 0, 0x8086, 0x8C4E, 0x06, 0x01);
  B.Load();
  Work Short(23);
  EXPECT_EQ(AddBusEntries(&Short.Cursor, &Short.Count, &Short.Budget), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Short.Count, 2u);
  EXPECT_EQ(IsaBusId, MP_PLACEHOLDER);
  // Among the ISA entries the id is already known.
  Work Isa(31);
  EXPECT_EQ(AddBusEntries(&Isa.Cursor, &Isa.Count, &Isa.Budget), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Isa.Count, 3u);
  EXPECT_EQ(IsaBusId, 3);
}

}  // namespace
}  // namespace mptest
