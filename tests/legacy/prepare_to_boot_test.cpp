// PrepareToBoot: A20 flags, the BBS numbering passes and the "System" byte.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "legacy/legacy_bios_contract.h"
#include "tests/legacy/legacy_fixture.h"

namespace {

using legacytest::LegacyMachine;

struct Entry {
  uint16_t Priority;
  uint16_t Type = BBS_HARDDISK;
  uint8_t Class = 0;
  uint8_t SubClass = 0;
};

// A machine whose BBS table holds Entries from index 0; everything else is
// BBS_IGNORE_ENTRY, as the legacy BIOS leaves unused entries.
struct BootBoard {
  LegacyMachine L;
  sim::BbsTable& Bbs = sim::BbsTableOf(L.M);
  explicit BootBoard(const std::vector<Entry>& Entries, bool WithSystem = true) {
    for (size_t I = 0; I < Entries.size(); ++I) {
      Bbs.Entries[I].BootPriority = Entries[I].Priority;
      Bbs.Entries[I].DeviceType = Entries[I].Type;
      Bbs.Entries[I].Class = Entries[I].Class;
      Bbs.Entries[I].SubClass = Entries[I].SubClass;
    }
    if (WithSystem) L.M.SetVariable(u"System", legacytest::kSystemGuid, std::vector<uint8_t>(69, 0x11));
    L.Load();
  }
  EFI_STATUS Boot(std::optional<uint16_t> Type) {
    BBS_BBS_DEVICE_PATH Path{};
    Path.Header = {0x05, 0x01, {sizeof Path, 0}};
    if (Type) Path.DeviceType = *Type;
    return L.P->PrepareToBoot(L.P, Type ? &Path : nullptr, Bbs.Data(), 0, nullptr, &L.Bios.BootTable());
  }
  std::vector<uint16_t> Priorities(size_t Count) const {
    std::vector<uint16_t> Result;
    for (size_t I = 0; I < Count; ++I) Result.push_back(legacytest::Copy(Bbs.Entries[I].BootPriority));
    return Result;
  }
};

constexpr uint16_t U = BBS_UNPRIORITIZED_ENTRY;

struct NumberingCase {
  const char* Name;
  std::vector<Entry> Table;
  std::optional<uint16_t> Type;
  std::vector<uint16_t> Expected;
};

class BbsNumbering : public ::testing::TestWithParam<NumberingCase> {};

TEST_P(BbsNumbering, AssignsTheBootedKindFirstThenTheRestInTableOrder) {
  const NumberingCase& C = GetParam();
  BootBoard Board(C.Table);
  ASSERT_EQ(Board.Boot(C.Type), EFI_SUCCESS);
  EXPECT_EQ(Board.Priorities(C.Expected.size()), C.Expected);
  // Entries past the listed ones are ignored entries and stay so.
  EXPECT_EQ(legacytest::Copy(Board.Bbs.Entries[MAX_BBS_ENTRIES - 1].BootPriority), BBS_IGNORE_ENTRY);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, BbsNumbering, ::testing::Values(
    NumberingCase{"NoPathBootsTheHardDisk",
        {{U, BBS_CDROM}, {U, BBS_HARDDISK}, {U, BBS_FLOPPY}, {U, BBS_HARDDISK}}, std::nullopt,
        {2, 0, 3, 1}},
    NumberingCase{"NumberingStartsAboveTheHighestPriorityInUse",
        {{0}, {5}, {1}, {U, BBS_FLOPPY}}, BBS_FLOPPY,
        {0, 5, 1, 6}},
    // A priority equal to the next number is in use too: 0 is not handed out again.
    NumberingCase{"APriorityEqualToTheNextNumberIsInUse",
        {{0}, {U}}, BBS_HARDDISK,
        {0, 1}},
    NumberingCase{"CdromExample",
        {{2}, {0xFFFF}, {0xFFFF}, {0xFFFF}, {U, BBS_CDROM}, {0xFFFF}, {0xFFFF}, {U, BBS_HARDDISK}, {0xFFFF}, {U, BBS_CDROM}},
        BBS_CDROM,
        {2, 0xFFFF, 0xFFFF, 0xFFFF, 3, 0xFFFF, 0xFFFF, 5, 0xFFFF, 4}},
    // Only IDE controllers (01h/01h): other mass storage waits for the rest.
    NumberingCase{"BevPicksIdeClassWhateverTheType",
        {{U, BBS_BEV_DEVICE, 2, 0}, {U, BBS_HARDDISK, 1, 6}, {U, BBS_HARDDISK, 1, 1}, {U, BBS_CDROM, 1, 1}},
        BBS_BEV_DEVICE,
        {2, 3, 0, 1}},
    NumberingCase{"UsbHasNoTypePass",
        {{U, BBS_HARDDISK}, {U, BBS_USB}, {U, BBS_CDROM}}, BBS_USB,
        {0, 1, 2}},
    NumberingCase{"MarkersKeepTheirValuesAndDoNotCount",
        {{BBS_LOWEST_PRIORITY}, {U}, {BBS_IGNORE_ENTRY}, {U}}, BBS_HARDDISK,
        {BBS_LOWEST_PRIORITY, 0, BBS_IGNORE_ENTRY, 1}},
    // A do-not-boot entry is a marker too: counting it would hand out
    // 0xFFFD, 0xFFFE and 0xFFFF and then wrap to 0.
    NumberingCase{"DoNotBootFromIsNotAPriorityInUse",
        {{BBS_DO_NOT_BOOT_FROM}, {3}, {U}, {U}, {U}}, BBS_HARDDISK,
        {BBS_DO_NOT_BOOT_FROM, 3, 4, 5, 6}},
    // Numbers never run into the markers: what does not fit stays unprioritized.
    NumberingCase{"NumbersStopBeforeTheMarkers",
        {{0xFFFA}, {U}, {U}, {U, BBS_CDROM}}, BBS_HARDDISK,
        {0xFFFA, 0xFFFB, U, U}}),
    [](const ::testing::TestParamInfo<NumberingCase>& Info) { return std::string(Info.param.Name); });
// clang-format on

TEST(PrepareToBoot, ClearsOnlyTheA20FlagsAndHandsOverSystemByteNine) {
  BootBoard Board(std::vector<Entry>{{U}});
  std::vector<uint8_t> System(69, 0);
  System[9] = 0xA5;
  Board.L.M.SetVariable(u"System", legacytest::kSystemGuid, System);
  Board.L.Bios.BootTable().SioData.Flags = 0x00000007;
  ASSERT_EQ(Board.Boot(std::nullopt), EFI_SUCCESS);
  EXPECT_EQ(legacytest::Copy(Board.L.Bios.BootTable().SioData.Flags), 0x00000004u);
  EXPECT_EQ(Board.L.Bios.SystemSetting(), 0xA5);
  EXPECT_EQ(*Board.L.Bios.Private(LEGACY_BIOS_PRIVATE_SYSTEM_SETTING), 0xA5);
}

TEST(PrepareToBoot, WithoutTheSystemSettingTheOtherChangesStay) {
  struct Case {
    const char* Name;
    std::optional<std::vector<uint8_t>> System;
    EFI_STATUS Expected;
  };
  for (const Case& C : {Case{"absent", std::nullopt, EFI_NOT_FOUND},
                        Case{"too large", std::vector<uint8_t>(70, 0x22), EFI_BUFFER_TOO_SMALL},
                        Case{"ends before byte 9", std::vector<uint8_t>(9, 0x33), EFI_NOT_FOUND}}) {
    SCOPED_TRACE(C.Name);
    BootBoard Board(std::vector<Entry>{{U}, {U, BBS_CDROM}}, false);
    if (C.System) Board.L.M.SetVariable(u"System", legacytest::kSystemGuid, *C.System);
    *Board.L.Bios.Private(LEGACY_BIOS_PRIVATE_SYSTEM_SETTING) = 0x77;
    Board.L.Bios.BootTable().SioData.Flags = 0x3;
    EXPECT_EQ(Board.Boot(std::nullopt), C.Expected);
    EXPECT_EQ(Board.Priorities(2), (std::vector<uint16_t>{0, 1}));
    EXPECT_EQ(legacytest::Copy(Board.L.Bios.BootTable().SioData.Flags), 0u);
    EXPECT_EQ(Board.L.Bios.SystemSetting(), 0x77);
  }
}

// A lookup that succeeds without an interface is no legacy BIOS either.
TEST(PrepareToBoot, WithoutTheLegacyBiosTheLookupStatusIsReturned) {
  for (bool NullInterface : {false, true}) {
    SCOPED_TRACE(NullInterface ? "installed with a null interface" : "absent");
    sim::Machine M;
    if (NullInterface) M.AddProtocol(nullptr, EFI_LEGACY_BIOS_PROTOCOL_GUID, nullptr);
    // The setting is there: only the missing interface stops its hand-over.
    M.SetVariable(u"System", legacytest::kSystemGuid, std::vector<uint8_t>(69, 0x11));
    ASSERT_EQ(M.LoadDriver().Status, EFI_SUCCESS);
    auto* P = M.Platform();
    sim::BbsTable Bbs;
    Bbs.Entries[0].BootPriority = U;
    EFI_TO_COMPATIBILITY16_BOOT_TABLE Boot{};
    Boot.SioData.Flags = 0x3;
    EXPECT_EQ(P->PrepareToBoot(P, nullptr, Bbs.Data(), 0, nullptr, &Boot), EFI_NOT_FOUND);
    EXPECT_EQ(legacytest::Copy(Bbs.Entries[0].BootPriority), 0);
    EXPECT_EQ(legacytest::Copy(Boot.SioData.Flags), 0u);
  }
}

}  // namespace
