// Processor entries: which processors get one, the bootstrap flag, and
// which data-hub records supply version, signature and features.
#include <gtest/gtest.h>

#include <functional>

#include "mp_fixture.h"
#include "uefi/data_hub.h"

namespace mptest {
namespace {

constexpr EFI_GUID kOtherProducer = {0x11111111, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB}};

struct Processors {
  EFI_STATUS Status;
  std::vector<MP_PROCESSOR_ENTRY> Entries;
  UINTN Count;
};

Processors RunWriter(UINTN Budget = 0x1000) {
  Work W(Budget);
  Processors P;
  P.Status = AddProcessorEntries(&W.Cursor, &W.Count, &W.Budget);
  P.Count = W.Count;
  EXPECT_EQ(W.Written(), W.Count * sizeof(MP_PROCESSOR_ENTRY));
  EXPECT_EQ(W.Budget, Budget - W.Written());
  for (UINTN I = 0; I < W.Count; ++I) {
    MP_PROCESSOR_ENTRY E;
    std::memcpy(&E, W.Bytes.data() + I * sizeof(E), sizeof(E));
    P.Entries.push_back(E);
  }
  return P;
}

TEST(MpProcessors, OneEntryPerProcessorWithFlagsFromTheContext) {
  Board B;
  sim::AttachMpServices(B.M, {{0, 0x10, true}, {1, 0x11, false}, {3, 0xFE, true}}, 1, 5);
  sim::AttachDataHub(B.M);
  B.Load();
  Processors P = RunWriter();
  ASSERT_EQ(P.Status, EFI_SUCCESS);
  ASSERT_EQ(P.Entries.size(), 3u);  // numbers 2 and 4 have no processor
  EXPECT_EQ(P.Entries[0].LocalApicId, 0x10);
  EXPECT_EQ(P.Entries[0].CpuFlags, MP_CPU_FLAG_ENABLED);
  EXPECT_EQ(P.Entries[1].LocalApicId, 0x11);
  EXPECT_EQ(P.Entries[1].CpuFlags, MP_CPU_FLAG_BSP);  // disabled, but the one running
  EXPECT_EQ(P.Entries[2].LocalApicId, 0xFE);          // the highest id an entry can name
  EXPECT_EQ(P.Entries[2].CpuFlags, MP_CPU_FLAG_ENABLED);
  for (auto& E : P.Entries) EXPECT_EQ(E.EntryType, MP_ENTRY_PROCESSOR);
}

TEST(MpProcessors, FailedWhoAmIMakesNumberZeroTheBootstrapProcessor) {
  Board B;
  sim::AttachMpServices(B.M, {{0, 0, true}, {1, 1, true}}, 1);
  sim::AttachDataHub(B.M);
  B.Load();
  B.M.FailNext("MpServices.WhoAmI", EFI_DEVICE_ERROR);
  Processors P = RunWriter();
  ASSERT_EQ(P.Entries.size(), 2u);
  EXPECT_EQ(P.Entries[0].CpuFlags, MP_CPU_FLAG_ENABLED | MP_CPU_FLAG_BSP);
  EXPECT_EQ(P.Entries[1].CpuFlags, MP_CPU_FLAG_ENABLED);
}

TEST(MpProcessors, BudgetIsTestedForEveryNumberBeforeItsContext) {
  Board B;
  sim::AttachMpServices(B.M, {{0, 0, true}, {1, 1, true}}, 0, 4);
  sim::AttachDataHub(B.M);
  B.Load();
  Processors P = RunWriter(40);
  EXPECT_EQ(P.Status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(P.Entries.size(), 2u);
  EXPECT_EQ(B.M.CountCalls("MpServices.GetProcessorContext"), 2u);
}

// No entry flagged bootstrap is a failed build: no processors at all, or a
// WhoAmI number at or beyond the count of processor numbers.
TEST(MpProcessors, NoBootstrapEntryFailsTheWriter) {
  // clang-format off
  const struct { const char* Name; std::vector<sim::SimProcessor> List; uint32_t Bootstrap; uint32_t Maximum; size_t Entries; } Cases[] = {
      {"no processor numbers", {}, 0, 0, 0},
      {"bootstrap at the count", {{0, 0, true}, {1, 1, true}}, 2, 2, 2},
      {"bootstrap beyond the count", {{0, 0, true}, {1, 1, true}}, 7, 2, 2},
  };
  // clang-format on
  for (auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    Board B;
    sim::AttachMpServices(B.M, C.List, C.Bootstrap, C.Maximum);
    sim::AttachDataHub(B.M);
    B.Load();
    Processors P = RunWriter();
    EXPECT_EQ(P.Status, EFI_NOT_FOUND);
    EXPECT_EQ(P.Entries.size(), C.Entries);
    for (auto& E : P.Entries) EXPECT_EQ(E.CpuFlags & MP_CPU_FLAG_BSP, 0);
  }
}

// A local APIC id of 0xFF or more cannot be named: 0xFF means every local
// APIC, and a low byte would name another processor (0x100 is 0's). Such a
// processor is left out, using no budget; when it is the bootstrap
// processor, the machine cannot be described and the writer fails with
// EFI_UNSUPPORTED.
TEST(MpProcessors, LocalApicIdsThatDoNotFitBelow0xFFAreLeftOut) {
  // clang-format off
  const struct { const char* Name; std::vector<uint32_t> Ids; uint32_t Bootstrap; EFI_STATUS Status; std::vector<uint8_t> Written; } Cases[] = {
      {"ids above a byte",           {0, 1, 0x100, 0x101}, 0, EFI_SUCCESS,     {0, 1}},
      {"the all-processors id",      {0, 0xFF, 2},         0, EFI_SUCCESS,     {0, 2}},
      {"bootstrap above a byte",     {0, 0x100},           1, EFI_UNSUPPORTED, {0}},
      {"bootstrap at 0xFF",          {0xFF, 1},            0, EFI_UNSUPPORTED, {}},
  };
  // clang-format on
  for (auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    Board B;
    std::vector<sim::SimProcessor> List;
    for (uint32_t N = 0; N < C.Ids.size(); ++N) List.push_back({N, C.Ids[N], true});
    sim::AttachMpServices(B.M, List, C.Bootstrap);
    sim::AttachDataHub(B.M);
    B.Load();
    Processors P = RunWriter();  // which checks that only entries written spent budget
    EXPECT_EQ(P.Status, C.Status);
    std::vector<uint8_t> Ids;
    for (auto& E : P.Entries) Ids.push_back(E.LocalApicId);
    EXPECT_EQ(Ids, C.Written);
  }
}

struct MissingServiceCase {
  const char* Name;
  bool MpServices;
  bool DataHub;
  const char* Fail;  // a member made to fail, or null
  EFI_STATUS Expected;
};

class MpProcessorServices : public ::testing::TestWithParam<MissingServiceCase> {};

TEST_P(MpProcessorServices, FirmwareStatusEndsTheWriter) {
  const MissingServiceCase& C = GetParam();
  Board B;
  if (C.MpServices) sim::AttachMpServices(B.M, {{0, 0, true}});
  if (C.DataHub) sim::AttachDataHub(B.M);
  B.Load();
  if (C.Fail != nullptr) B.M.FailNext(C.Fail, EFI_DEVICE_ERROR);
  Processors P = RunWriter();
  EXPECT_EQ(P.Status, C.Expected);
  EXPECT_TRUE(P.Entries.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MpProcessorServices,
    ::testing::Values(MissingServiceCase{"NoMpServices", false, true, nullptr, EFI_NOT_FOUND},
                      MissingServiceCase{"NoDataHub", true, false, nullptr, EFI_NOT_FOUND},
                      MissingServiceCase{"GeneralInfoFails", true, true, "MpServices.GetGeneralMPInfo",
                                         EFI_DEVICE_ERROR}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(MpProcessors, ContextThatCannotBeFetchedUsesNoBudget) {
  Board B;
  sim::AttachMpServices(B.M, {{0, 0, true}, {1, 1, true}}, /*Bootstrap=*/1);
  sim::AttachDataHub(B.M);
  B.Load();
  B.M.FailNext("MpServices.GetProcessorContext", EFI_DEVICE_ERROR);
  Processors P = RunWriter(20);
  EXPECT_EQ(P.Status, EFI_SUCCESS);
  ASSERT_EQ(P.Entries.size(), 1u);
  EXPECT_EQ(P.Entries[0].LocalApicId, 1);
}

// Which records the hub holds, in logging order, and what every entry
// then carries.
struct HubCase {
  const char* Name;
  std::function<void(sim::DataHub&)> Fill;
  uint8_t Version;
  uint32_t Signature;
  uint32_t Features;
};

class MpProcessorRecords : public ::testing::TestWithParam<HubCase> {};

TEST_P(MpProcessorRecords, FirstQualifyingRecordsOfEachTypeWin) {
  const HubCase& C = GetParam();
  Board B;
  sim::AttachMpServices(B.M, {{0, 0, true}, {1, 1, true}});
  C.Fill(sim::AttachDataHub(B.M));
  B.Load();
  Processors P = RunWriter();
  ASSERT_EQ(P.Status, EFI_SUCCESS);
  ASSERT_EQ(P.Entries.size(), 2u);
  for (auto& E : P.Entries) {
    EXPECT_EQ(E.LocalApicVersion, C.Version);
    EXPECT_EQ(E.CpuSignature, C.Signature);
    EXPECT_EQ(E.FeatureFlags, C.Features);
  }
}

sim::DataHubRecord Unrelated() {
  sim::DataHubRecord R;
  R.RecordType = 1;
  R.Data = {0, 0, 0, 0};
  return R;
}

INSTANTIATE_TEST_SUITE_P(
    Hubs, MpProcessorRecords,
    ::testing::Values(
        HubCase{"VersionThenIdentificationThenLast",
                [](sim::DataHub& H) {
                  H.AddApicVersion(0x14);
                  H.AddIdentification(0x306C3, 0xBFEBFBFF);
                  H.Add(Unrelated());
                },
                0x14, 0x306C3, 0xBFEBFBFF},
        // The hub hands its last record back with a next count of 0; it is not read.
        HubCase{"IdentificationOnlyAsTheLastRecord",
                [](sim::DataHub& H) {
                  H.AddApicVersion(0x14);
                  H.AddIdentification(0x306C3, 0xBFEBFBFF);
                },
                0x14, 0, 0},
        HubCase{"TwoVersionsTheFirstWins",
                [](sim::DataHub& H) {
                  H.AddApicVersion(0x14);
                  H.AddApicVersion(0x15);
                  H.AddIdentification(0x306C3, 0xBFEBFBFF);
                  H.Add(Unrelated());
                },
                0x14, 0x306C3, 0xBFEBFBFF},
        HubCase{"OnlyTheLowByteOfTheVersion",
                [](sim::DataHub& H) {
                  H.AddApicVersion(0x12345614);
                  H.Add(Unrelated());
                },
                0x14, 0, 0},
        HubCase{"OtherClassesAndProducersAreSkipped",
                [](sim::DataHub& H) {
                  H.AddApicVersion(0x11, EFI_DATA_RECORD_CLASS_ERROR);
                  H.AddIdentification(0x11111, 0x1111, EFI_DATA_RECORD_CLASS_DATA, kOtherProducer);
                  H.AddIdentification(0x206A7, 0x178BFBFF);
                  H.AddApicVersion(0x15);
                  H.Add(Unrelated());
                },
                0x15, 0x206A7, 0x178BFBFF},
        // LogData takes raw data without a subclass header: 8 bytes hold no
        // record type, and the record is passed over.
        HubCase{"RecordShorterThanItsSubclassHeader",
                [](sim::DataHub& H) {
                  EFI_GUID RecordGuid{};
                  EFI_GUID Producer = sim::kCpuDataProducerGuid;
                  uint8_t Raw[8] = {0x14, 0, 0, 0, 12, 0, 0, 0};
                  H.Protocol()->LogData(H.Protocol(), &RecordGuid, &Producer, EFI_DATA_RECORD_CLASS_DATA, Raw,
                                        sizeof Raw);
                  H.AddApicVersion(0x15);
                  H.Add(Unrelated());
                },
                0x15, 0, 0},
        HubCase{"EmptyHub", [](sim::DataHub&) {}, 0, 0, 0},
        HubCase{"NoQualifyingRecords",
                [](sim::DataHub& H) {
                  H.Add(Unrelated());
                  H.Add(Unrelated());
                },
                0, 0, 0}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// A board whose hub holds records shorter than the fields they would give,
// ahead of whole ones: each short record is passed over as if absent, so the
// whole records that follow supply every field.
TEST(MpProcessors, RecordsTooShortForTheirFieldsAreSkipped) {
  Board B;
  sim::LoadBoard(B.M, R"({"name": "short records",
    "processors": {"bootstrap": 0, "list": [{"number": 0, "apic_id": 0, "enabled": true}]},
    "data_hub": [
      {"record_type": 6, "data": "01020304"},
      {"record_type": 12, "data": "11"},
      {"record_type": 6, "data": "0102030405060708090A0B0C0D0E0F"},
      {"type": "apic_version", "version": "0x15"},
      {"type": "identification", "signature": "0x306C3", "features": "0xBFEBFBFF"},
      {"record_type": 1, "data": "00000000"}]})",
                 sim::BoardContext{"short_records.json", ""});
  B.Load();
  Processors P = RunWriter();
  ASSERT_EQ(P.Status, EFI_SUCCESS);
  ASSERT_EQ(P.Entries.size(), 1u);
  EXPECT_EQ(P.Entries[0].LocalApicVersion, 0x15);
  EXPECT_EQ(P.Entries[0].CpuSignature, 0x306C3u);
  EXPECT_EQ(P.Entries[0].FeatureFlags, 0xBFEBFBFFu);
}

TEST(MpProcessors, HubIsReadOncePerBuildAndStopsWhenBothAreFound) {
  Board B;
  sim::AttachMpServices(B.M, {{0, 0, true}, {1, 1, true}});
  sim::DataHub& Hub = sim::AttachDataHub(B.M);
  Hub.AddApicVersion(0x14);
  Hub.AddIdentification(0x306C3, 0xBFEBFBFF);
  for (int I = 0; I < 5; ++I) Hub.Add(Unrelated());
  B.Load();
  Processors P = RunWriter();
  // Two records read for both processors, nothing after both are found.
  EXPECT_EQ(B.M.CountCalls("DataHub.GetNextRecord"), 2u);
  ASSERT_EQ(P.Entries.size(), 2u);
  for (auto& E : P.Entries) {
    EXPECT_EQ(E.LocalApicVersion, 0x14);
    EXPECT_EQ(E.CpuSignature, 0x306C3u);
    EXPECT_EQ(E.FeatureFlags, 0xBFEBFBFFu);
  }
}

// A hub that keeps handing out the count it was given: the scan must end.
struct StuckHub {
  EFI_DATA_HUB_PROTOCOL Protocol;
  EFI_DATA_RECORD_HEADER Record;
  int Calls = 0;
};
StuckHub* TheStuckHub = nullptr;

EFI_STATUS EFIAPI StuckGetNextRecord(EFI_DATA_HUB_PROTOCOL*, UINT64* Count, EFI_EVENT*, EFI_DATA_RECORD_HEADER** Out) {
  ++TheStuckHub->Calls;
  if (TheStuckHub->Calls > 100) return EFI_NOT_FOUND;  // the test's own stop
  *Count = 5;
  *Out = &TheStuckHub->Record;
  return EFI_SUCCESS;
}

TEST(MpProcessors, HubWhoseCountDoesNotAdvanceEndsTheScan) {
  Board B;
  sim::AttachMpServices(B.M, {{0, 0, true}});
  StuckHub Hub{};
  TheStuckHub = &Hub;
  Hub.Record.HeaderSize = sizeof(EFI_DATA_RECORD_HEADER);
  Hub.Record.DataRecordClass = EFI_DATA_RECORD_CLASS_ERROR;
  Hub.Protocol.GetNextRecord = StuckGetNextRecord;
  B.M.AddProtocol(nullptr, EFI_DATA_HUB_PROTOCOL_GUID, &Hub.Protocol);
  B.Load();
  Processors P = RunWriter();
  EXPECT_EQ(P.Status, EFI_SUCCESS);
  EXPECT_EQ(P.Entries.size(), 1u);
  EXPECT_LE(Hub.Calls, 2);
  TheStuckHub = nullptr;
}

}  // namespace
}  // namespace mptest
