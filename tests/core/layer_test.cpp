// The installation layer: pairs in, hook before each, installation after.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "entry/protocol.h"
#include "entry/startup.h"
#include "policy/policy_hooks.h"
#include "tests/support/fixtures.h"

namespace {

// The three GUIDs differ only in their last byte (8, 9, 10), so a comparison that stopped early
// would mix them up. TakesOverQuietly also tells GuidA by that byte.
constexpr EFI_GUID GuidA = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID GuidB = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};
constexpr EFI_GUID GuidC = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 10}};

struct Layer : ::testing::Test {
  csmtest::LoadedMachine L;
  EFI_HANDLE Handle = nullptr;
  // Starts at a value that is neither 0 nor a status used here, so a 0 found later shows that the
  // layer wrote it.
  EFI_STATUS HookStatus = 0x55;
  int InterfaceA = 1, InterfaceB = 2, InterfaceC = 3;

  // Drops whatever loading the driver traced, so that the call counts cover the test's own calls
  // only.
  void SetUp() override { L.M.ClearTrace(); }
  // ActiveInstallHook is a global that outlives the fixture; without this a replaced hook would
  // carry over into later tests. TearDown also runs after a failed ASSERT.
  void TearDown() override { ActiveInstallHook = ProtocolInstallHook; }
};

TEST_F(Layer, AListThatBeginsWithANullGuidInstallsNothing) {
  EXPECT_EQ(InstallProtocolsWithHooks(L.M.BootServices(), &Handle, &HookStatus, nullptr), EFI_SUCCESS);
  EXPECT_EQ(HookStatus, 0u);
  EXPECT_EQ(Handle, nullptr);
  EXPECT_EQ(L.M.CountCalls("InstallProtocolInterface"), 0u);
}

TEST_F(Layer, PairsLandOnOneNewHandleWithTheirInterfacesUntouched) {
  EXPECT_EQ(InstallProtocolsWithHooks(L.M.BootServices(), &Handle, &HookStatus, &GuidA, &InterfaceA, &GuidB,
                                      &InterfaceB, nullptr),
            EFI_SUCCESS);
  // The handle went in null, so the first installation creates it and the second pair must join
  // it; both lookups below use that one handle.
  ASSERT_NE(Handle, nullptr);
  EXPECT_EQ(L.M.InterfaceOf(Handle, GuidA), &InterfaceA);
  EXPECT_EQ(L.M.InterfaceOf(Handle, GuidB), &InterfaceB);
  EXPECT_EQ(InterfaceA, 1);
  EXPECT_EQ(HookStatus, 0u);
}

