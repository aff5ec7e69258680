// Bus entries and the MP bus ids they give: a PCI bus's id is its number,
// the ISA bus takes one above the highest PCI bus, or the lowest free id.
#include <gtest/gtest.h>

#include <algorithm>

#include "mp_fixture.h"

namespace mptest {
namespace {

// The bus entries a writer left in W, as (id, type) pairs.
using BusEntries = std::vector<std::pair<int, std::string>>;

BusEntries EntriesOf(const Work& W) {
  BusEntries Out;
  for (size_t I = 0; I < W.Count; ++I) {
    const uint8_t* E = W.Bytes.data() + I * 8;
    EXPECT_EQ(E[0], MP_ENTRY_BUS);
    Out.emplace_back(E[1], std::string(reinterpret_cast<const char*>(E + 2), 6));
  }
  return Out;
}

void AddIsaBridges(Board& B, int Count) {
  for (int I = 0; I < Count; ++I) B.M.AddPciFunction(0, static_cast<uint8_t>(0x1F - I), 0, 0x8086, 0x8C4E, 0x06, 0x01);
}

struct BusIdCase {
  const char* Name;
  std::vector<int> Buses;  // bus of each function, in handle order
  int IsaBridges;
  BusEntries Expected;
  int IsaBusId;
};

class MpBusIds : public ::testing::TestWithParam<BusIdCase> {};

TEST_P(MpBusIds, PciBusIdIsTheBusNumberAndIsaTakesAFreeOne) {
  const BusIdCase& C = GetParam();
  Board B;
  uint8_t Device = 0;
  for (int Bus : C.Buses) B.M.AddPciFunction(static_cast<uint8_t>(Bus), Device++, 0, 0x8086, 0x1234, 0x02, 0x00);
  AddIsaBridges(B, C.IsaBridges);
  B.Load();
  Work W(0x400);
  ASSERT_EQ(AddBusEntries(&W.Cursor, &W.Count, &W.Budget), EFI_SUCCESS);
  ASSERT_EQ(W.Written(), W.Count * 8);
  EXPECT_EQ(EntriesOf(W), C.Expected);
  EXPECT_EQ(IsaBusId, C.IsaBusId);
  // Exactly the buses written are declared PCI for the interrupt writers.
  for (int Bus = 0; Bus < 256; ++Bus) {
    bool Pci = std::count(C.Expected.begin(), C.Expected.end(), std::make_pair(Bus, std::string("PCI   "))) != 0;
    EXPECT_EQ(PciBusDeclared(static_cast<UINT8>(Bus)), Pci) << "bus " << Bus;
  }
}

const std::string P = "PCI   ", I = "ISA   ";

// Without an ISA bridge one ISA bus all the same, for the ISA interrupt
// entries to name. Entries are in ascending id order.
INSTANTIATE_TEST_SUITE_P(
    Cases, MpBusIds,
    ::testing::Values(BusIdCase{"GapsKeepTheirNumbers", {2, 0, 2, 5, 1}, 0, {{0, P}, {1, P}, {2, P}, {5, P}, {6, I}}, 6},
                      BusIdCase{"Buses03", {0, 3}, 0, {{0, P}, {3, P}, {4, I}}, 4},
                      BusIdCase{"BusZeroLast", {4, 3, 0}, 0, {{0, P}, {3, P}, {4, P}, {5, I}}, 5},
                      BusIdCase{"ManyDevicesOneBus", {0, 0, 0}, 0, {{0, P}, {1, I}}, 1},
                      BusIdCase{"TwoIsaBridges", {0, 1}, 2, {{0, P}, {1, P}, {2, I}, {3, I}}, 2},
                      // A device on bus 255: the ISA bus takes the lowest id no PCI bus has.
                      BusIdCase{"DeviceOnBus255", {0, 1, 255}, 1, {{0, P}, {1, P}, {2, I}, {255, P}}, 2},
                      BusIdCase{"SecondIsaBusWrapsToTheLowestFreeId", {0, 254}, 2, {{0, P}, {1, I}, {254, P}, {255, I}}, 255}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Bus 0, the root bus, is declared even when no device answers there: the
// address space entries name it, and a consumer that counts PCI buses from
// the first bus entry's id must find bus 0 there.
TEST(MpBuses, TheRootBusIsDeclaredWithoutADeviceOnIt) {
  Board B;
  sim::AttachMpServices(B.M, {{0, 0, true}});
  sim::AttachDataHub(B.M);
  sim::AttachIoApic(B.M);
  B.M.AddPciFunction(3, 0, 0, 0x8086, 0x1234, 0x02, 0x00);
  B.Load();
  Built T = Build();  // every bus an entry names is declared
  ASSERT_EQ(T.Status, EFI_SUCCESS);
  std::vector<std::pair<int, std::string>> Buses;
  for (auto& Bus : T.Table.Buses) Buses.emplace_back(Bus.Id, Bus.Type);
  EXPECT_EQ(Buses, (BusEntries{{0, P}, {3, P}, {4, I}}));
}

TEST(MpBuses, NoPciHandlesIsUnsupportedAndKeepsTheIds) {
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
  EXPECT_TRUE(PciBusDeclared(3));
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
  EXPECT_EQ(EntriesOf(W), (BusEntries{{0, P}, {2, P}, {3, I}}));
  EXPECT_EQ(IsaBusId, 3);
  EXPECT_EQ(B.M.LiveBlocks().size(), 0u);
}

// MP bus ids are one byte: with every number a PCI bus the ISA bus has no
// id left, and the writer refuses rather than let the ids collide.
struct BusLimitCase {
  const char* Name;
  int PciBuses;  // buses 0 .. PciBuses - 1, and 255 when Top
  bool Top;
  int IsaBridges;
  EFI_STATUS Expected;
  int IsaBusId;
};

class MpBusLimit : public ::testing::TestWithParam<BusLimitCase> {};

TEST_P(MpBusLimit, MpBusIdsFitInAByte) {
  const BusLimitCase& C = GetParam();
  Board B;
  for (int Bus = 0; Bus < C.PciBuses; ++Bus) B.M.AddPciFunction(static_cast<uint8_t>(Bus), 0, 0, 0x8086, 0x1234, 0x02, 0x00);
  if (C.Top) B.M.AddPciFunction(255, 0, 0, 0x8086, 0x1234, 0x02, 0x00);
  AddIsaBridges(B, C.IsaBridges);
  B.Load();
  Work W(0x1000);
  EXPECT_EQ(AddBusEntries(&W.Cursor, &W.Count, &W.Budget), C.Expected);
  EXPECT_EQ(B.M.LiveBlocks().size(), 0u);
  EXPECT_EQ(IsaBusId, C.IsaBusId);
  if (C.Expected == EFI_SUCCESS) {
    EXPECT_EQ(W.Count, static_cast<UINTN>(C.PciBuses + C.Top + C.IsaBridges));
  } else {
    EXPECT_EQ(W.Written(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MpBusLimit,
                         ::testing::Values(BusLimitCase{"AllBusNumbers", 255, true, 1, EFI_OUT_OF_RESOURCES, MP_PLACEHOLDER},
                                           BusLimitCase{"IsaTakesTheLastId", 255, false, 1, EFI_SUCCESS, 255},
                                           BusLimitCase{"IsaTakesTheOneGap", 254, true, 1, EFI_SUCCESS, 254},
                                           BusLimitCase{"NoIdForASecondIsaBus", 255, false, 2, EFI_OUT_OF_RESOURCES,
                                                        MP_PLACEHOLDER}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A budget that runs out among the bus entries fails the pass; the ISA bus
// id stays unknown, so no later writer takes it.
TEST(MpBuses, BudgetRunningOutLeavesIsaBusIdOpen) {
  Board B;
  for (uint8_t Bus : {0, 1, 2}) B.M.AddPciFunction(Bus, 0, 0, 0x8086, 0x1234, 0x02, 0x00);
  AddIsaBridges(B, 1);
  B.Load();
  for (UINTN Budget : {23u, 31u}) {
    Work Short(Budget);
    EXPECT_EQ(AddBusEntries(&Short.Cursor, &Short.Count, &Short.Budget), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(Short.Count, Budget / 8);
    EXPECT_TRUE(Short.GuardIntact(Budget));
    EXPECT_EQ(IsaBusId, MP_PLACEHOLDER);
  }
}

}  // namespace
}  // namespace mptest
