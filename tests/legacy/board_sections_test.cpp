// The board sections of the legacy models: what they build and how a bad
// file is reported.
#include <gtest/gtest.h>

#include <string>

#include "sim/board.h"
#include "tests/legacy/legacy_fixture.h"

namespace {

// Loads board descriptions from JSON text and checks both outcomes: a full description must appear
// in the simulated models, and a faulty one must raise an error that names the field and the file.
// The first test builds one machine from several sections and reads each value back through the
// model that owns it. The second builds a fresh machine for each faulty fragment, so no case can
// influence the next.
TEST(LegacyBoardSections, BuildTheModels) {
  sim::Machine M;
  sim::LoadBoard(M, R"({"name": "t",
    "firmware_volumes": [{"name": "a", "files": [{"guid": "6F2BC426-8D83-4F17-BE2C-6B1FCBD14C80", "raw": "55AA01"},
                                                 {"guid": "B604FBC4-B41B-4CA0-8D33-128DECBDDD98", "raw": "1500", "hook_module": true}]}],
    "video_bios": {"mode": "0x12", "vbe": false},
    "legacy_bios": {"far_call": "F000:1234", "setting_byte": "0x42", "sio_flags": "0x7",
                    "f_segment_free": {"base": "0xF4000", "length": "0x100"}},
    "bbs_table": [{"priority": "0xFFFE", "device_type": 3, "class": 1, "subclass": 1, "location": "00:1f.2"}]})",
                 {"t.json", ""});
  auto* Bios = M.Find<sim::LegacyBios>();
  ASSERT_NE(Bios, nullptr);
  EXPECT_EQ(Bios->FarCallSegment(), 0xF000);
  EXPECT_EQ(Bios->FarCallOffset(), 0x1234);
  // The table must agree with the entry point above, since both come from the single far_call
  // string.
  EXPECT_EQ(legacytest::Copy(Bios->Compatibility16Table().Compatibility16CallOffset), 0x1234);
  // The 16-bit BIOS's table carries the published signature, byte for byte.
  const auto* Table = reinterpret_cast<const char*>(&Bios->Compatibility16Table());
  EXPECT_EQ(std::string(Table, 4), "IFE$");
  EXPECT_EQ(Bios->SystemSetting(), 0x42);
  EXPECT_EQ(legacytest::Copy(Bios->BootTable().SioData.Flags), 7u);
  // Takes all 0x100 free bytes at once, so the one-byte request that follows must find nothing
  // left.
  EXPECT_EQ(sim::FSegmentOf(M).Allocate(0x100, 1), std::optional<uint32_t>(0xF4000));
  EXPECT_EQ(sim::FSegmentOf(M).Allocate(1, 1), std::nullopt);
  EXPECT_EQ(sim::VideoBiosOf(M).Mode, 0x12);
  EXPECT_FALSE(sim::VideoBiosOf(M).VbePresent);
  // Only the second file is marked as a hook module; its bytes 15 00 read as the little-endian
  // vector 0x15. The unmarked file adds no vector.
  EXPECT_EQ(sim::VolumesOf(M).HookModuleVectors(), std::vector<uint16_t>{0x15});
  EXPECT_EQ(M.HandlesWith(EFI_FIRMWARE_VOLUME_PROTOCOL_GUID).size(), 1u);
  const BBS_TABLE& E = sim::BbsTableOf(M).Entries[0];
  EXPECT_EQ(legacytest::Copy(E.DeviceType), BBS_CDROM);
  // The location 00:1f.2 is parsed as hexadecimal, so its device part is 0x1F.
  EXPECT_EQ(legacytest::Copy(E.Device), 0x1Fu);
  // The JSON describes a single entry, so the next slot must be marked as ignored.
  EXPECT_EQ(legacytest::Copy(sim::BbsTableOf(M).Entries[1].BootPriority), BBS_IGNORE_ENTRY);
}

TEST(LegacyBoardSections, NameTheBadField) {
  struct Case {
    const char* Json;
    const char* Field;
  };
  // Each fragment holds one section with one fault, paired with the path expected in the error.
  // List elements appear in the path by zero-based index.
  const Case Cases[] = {
      {R"("legacy_bios": {"far_call": "F000"})", "legacy_bios.far_call"},
      {R"("legacy_bios": {"f_segment_free": {"base": "0xE0000", "length": "0x10"}})", "legacy_bios.f_segment_free"},
      {R"("legacy_bios": {"setting": 1})", "legacy_bios.setting"},
      {R"("video_bios": {"mode": "0x10000"})", "video_bios.mode"},
      {R"("firmware_volumes": [{"name": "a", "files": [{"raw": "00"}]}])", "firmware_volumes[0].files[0].guid"},
      {R"("bbs_table": [{"device_type": 2}])", "bbs_table[0].priority"},
      {R"("bbs_table": [{"priority": 0, "location": "zz"}])", "bbs_table[0].location"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Json);
    sim::Machine M;
    try {
      // Wraps the fragment in an otherwise valid board, so the fault under test is the only reason
      // to reject it.
      sim::LoadBoard(M, std::string(R"({"name": "t", )") + C.Json + "}", {"t.json", ""});
      // Reached only when no exception was thrown, which would otherwise let the case pass
      // unnoticed.
      ADD_FAILURE() << "loaded";
    } catch (const sim::BoardError& Error) {
      EXPECT_EQ(Error.Field, C.Field);
      EXPECT_EQ(Error.File, "t.json");
    }
  }
}

}  // namespace