// GuidB's null interface stops the reading of arguments, so GuidC behind it is not reached
// although its own pair is complete.
TEST_F(Layer, ANullInterfaceEndsTheList) {
  EXPECT_EQ(InstallProtocolsWithHooks(L.M.BootServices(), &Handle, &HookStatus, &GuidA, &InterfaceA, &GuidB,
                                      nullptr, &GuidC, &InterfaceC, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(L.M.CountCalls("InstallProtocolInterface"), 1u);
  EXPECT_EQ(L.M.HandlesWith(GuidC).size(), 0u);
}

// Any status but success ends the call, a warning too.
TEST_F(Layer, AFailedInstallationStopsWithTheContinueValueAndKeepsEarlierPairs) {
  for (EFI_STATUS Refusal : {EFI_OUT_OF_RESOURCES, EFI_WARN_BUFFER_TOO_SMALL}) {
    SCOPED_TRACE(testing::Message() << "status " << std::hex << Refusal);
    L.M.ClearTrace();
    // Each round needs a new handle, since GuidA from the round before is still installed on the
    // old one.
    Handle = nullptr;
    // The second installation is GuidB's: GuidA is already in place, GuidB is refused and GuidC is
    // not tried, which gives the count of 2 below.
    L.M.FailNth("InstallProtocolInterface", 2, Refusal);
    EFI_STATUS Status = InstallProtocolsWithHooks(L.M.BootServices(), &Handle, &HookStatus, &GuidA, &InterfaceA,
                                                  &GuidB, &InterfaceB, &GuidC, &InterfaceC, nullptr);
    EXPECT_EQ(Status, HOOK_STATUS_CONTINUE);
    EXPECT_FALSE(EFI_ERROR(Status));  // the failure value is not an error by the top bit
    EXPECT_EQ(L.M.InterfaceOf(Handle, GuidA), &InterfaceA);
    EXPECT_EQ(L.M.HandlesWith(GuidB).size(), 0u);
    EXPECT_EQ(L.M.HandlesWith(GuidC).size(), 0u);
    EXPECT_EQ(L.M.CountCalls("InstallProtocolInterface"), 2u);
  }
}

// A hook that returns EFI_SUCCESS has taken the pair over, and the layer then looks at HookStatus
// to decide whether to go on.
EFI_STATUS TakesOverAndFails(EFI_HANDLE*, const EFI_GUID*, VOID*, EFI_STATUS* HookStatus) {
  *HookStatus = EFI_DEVICE_ERROR;
  return EFI_SUCCESS;
}

EFI_STATUS TakesOverQuietly(EFI_HANDLE*, const EFI_GUID* Guid, VOID*, EFI_STATUS* HookStatus) {
  *HookStatus = 0;
  return Guid->Data4[7] == 8 ? EFI_SUCCESS : HOOK_STATUS_CONTINUE;  // takes over GuidA only
}

// HOOK_STATUS_CONTINUE leaves the pair to the layer, so the error stored here must not stop the
// installation.
EFI_STATUS ContinuesWithAStatus(EFI_HANDLE*, const EFI_GUID*, VOID*, EFI_STATUS* HookStatus) {
  *HookStatus = EFI_DEVICE_ERROR;
  return HOOK_STATUS_CONTINUE;
}

// A status the hook leaves behind a pair it did not take over is not the
// layer's: a run that ends normally reports 0.
TEST_F(Layer, ARunThatEndsNormallyClearsTheHookStatus) {
  ActiveInstallHook = ContinuesWithAStatus;
  EXPECT_EQ(InstallProtocolsWithHooks(L.M.BootServices(), &Handle, &HookStatus, &GuidA, &InterfaceA, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(HookStatus, 0u);
  EXPECT_EQ(L.M.InterfaceOf(Handle, GuidA), &InterfaceA);
}

// The nonzero status ends the run at GuidA, before GuidB is looked at; hence no installation at
// all, and the same return value as for a refused one.
TEST_F(Layer, AHookThatTakesAPairOverWithAStatusEndsTheCall) {
  ActiveInstallHook = TakesOverAndFails;
  EXPECT_EQ(InstallProtocolsWithHooks(L.M.BootServices(), &Handle, &HookStatus, &GuidA, &InterfaceA, &GuidB,
                                      &InterfaceB, nullptr),
            HOOK_STATUS_CONTINUE);
  EXPECT_EQ(L.M.CountCalls("InstallProtocolInterface"), 0u);
}

// With a status of 0 the takeover counts as handled: GuidA is skipped, and GuidB, which the hook
// passes on, is still installed.
TEST_F(Layer, AHookThatTakesAPairOverQuietlyLeavesItUninstalledAndGoesOn) {
  ActiveInstallHook = TakesOverQuietly;
  EXPECT_EQ(InstallProtocolsWithHooks(L.M.BootServices(), &Handle, &HookStatus, &GuidA, &InterfaceA, &GuidB,
                                      &InterfaceB, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(L.M.HandlesWith(GuidA).size(), 0u);
  EXPECT_EQ(L.M.InterfaceOf(Handle, GuidB), &InterfaceB);
}

// Calls the real hook directly instead of through the layer. Hook starts at 0x99 to show that it
// is cleared even for a GUID the hook does not amend, and the bytewise comparison covers the whole
// instance.
TEST_F(Layer, TheDriversOwnProtocolPassesTheHookUntouched) {
  LEGACY_BIOS_PLATFORM_INSTANCE Before = LegacyBiosPlatformInstance;
  EFI_STATUS Hook = 0x99;
  EXPECT_EQ(ProtocolInstallHook(&Handle, &EFI_LEGACY_BIOS_PLATFORM_PROTOCOL_GUID, &LegacyBiosPlatformInstance, &Hook),
            HOOK_STATUS_CONTINUE);
  EXPECT_EQ(Hook, 0u);
  EXPECT_EQ(std::memcmp(&Before, &LegacyBiosPlatformInstance, sizeof Before), 0);
}

}  // namespace
