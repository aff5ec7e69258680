// The simulator's MP services, data hub, I/O APIC and legacy-memory layout,
// as the firmware components they stand for behave.
#include <gtest/gtest.h>

#include "mp_fixture.h"
#include "sim/board.h"

namespace mptest {
namespace {

// Records are numbered from 1 in the order they are added, and GetNextRecord walks them through
// Count: 0 asks for the first record, and each call leaves the count of the following one. With
// two records, Count goes 0, 2, 0.
TEST(SimDataHub, MonotonicCountsAndTheLastRecord) {
  sim::Machine M;
  sim::DataHub& Hub = sim::AttachDataHub(M);
  EXPECT_EQ(Hub.AddApicVersion(0x14), 1u);
  EXPECT_EQ(Hub.AddIdentification(0x306C3, 1), 2u);
  EFI_DATA_HUB_PROTOCOL* P = Hub.Protocol();
  UINT64 Count = 0;
  EFI_DATA_RECORD_HEADER* Record = nullptr;
  ASSERT_EQ(P->GetNextRecord(P, &Count, nullptr, &Record), EFI_SUCCESS);
  EXPECT_EQ(Record->LogMonotonicCount, 1u);
  EXPECT_EQ(Record->HeaderSize, sizeof(EFI_DATA_RECORD_HEADER));
  EXPECT_EQ(Count, 2u);
  ASSERT_EQ(P->GetNextRecord(P, &Count, nullptr, &Record), EFI_SUCCESS);
  EXPECT_EQ(Record->LogMonotonicCount, 2u);
  EXPECT_EQ(Count, 0u);  // the last record comes with a count of 0
  // The subclass header follows the record header directly, so HeaderSize is its offset in bytes.
  // The cast to a byte pointer matters: adding to Record itself would step by whole headers.
  auto* Subclass = reinterpret_cast<const EFI_SUBCLASS_TYPE1_HEADER*>(reinterpret_cast<uint8_t*>(Record) +
                                                                      Record->HeaderSize);
  EXPECT_EQ(Subclass->RecordType, sim::kCpuRecordIdentification);
  // Count has to be set again, since the 0 left by the last record would restart the walk. Only
  // counts 1 and 2 exist, so 9 finds nothing.
  Count = 9;
  EXPECT_EQ(P->GetNextRecord(P, &Count, nullptr, &Record), EFI_NOT_FOUND);
}

// Records 1 and 3 are in the error class and record 2 is not. The filter applies to the returned
// Count as well as to the record, so Count goes 0, 3, 0 and never stops at 2.
TEST(SimDataHub, FilterDriverSeesOnlyItsClass) {
  sim::Machine M;
  sim::DataHub& Hub = sim::AttachDataHub(M);
  Hub.AddApicVersion(0x14, EFI_DATA_RECORD_CLASS_ERROR);
  Hub.AddApicVersion(0x15);
  Hub.AddApicVersion(0x16, EFI_DATA_RECORD_CLASS_ERROR);
  EFI_DATA_HUB_PROTOCOL* P = Hub.Protocol();
  // A made-up handle; the same value ties the registration, the reads and the unregistration to
  // one filter.
  EFI_EVENT Event = reinterpret_cast<EFI_EVENT>(0x1234);
  ASSERT_EQ(P->RegisterFilterDriver(P, Event, 8, EFI_DATA_RECORD_CLASS_ERROR, nullptr), EFI_SUCCESS);
  UINT64 Count = 0;
  EFI_DATA_RECORD_HEADER* Record = nullptr;
  ASSERT_EQ(P->GetNextRecord(P, &Count, &Event, &Record), EFI_SUCCESS);
  EXPECT_EQ(Record->LogMonotonicCount, 1u);
  EXPECT_EQ(Count, 3u);
  ASSERT_EQ(P->GetNextRecord(P, &Count, &Event, &Record), EFI_SUCCESS);
  EXPECT_EQ(Record->LogMonotonicCount, 3u);
  EXPECT_EQ(Count, 0u);
  EXPECT_EQ(P->UnregisterFilterDriver(P, Event), EFI_SUCCESS);
}

TEST(SimMpServices, ProcessorNumbersMayBeAbsent) {
  sim::Machine M;
  // Processors 0 and 2 exist, with APIC ids 0 and 4, and 2 is the one running. Two processors
  // under a maximum of 4 leave gaps, so a caller must try numbers up to Maximum and skip
  // EFI_NOT_FOUND; stopping at Number would miss processor 2.
  sim::MpServices& Mp = sim::AttachMpServices(M, {{0, 0, true}, {2, 4, false}}, 2, 4);
  EFI_MP_SERVICES_PROTOCOL* P = Mp.Protocol();
  UINTN Number = 0, Maximum = 0, Enabled = 0;
  ASSERT_EQ(P->GetGeneralMPInfo(P, &Number, &Maximum, &Enabled, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Number, 2u);
  EXPECT_EQ(Maximum, 4u);
  EXPECT_EQ(Enabled, 1u);
  EFI_MP_PROC_CONTEXT Context;
  UINTN Length = sizeof(Context);
  EXPECT_EQ(P->GetProcessorContext(P, 1, &Length, &Context), EFI_NOT_FOUND);
  ASSERT_EQ(P->GetProcessorContext(P, 2, &Length, &Context), EFI_SUCCESS);
  EXPECT_EQ(Context.ApicID, 4u);
  EXPECT_EQ(Context.Enabled, FALSE);
  // The BSP role follows the running processor's number, not its enabled flag: processor 2 is
  // disabled here and still the BSP.
  EXPECT_EQ(Context.Designation, EfiCpuBSP);
  UINTN Me = 0;
  ASSERT_EQ(P->WhoAmI(P, &Me), EFI_SUCCESS);
  EXPECT_EQ(Me, 2u);
}

TEST(SimIoApic, RegisterSelectAndDataWindow) {
  sim::Machine M;
  std::vector<std::string> Refused;
  M.OnViolation([&](const std::string& What) { Refused.push_back(What); });
  sim::AttachIoApic(M, 0x00170020, 2);
  // A write to 0xFEC00000 selects the register that 0xFEC00010 then shows: index 1 gives the
  // version, index 0 the id.
  M.MmioWrite32(0xFEC00000, 1);
  EXPECT_EQ(M.MmioRead32(0xFEC00010), 0x00170020u);
  M.MmioWrite32(0xFEC00000, 0);
  EXPECT_EQ(M.MmioRead32(0xFEC00010), 0x02000000u);  // the id in bits 27-24
  // Checked before the bad accesses below, so that the two refusals counted at the end can come
  // only from them.
  EXPECT_TRUE(Refused.empty());
  // The chip takes dword accesses only: a byte read is refused, reads 0.
  M.MmioWrite32(0xFEC00000, 1);
  EXPECT_EQ(M.MmioRead8(0xFEC00010), 0);
  // An aligned dword at an offset that is neither select nor data is refused too, but reads as all
  // ones rather than 0.
  EXPECT_EQ(M.MmioRead32(0xFEC00014), 0xFFFFFFFFu);
  EXPECT_EQ(Refused.size(), 2u);
}

struct BoardErrorCase {
  const char* Name;
  const char* Sections;
  const char* Field;
};

class SimMpBoardErrors : public ::testing::TestWithParam<BoardErrorCase> {};

// Sections is spliced in after the name, so it must hold bare JSON members without outer braces or
// a trailing comma. Only a BoardError is caught; another exception type leaves the body and fails
// the test.
TEST_P(SimMpBoardErrors, NameTheField) {
  const BoardErrorCase& C = GetParam();
  sim::Machine M;
  std::string Text = std::string("{\"name\": \"t\", ") + C.Sections + "}";
  try {
    sim::LoadBoard(M, Text, {"t.json", ""});
    FAIL() << "accepted";
  } catch (const sim::BoardError& E) {
    EXPECT_EQ(E.Field, C.Field) << E.what();
  }
}

// The addresses sit just outside a rule: 0xF0008 is not a multiple of 16, and EBDA segment 0x9FC0
// starts at 0x9FC00, so its first KiB ends right before 0xA0000. A duplicate processor is reported
// at the second entry, hence list[1].
INSTANTIATE_TEST_SUITE_P(
    Cases, SimMpBoardErrors,
    ::testing::Values(
        BoardErrorCase{"FloatingPointerOutsideTheFSegment",
                       "\"mp_floating_pointer\": {\"area\": \"f_segment\", \"address\": \"0xE0000\"}",
                       "mp_floating_pointer.address"},
        BoardErrorCase{"FloatingPointerOffBoundary",
                       "\"mp_floating_pointer\": {\"area\": \"f_segment\", \"address\": \"0xF0008\"}",
                       "mp_floating_pointer.address"},
        BoardErrorCase{"FloatingPointerInAnEbdaNotNamed", "\"mp_floating_pointer\": {\"area\": \"ebda\"}",
                       "mp_floating_pointer.area"},
        BoardErrorCase{"FloatingPointerBeyondTheEbdaKiB",
                       "\"ebda\": {\"segment\": \"0x9FC0\"}, \"mp_floating_pointer\": {\"area\": \"ebda\", "
                       "\"address\": \"0xA0000\"}",
                       "mp_floating_pointer.address"},
        BoardErrorCase{"ProcessorListedTwice",
                       "\"processors\": {\"list\": [{\"number\": 0, \"apic_id\": 0}, {\"number\": 0, \"apic_id\": 1}]}",
                       "processors.list[1].number"},
        BoardErrorCase{"RecordOfUnknownKind", "\"data_hub\": [{\"type\": \"cache\"}]", "data_hub[0].type"},
        BoardErrorCase{"IoApicWithoutVersion", "\"io_apic\": {}", "io_apic.version"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(SimMpBoard, ReferenceBoardLayout) {
  sim::Machine M;
  sim::LoadBuiltinBoard(M, sim::kReferenceBoard);
  // The BIOS data area keeps the EBDA segment as a little-endian word at 0x40E, so the high byte
  // comes from 0x40F.
  EXPECT_EQ(M.Legacy()[0x40E] | (M.Legacy()[0x40F] << 8), 0x9FC0);
  auto Found = csmplat::FindMpFloatingPointers(M.Legacy(), sim::Machine::kLegacySize);
  EXPECT_EQ(Found, std::vector<uint32_t>{kFSegmentPointer});
  // Just the 16 bytes of the floating pointer are writable; the bytes on either side pin both ends
  // of that window.
  EXPECT_TRUE(M.LegacyWritable(kFSegmentPointer, 16));
  EXPECT_FALSE(M.LegacyWritable(kFSegmentPointer + 16, 1));
  EXPECT_FALSE(M.LegacyWritable(kFSegmentPointer - 1, 1));
  // ASSERT stops the test here on null, because the next line dereferences the result.
  ASSERT_NE(M.Find<sim::MpServices>(), nullptr);
  EXPECT_EQ(M.Find<sim::MpServices>()->Maximum(), 4u);
  EXPECT_EQ(M.Find<sim::DataHub>()->Size(), 4u);
}

}  // namespace
}  // namespace mptest
