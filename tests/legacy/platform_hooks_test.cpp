// PlatformHooks: the video bracket of modes 0 and 1 and the service ROMs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "legacy/platform_hooks.h"
#include "tests/legacy/legacy_fixture.h"

namespace {

using legacytest::LegacyMachine;
using sim::VideoModeSet;

// A minimal option ROM: signature 55 AA, length 1 in units of 512 bytes, and a far return (0xCB)
// at the entry point, offset 3. The marker behind it tells which volume an installed image came
// from.
std::vector<uint8_t> ServiceRomImage(uint8_t Marker) {
  std::vector<uint8_t> Rom(512, 0);
  Rom[0] = 0x55;
  Rom[1] = 0xAA;
  Rom[2] = 1;
  Rom[3] = 0xCB;
  Rom[4] = Marker;
  return Rom;
}

// A board with one volume holding the service ROM and a hook module.
struct HooksBoard {
  LegacyMachine L;
  // Files and video state are set up before the driver loads. WithRom = false leaves a volume that
  // still holds the hook module, which is a different case from having no volume.
  HooksBoard(uint16_t Mode, bool Vbe, bool WithRom = true) {
    auto& V = L.Volume("main");
    if (WithRom) V.AddRawFile(legacytest::kServiceRom, ServiceRomImage(1));
    V.AddRawFile(legacytest::HookCandidate(1), legacytest::HookModule(0x15, 0x5F35), true);
    L.Video().Mode = Mode;
    L.Video().VbePresent = Vbe;
    L.Load();
  }
  std::vector<std::string> Int10Calls() const {
    std::vector<std::string> Calls;
    for (auto& E : L.M.TraceLog()) {
      // Takes the Int86 entries of the trace and cuts them before CX, keeping vector, AX and BX.
      // The vector stays in the text, so a call to another interrupt would show up in a
      // comparison.
      if (E.Service == "LegacyBios.Int86") Calls.push_back(E.Detail.substr(0, E.Detail.find(" CX")));
    }
    return Calls;
  }
};

TEST(PlatformHooks, OtherModesDoNothing) {
  // Starting in a graphics mode makes a wrongly accepted mode visible, since preparing would then
  // issue video calls.
  HooksBoard Board(0x118, true);
  for (UINT32 Mode : {2u, 3u, 0x80u, 0x7FFFu, 0xFFFFFFFFu}) {
    EXPECT_EQ(Board.L.Hooks(static_cast<EFI_GET_PLATFORM_HOOK_MODE>(Mode)), EFI_UNSUPPORTED);
  }
  EXPECT_EQ(Board.L.M.CountCalls("LegacyBios.Int86"), 0u);
  EXPECT_EQ(Board.L.M.CountCalls("LegacyBios.FarCall86"), 0u);
  EXPECT_EQ(Board.L.M.CountCalls("LegacyBios.InstallPciRom"), 0u);
}

TEST(PlatformHooks, InTextModePrepareAsksOnceAndInstallsTheHookModules) {
  HooksBoard Board(0x03, true);
  ASSERT_EQ(Board.L.Hooks(EfiPlatformHookPrepareToScanRom), EFI_SUCCESS);
  // AX=0x0F00 asks the BIOS for the current mode. The answer 3 ends the video part: there is no
  // VBE query although VBE is present, no mode change, and SavedVideoMode stays 0, which stands
  // for nothing saved.
  EXPECT_EQ(Board.Int10Calls(), std::vector<std::string>{"INT 0x10 AX=0x0F00 BX=0x0000"});
  EXPECT_EQ(SavedVideoMode, 0);
  EXPECT_TRUE(Board.L.Video().ModesSet().empty());
  EXPECT_EQ(Board.L.M.CountCalls("LegacyBios.FarCall86"), 1u);
  EXPECT_EQ(legacytest::Copy(Board.L.Bios.Compatibility16Table().OemIntSegment), 0xF000);
}

TEST(PlatformHooks, AVbeModeIsSavedAndRestoredThroughVbe) {
  HooksBoard Board(0x118, true);
  ASSERT_EQ(Board.L.Hooks(EfiPlatformHookPrepareToScanRom), EFI_SUCCESS);
  EXPECT_EQ(SavedVideoMode, 0x118);
  // The flag in a mode record tells VBE from a plain BIOS mode set. Text mode 3 is set through the
  // BIOS even when the mode to be restored is a VBE one.
  EXPECT_EQ(Board.L.Video().ModesSet(), (std::vector<VideoModeSet>{{false, 0x03}}));
  ASSERT_EQ(Board.L.Hooks(EfiPlatformHookShadowServiceRoms), EFI_SUCCESS);
  EXPECT_EQ(Board.L.Video().ModesSet(), (std::vector<VideoModeSet>{{false, 0x03}, {true, 0x118}}));
  EXPECT_EQ(Board.L.Video().Mode, 0x118);
}

TEST(PlatformHooks, WithoutVbeTheBiosModeIsSavedAndSetAfterVbeRefuses) {
  HooksBoard Board(0x12, false);
  ASSERT_EQ(Board.L.Hooks(EfiPlatformHookPrepareToScanRom), EFI_SUCCESS);
  EXPECT_EQ(SavedVideoMode, 0x0012);
  // Clearing the trace limits the list below to the second hook's calls. ModesSet is kept
  // separately and still shows the switch to mode 3 made by the first.
  Board.L.M.ClearTrace();
  ASSERT_EQ(Board.L.Hooks(EfiPlatformHookShadowServiceRoms), EFI_SUCCESS);
  // Restoring first confirms that the display is still in text mode, then offers the saved number
  // to VBE (0x4F02), and falls back to the BIOS set-mode call with 0x12 in AL when that is
  // refused.
  EXPECT_EQ(Board.Int10Calls(), (std::vector<std::string>{"INT 0x10 AX=0x0F00 BX=0x0000",
                                                           "INT 0x10 AX=0x4F02 BX=0x0012",
                                                           "INT 0x10 AX=0x0012 BX=0x0000"}));
  EXPECT_EQ(Board.L.Video().ModesSet(), (std::vector<VideoModeSet>{{false, 0x03}, {false, 0x12}}));
}

TEST(PlatformHooks, ASecondPrepareInTextModeKeepsTheSavedMode) {
  HooksBoard Board(0x118, true);
  ASSERT_EQ(Board.L.Hooks(EfiPlatformHookPrepareToScanRom), EFI_SUCCESS);
  // The first call has already switched to text mode, so this one finds nothing to save.
  // Overwriting the saved value here would lose 0x118 and with it the later restore.
  ASSERT_EQ(Board.L.Hooks(EfiPlatformHookPrepareToScanRom), EFI_SUCCESS);
  EXPECT_EQ(SavedVideoMode, 0x118);
  // The hook modules were placed by the first call only.
  EXPECT_EQ(Board.L.M.CountCalls("LegacyBios.FarCall86"), 1u);
}

TEST(PlatformHooks, ShadowLeavesADisplayThatLeftTextModeAlone) {
  HooksBoard Board(0x118, true);
  ASSERT_EQ(Board.L.Hooks(EfiPlatformHookPrepareToScanRom), EFI_SUCCESS);
  Board.L.Video().Mode = 0x13;  // an option ROM switched modes
  ASSERT_EQ(Board.L.Hooks(EfiPlatformHookShadowServiceRoms), EFI_SUCCESS);
  EXPECT_EQ(Board.L.Bios.InstallPciRomCalls().size(), 1u);
  // The single entry is the switch to text mode made while preparing. A display no longer in that
  // mode belongs to whoever changed it, so nothing is restored, but the service ROM is still
  // installed.
  EXPECT_EQ(Board.L.Video().ModesSet().size(), 1u);
}

// Without a mode that mode 0 saved there is nothing to restore: a saved 0
// would put the display in 40x25 text. The display is left as it is, whether
// mode 0 never ran or found text mode already; the service ROMs still go in.
TEST(PlatformHooks, ShadowWithoutASavedModeLeavesTheDisplayAlone) {
  for (bool PrepareFirst : {false, true}) {
    SCOPED_TRACE(PrepareFirst ? "prepared in text mode" : "never prepared");
    HooksBoard Board(0x03, false);
    if (PrepareFirst) ASSERT_EQ(Board.L.Hooks(EfiPlatformHookPrepareToScanRom), EFI_SUCCESS);
    Board.L.M.ClearTrace();
    ASSERT_EQ(Board.L.Hooks(EfiPlatformHookShadowServiceRoms), EFI_SUCCESS);
    // Not even the current mode is queried: the saved value is tested before the first video call.
    EXPECT_TRUE(Board.Int10Calls().empty());
    EXPECT_TRUE(Board.L.Video().ModesSet().empty());
    EXPECT_EQ(Board.L.Video().Mode, 0x03);
    EXPECT_EQ(Board.L.Bios.InstallPciRomCalls().size(), 1u);
  }
}

TEST(PlatformHooks, ShadowInstallsTheServiceRomFromTheFirstVolumeAndFreesItsSection) {
  LegacyMachine L;
  L.Volume("empty");
  L.Volume("first").AddRawFile(legacytest::kServiceRom, ServiceRomImage(1));
  L.Volume("second").AddRawFile(legacytest::kServiceRom, ServiceRomImage(2));
  L.Bios.ReplaceRomImagePointer = true;  // the section must be freed by its own address
  L.Load();
  ASSERT_EQ(L.Hooks(EfiPlatformHookShadowServiceRoms), EFI_SUCCESS);
  ASSERT_EQ(L.Bios.InstallPciRomCalls().size(), 1u);
  const sim::InstallPciRomCall& Call = L.Bios.InstallPciRomCalls()[0];
  // The service ROM belongs to no PCI device, so it is installed without a handle.
  EXPECT_EQ(Call.PciHandle, nullptr);
  ASSERT_EQ(Call.Bytes.size(), 512u);
  EXPECT_EQ(Call.Bytes[4], 1);
  // The recorded bytes outlive the section itself, which the driver must release after installing.
  // The check on live blocks below also covers other allocations.
  EXPECT_FALSE(L.M.IsLiveBlock(Call.Image));
  EXPECT_TRUE(L.M.LiveBlocks().empty());
}

// A volume that reports a size but hands back no image.
EFI_STATUS EFIAPI SizeWithoutImage(EFI_FIRMWARE_VOLUME_PROTOCOL*, const EFI_GUID*, EFI_SECTION_TYPE, UINTN, VOID**,
                                   UINTN* Size, UINT32*) {
  *Size = 512;
  // The size is set but the image pointer is not, so a caller judging by the size alone would
  // install from a pointer that was never filled in.
  return EFI_OUT_OF_RESOURCES;
}

TEST(PlatformHooks, AReadWithoutAnImageInstallsNothing) {
  LegacyMachine L;
  EFI_FIRMWARE_VOLUME_PROTOCOL Odd{};
  Odd.ReadSection = SizeWithoutImage;
  // Registered ahead of the ordinary volume, so that the search meets the failing read first and
  // has to go on to the next volume to find the ROM with marker 1.
  L.M.AddProtocol(nullptr, EFI_FIRMWARE_VOLUME_PROTOCOL_GUID, &Odd);
  L.Volume("main").AddRawFile(legacytest::kServiceRom, ServiceRomImage(1));
  L.Load();
  ASSERT_EQ(L.Hooks(EfiPlatformHookShadowServiceRoms), EFI_SUCCESS);
  EXPECT_EQ(L.M.CountCalls("LegacyBios.InstallPciRom"), 1u);
  ASSERT_EQ(L.Bios.InstallPciRomCalls().size(), 1u);
  EXPECT_EQ(L.Bios.InstallPciRomCalls()[0].Bytes[4], 1);
}

TEST(PlatformHooks, ShadowWithoutTheServiceRomStillRestoresTheVideoMode) {
  HooksBoard Board(0x118, true, false);
  ASSERT_EQ(Board.L.Hooks(EfiPlatformHookPrepareToScanRom), EFI_SUCCESS);
  // A volume without the ROM is not an error: the hook succeeds, installs nothing and still
  // switches back to 0x118.
  ASSERT_EQ(Board.L.Hooks(EfiPlatformHookShadowServiceRoms), EFI_SUCCESS);
  EXPECT_TRUE(Board.L.Bios.InstallPciRomCalls().empty());
  EXPECT_EQ(Board.L.Video().Mode, 0x118);
}

TEST(PlatformHooks, ShadowWithoutVolumesRestoresNothing) {
  LegacyMachine L;
  L.Video().Mode = 0x03;
  L.Load();
  // With no volume at all the hook ends with the lookup's status before it reaches the video part,
  // hence no Int86 call.
  EXPECT_EQ(L.Hooks(EfiPlatformHookShadowServiceRoms), EFI_NOT_FOUND);
  EXPECT_EQ(L.M.CountCalls("LegacyBios.Int86"), 0u);
}

// Carry from the last video call is a failure, not a status of 1; the hook
// modules are installed all the same.
TEST(PlatformHooks, CarryFromTheLastVideoCallIsADeviceError) {
  struct Case {
    const char* Name;
    uint16_t Mode;
    bool Vbe;
    uint64_t FailingCall;
  };
  // The failing call is the last one of the prepare step. That is the third with VBE and the
  // fourth without, where falling back to the BIOS mode costs one more call.
  for (const Case& C : {Case{"with VBE", 0x118, true, 3}, Case{"without VBE", 0x12, false, 4}}) {
    SCOPED_TRACE(C.Name);
    HooksBoard Board(C.Mode, C.Vbe);
    Board.L.M.FailNth("LegacyBios.Int86", C.FailingCall);
    EXPECT_EQ(Board.L.Hooks(EfiPlatformHookPrepareToScanRom), EFI_DEVICE_ERROR);
    // The segment is filled in when the hook modules are placed, so this value shows that the step
    // ran despite the video error.
    EXPECT_EQ(legacytest::Copy(Board.L.Bios.Compatibility16Table().OemIntSegment), 0xF000);
  }
}

TEST(PlatformHooks, WithoutTheLegacyBiosBothModesReportTheLookup) {
  sim::Machine M;
  sim::AddFirmwareVolume(M, "main").AddRawFile(legacytest::kServiceRom, ServiceRomImage(1));
  ASSERT_EQ(M.LoadDriver().Status, EFI_SUCCESS);
  auto* P = M.Platform();
  for (auto Mode : {EfiPlatformHookPrepareToScanRom, EfiPlatformHookShadowServiceRoms}) {
    EXPECT_EQ(P->PlatformHooks(P, Mode, 0, nullptr, nullptr, nullptr, nullptr), EFI_NOT_FOUND);
  }
  // The ROM file is there to be found, yet no section is read: the BIOS lookup comes first and its
  // failure ends both modes.
  EXPECT_EQ(M.CountCalls("FirmwareVolume.ReadSection"), 0u);
}

}  // namespace
