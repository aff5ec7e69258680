// GetPlatformInfo: refused modes, the OEM16 two-call protocol and version
// patch, and the search for the 16-bit BIOS image.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "legacy/platform_info.h"
#include "mptable/mptable.h"
#include "tests/legacy/legacy_fixture.h"

namespace {

using legacytest::LegacyMachine;

// These tests build a simulated machine, put files in its firmware volumes, load the driver, call
// GetPlatformInfo and compare the status, the outputs and what the simulator recorded. Outputs
// starts out filled with the sentinel below, which tells a value the driver wrote from one it left
// alone. Volumes are filled before Load, while write grants and injected failures are set after
// it, just ahead of the call. The OEM16 calls patch the global BiosVersionString, and the expected
// texts rely on it being "0BIOS Version:0.00" again for each new machine.
constexpr UINTN kUntouched = 0x5A5A5A5A;

// The driver takes its two version characters from bytes 38 and 40; the 'x' filler would show up
// in the string if it read any other byte. Size must be above 40, since the writes are unchecked.
// The default of 74 is the longest section the driver accepts, as the test with 75 shows.
std::vector<uint8_t> VersionSection(uint8_t First, uint8_t Second, size_t Size = 74) {
  std::vector<uint8_t> Bytes(Size, 'x');
  Bytes[38] = First;
  Bytes[40] = Second;
  return Bytes;
}

struct Outputs {
  VOID* Table = reinterpret_cast<VOID*>(kUntouched);
  UINTN TableSize = kUntouched;
  UINTN Location = kUntouched;
  UINTN Alignment = kUntouched;
};

// Leaving Segment and Offset at 0 makes an OEM16 or MP table request the first, sizing call; a
// nonzero value in either makes it the second, placement call.
EFI_STATUS Info(LegacyMachine& L, EFI_GET_PLATFORM_INFO_MODE Mode, Outputs& O, UINT16 Segment = 0,
                UINT16 Offset = 0) {
  return L.P->GetPlatformInfo(L.P, Mode, &O.Table, &O.TableSize, &O.Location, &O.Alignment, Segment, Offset);
}

// The copy ends at the first zero byte, so a zero patched into the string shows up here as a
// shorter text.
std::string Version() { return std::string(BiosVersionString); }

// Modes are whatever 32-bit value the caller passes. Only an enumeration with
// a fixed underlying type holds every such value (and takes one by direct
// list-initialisation); without one, 0x7FFF would be out of its range.
template <typename Mode>
concept HoldsEvery32BitValue = requires(UINT32 Value) { Mode{Value}; };
static_assert(HoldsEvery32BitValue<EFI_GET_PLATFORM_INFO_MODE>);
static_assert(HoldsEvery32BitValue<EFI_GET_PLATFORM_HANDLE_MODE>);
static_assert(HoldsEvery32BitValue<EFI_GET_PLATFORM_HOOK_MODE>);

// The parameter is a plain UINT32, so that values without an enumerator can be tried too.
class PlatformInfoModes : public ::testing::TestWithParam<UINT32> {};

TEST_P(PlatformInfoModes, AreRefusedWithoutTouchingTheOutputs) {
  LegacyMachine L;
  // With a findable image present, a refusal can only come from the mode, and the ReadSection
  // count below shows that no search was started.
  L.Volume("main").AddRawFile(legacytest::kSystemRomRow1, {1, 2, 3});
  L.Load();
  Outputs O;
  EXPECT_EQ(Info(L, static_cast<EFI_GET_PLATFORM_INFO_MODE>(GetParam()), O), EFI_UNSUPPORTED);
  EXPECT_EQ(O.Table, reinterpret_cast<VOID*>(kUntouched));
  EXPECT_EQ(O.TableSize, kUntouched);
  EXPECT_EQ(O.Location, kUntouched);
  EXPECT_EQ(O.Alignment, kUntouched);
  EXPECT_EQ(L.M.CountCalls("FirmwareVolume.ReadSection"), 0u);
}

INSTANTIATE_TEST_SUITE_P(OtherThanZeroTwoFive, PlatformInfoModes, ::testing::Values(1u, 3u, 4u, 6u, 7u, 8u, 9u, 0x7FFFu,
                                                                                  0xFFFFFFFFu));

// Mode 0 is the MP table builder's: the same answer as calling it directly.
TEST(PlatformInfo, TheMpTableModeIsTheBuildersAnswer) {
  struct Answer {
    EFI_STATUS Status;
    UINTN TableSize, Location, Alignment;
    VOID* Table;
  };
  // Each path gets a machine of its own, so the second run cannot pick up a table left by the
  // first.
  auto Run = [](bool Direct) {
    csmtest::LoadedMachine L(sim::kReferenceBoard);
    Outputs O;
    Answer A{};
    // GetMpTable takes segment and offset ahead of the outputs, GetPlatformInfo after them. Both
    // are 0 here, which asks for the sizing call.
    A.Status = Direct ? GetMpTable(L.Platform, 0, 0, &O.Table, &O.TableSize, &O.Location, &O.Alignment)
                      : L.Platform->GetPlatformInfo(L.Platform, EfiGetPlatformBinaryMpTable, &O.Table, &O.TableSize,
                                                    &O.Location, &O.Alignment, 0, 0);
    A.TableSize = O.TableSize;
    A.Location = O.Location;
    A.Alignment = O.Alignment;
    A.Table = O.Table;
    return A;
  };
  Answer Direct = Run(true);
  Answer Through = Run(false);
  EXPECT_EQ(Direct.Status, EFI_SUCCESS);
  // Two paths that agree on an empty answer would prove nothing.
  EXPECT_NE(Direct.TableSize, 0u);
  EXPECT_EQ(Through.Status, Direct.Status);
  EXPECT_EQ(Through.TableSize, Direct.TableSize);
  EXPECT_EQ(Through.Location, Direct.Location);
  EXPECT_EQ(Through.Alignment, Direct.Alignment);
  // The first call only sizes the table: neither hands one out.
  EXPECT_EQ(Through.Table, Direct.Table);
}

TEST(Oem16Data, FirstCallAsksForThirtyTwoBytesInTheFSegmentAndReadsNoVolume) {
  LegacyMachine L;
  L.Volume("main").AddRawFile(legacytest::kOem16File, VersionSection('A', 'B'));
  L.Load();
  Outputs O;
  ASSERT_EQ(Info(L, EfiGetPlatformBinaryOem16Data, O), EFI_SUCCESS);
  EXPECT_EQ(O.TableSize, 32u);
  EXPECT_EQ(O.Table, nullptr);
  EXPECT_EQ(O.Location, 1u);
  EXPECT_EQ(O.Alignment, 0u);
  EXPECT_EQ(L.M.CountCalls("LocateHandleBuffer"), 0u);
  EXPECT_EQ(L.M.CountCalls("FirmwareVolume.ReadSection"), 0u);
  // The patch belongs to the second call; here the string still has its initial text although a
  // volume offers A and B.
  EXPECT_EQ(Version(), "0BIOS Version:0.00");
}

TEST(Oem16Data, SecondCallClearsTheReservedAreaAndTheLastVolumeDecidesTheVersion) {
  LegacyMachine L;
  L.Volume("first").AddRawFile(legacytest::kOem16File, VersionSection('A', 'B'));
  // A volume without the file must neither end the walk nor undo what an earlier volume supplied.
  L.Volume("empty");
  L.Volume("second").AddRawFile(legacytest::kOem16File, VersionSection('C', 'D'));
  L.Load();
  // Eight bytes more than the area are filled, so that byte 32 reveals a clear that runs too far.
  std::memset(L.M.Legacy() + 0xF0000, 0xEE, 40);
  L.M.GrantLegacyWrite(0xF0000, 32, "reserved by the caller");
  Outputs O;
  ASSERT_EQ(Info(L, EfiGetPlatformBinaryOem16Data, O, 0xF000, 0x0000), EFI_SUCCESS);
  for (int I = 0; I < 32; ++I) EXPECT_EQ(L.M.Legacy()[0xF0000 + I], 0) << I;
  EXPECT_EQ(L.M.Legacy()[0xF0000 + 32], 0xEE);
  // Both files are applied in volume order: first "0.AB", then "0.CD" over it.
  EXPECT_EQ(Version(), "0BIOS Version:0.CD");
  EXPECT_EQ(O.Table, static_cast<VOID*>(BiosVersionString));
  // The size leaves out the terminating zero: "0BIOS Version:" is 14 characters and "0.CD" is 4.
  EXPECT_EQ(O.TableSize, 18u);
  EXPECT_EQ(O.Location, kUntouched);
  EXPECT_EQ(O.Alignment, kUntouched);
  // The section buffer and the handle buffer are gone again.
  EXPECT_TRUE(L.M.LiveBlocks().empty());
}

// Only segment and offset both being 0 mark the first call. 0000:0500 is a real place, linear
// address 0x500, so testing the segment alone would take this for a sizing request.
TEST(Oem16Data, SegmentZeroWithAnOffsetIsASecondCall) {
  LegacyMachine L;
  L.Volume("main").AddRawFile(legacytest::kOem16File, VersionSection('1', '7'));
  L.Load();
  L.M.GrantLegacyWrite(0x500, 32, "reserved by the caller");
  Outputs O;
  ASSERT_EQ(Info(L, EfiGetPlatformBinaryOem16Data, O, 0, 0x500), EFI_SUCCESS);
  EXPECT_EQ(Version(), "0BIOS Version:0.17");
  EXPECT_EQ(O.TableSize, 18u);
}

TEST(Oem16Data, PatchesTheAlreadyPatchedStringAtTheSamePlaces) {
  LegacyMachine L;
  auto& V = L.Volume("main");
  V.AddRawFile(legacytest::kOem16File, VersionSection('A', 'B'));
  L.Load();
  L.M.GrantLegacyWrite(0xF0000, 32, "reserved by the caller");
  Outputs O;
  ASSERT_EQ(Info(L, EfiGetPlatformBinaryOem16Data, O, 0xF000, 0), EFI_SUCCESS);
  EXPECT_EQ(Version(), "0BIOS Version:0.AB");
  // The places are counted back from the end of the string. Two nonzero characters keep its length
  // at 18, so a repeat lands on positions 16 and 17 again.
  ASSERT_EQ(Info(L, EfiGetPlatformBinaryOem16Data, O, 0xF000, 0), EFI_SUCCESS);
  EXPECT_EQ(Version(), "0BIOS Version:0.AB");
  EXPECT_EQ(O.TableSize, 18u);
}

TEST(Oem16Data, AZeroVersionByteShortensTheStringBeforeTheSecondWrite) {
  LegacyMachine L;
  L.Volume("main").AddRawFile(legacytest::kOem16File, VersionSection(0, 'Z'));
  L.Load();
  L.M.GrantLegacyWrite(0xF0000, 32, "reserved by the caller");
  Outputs O;
  ASSERT_EQ(Info(L, EfiGetPlatformBinaryOem16Data, O, 0xF000, 0), EFI_SUCCESS);
  // The length is taken anew before each write. The zero goes to position 16 and cuts the string
  // to 16 characters, so the last character is now the dot at position 15, and Z replaces it.
  EXPECT_EQ(Version(), "0BIOS Version:0Z");
  EXPECT_EQ(O.TableSize, 16u);
}

// Zero bytes shorten the string on every call; once it is shorter than two
// characters the patch must stop rather than write before the string. A
// zero second byte shortens it by one a call, down to a single character.
TEST(Oem16Data, RepeatedZeroPatchesNeverWriteBeforeTheString) {
  struct Case {
    char First, Second;
    const char* Left;
  };
  for (const Case& C : {Case{0, 0, ""}, Case{'A', 0, "A"}}) {
    SCOPED_TRACE(testing::Message() << "bytes " << int{C.First} << ", " << int{C.Second});
    LegacyMachine L;
    L.Volume("main").AddRawFile(legacytest::kOem16File, VersionSection(C.First, C.Second));
    L.Load();
    L.M.GrantLegacyWrite(0xF0000, 32, "reserved by the caller");
    // Twenty calls are enough for both cases to settle. Two zeros take off three characters a
    // call, 18, 15, 12 and so on to 0 after six; A with a zero takes off one, reaching a single
    // character after 17. The remaining calls exercise the stop.
    for (int Call = 0; Call < 20; ++Call) {
      Outputs O;
      ASSERT_EQ(Info(L, EfiGetPlatformBinaryOem16Data, O, 0xF000, 0), EFI_SUCCESS);
    }
    EXPECT_EQ(Version(), C.Left);
  }
}

TEST(Oem16Data, ASectionLongerThanTheBufferIsNotUsed) {
  LegacyMachine L;
  // One byte above the accepted 74.
  L.Volume("main").AddRawFile(legacytest::kOem16File, VersionSection('A', 'B', 75));
  L.Load();
  L.M.GrantLegacyWrite(0xF0000, 32, "reserved by the caller");
  Outputs O;
  ASSERT_EQ(Info(L, EfiGetPlatformBinaryOem16Data, O, 0xF000, 0), EFI_SUCCESS);
  EXPECT_EQ(Version(), "0BIOS Version:0.00");
  // The status is success either way, so a caller can tell that no version was applied only by the
  // null table; the size is not written.
  EXPECT_EQ(O.Table, nullptr);
  EXPECT_EQ(O.TableSize, kUntouched);
}

TEST(Oem16Data, FailuresStillReportSuccessWithANullTableAndTheAreaCleared) {
  for (const char* Service : {"LocateHandleBuffer", "AllocatePool"}) {
    SCOPED_TRACE(Service);
    LegacyMachine L;
    L.Volume("main").AddRawFile(legacytest::kOem16File, VersionSection('A', 'B'));
    L.Load();
    std::memset(L.M.Legacy() + 0xF0000, 0xEE, 32);
    L.M.GrantLegacyWrite(0xF0000, 32, "reserved by the caller");
    // Armed after Load, so that the failure hits the GetPlatformInfo call and not the loading of
    // the driver.
    L.M.FailNext(Service);
    Outputs O;
    ASSERT_EQ(Info(L, EfiGetPlatformBinaryOem16Data, O, 0xF000, 0), EFI_SUCCESS);
    EXPECT_EQ(O.Table, nullptr);
    EXPECT_EQ(O.TableSize, kUntouched);
    // Clearing the caller's area does not depend on the search for the version succeeding.
    EXPECT_EQ(L.M.Legacy()[0xF0000], 0);
    EXPECT_EQ(Version(), "0BIOS Version:0.00");
    EXPECT_TRUE(L.M.LiveBlocks().empty());
  }
}

TEST(Oem16Data, AnAreaRunningPastOneMebibyteIsNotCleared) {
  LegacyMachine L;
  L.Load();
  Outputs O;
  // FFFF:FFF0 is 0x10FFE0: nothing there belongs to the driver.
  EXPECT_EQ(Info(L, EfiGetPlatformBinaryOem16Data, O, 0xFFFF, 0xFFF0), EFI_SUCCESS);
  EXPECT_TRUE(L.M.Violations().empty());
  // The clear is skipped as a whole, not shortened to the part below the limit. No write was
  // granted either, so a stray one would be recorded as a violation.
  EXPECT_EQ(L.M.CountCalls("SetMem"), 0u);
}

// The search goes through all volumes for one row before it turns to the next. Swapping the two
// loops would return the row 2 image from "early".
TEST(SystemRom, TheFirstRowWinsEvenFromALaterVolume) {
  LegacyMachine L;
  L.Volume("early").AddRawFile(legacytest::kSystemRomRow2, {2, 2, 2});
  L.Volume("late").AddRawFile(legacytest::kSystemRomRow1, {1, 1, 1, 1});
  L.Load();
  Outputs O;
  ASSERT_EQ(Info(L, EfiGetPlatformBinarySystemRom, O), EFI_SUCCESS);
  ASSERT_EQ(O.TableSize, 4u);
  EXPECT_EQ(static_cast<uint8_t*>(O.Table)[0], 1);
  // The image is pool that now belongs to the caller.
  EXPECT_TRUE(L.M.IsLiveBlock(O.Table));
  // The image is the one block left, so the handle buffer has been freed.
  EXPECT_EQ(L.M.LiveBlocks().size(), 1u);
  EXPECT_EQ(O.Location, kUntouched);
}

TEST(SystemRom, TheSecondRowIsUsedWhenNoVolumeHoldsTheFirst) {
  LegacyMachine L;
  L.Volume("a");
  L.Volume("b").AddRawFile(legacytest::kSystemRomRow2, {2, 2});
  L.Load();
  Outputs O;
  ASSERT_EQ(Info(L, EfiGetPlatformBinarySystemRom, O), EFI_SUCCESS);
  EXPECT_EQ(O.TableSize, 2u);
  EXPECT_EQ(static_cast<uint8_t*>(O.Table)[0], 2);
}

TEST(SystemRom, AWarningFromTheVolumeCountsAsAHit) {
  LegacyMachine L;
  L.Volume("a").AddRawFile(legacytest::kSystemRomRow1, {1});
  // The same file again: if the warning were taken for a miss, the search would go on to this
  // volume and ReadSection would be counted twice.
  L.Volume("b").AddRawFile(legacytest::kSystemRomRow1, {1});
  L.Load();
  L.M.FailNext("FirmwareVolume.ReadSection", EFI_WARN_BUFFER_TOO_SMALL);
  Outputs O;
  EXPECT_EQ(Info(L, EfiGetPlatformBinarySystemRom, O), EFI_SUCCESS);
  EXPECT_EQ(L.M.CountCalls("FirmwareVolume.ReadSection"), 1u);
}

TEST(SystemRom, NotFoundLeavesTheOutputsAndFreesTheHandleBuffer) {
  struct Case {
    const char* Name;
    bool WithVolume;
    const char* Fail;
  };
  for (const Case& C : {Case{"no image", true, nullptr}, Case{"no volume", false, nullptr},
                        Case{"lookup fails", true, "LocateHandleBuffer"}}) {
    SCOPED_TRACE(C.Name);
    LegacyMachine L;
    // The volume holds a file, but not one that either row names, so the whole search runs and
    // comes up empty.
    if (C.WithVolume) L.Volume("main").AddRawFile(legacytest::kServiceRom, {1});
    L.Load();
    if (C.Fail != nullptr) L.M.FailNext(C.Fail);
    Outputs O;
    EXPECT_EQ(Info(L, EfiGetPlatformBinarySystemRom, O), EFI_NOT_FOUND);
    // Unlike the OEM16 mode, a miss here does not set the table pointer to null.
    EXPECT_EQ(O.Table, reinterpret_cast<VOID*>(kUntouched));
    EXPECT_EQ(O.TableSize, kUntouched);
    EXPECT_TRUE(L.M.LiveBlocks().empty());
  }
}

}  // namespace
