// Start-up, publication and the exit path of the image.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "entry/protocol.h"
#include "entry/startup.h"
#include "legacy/legacy.h"
#include "policy/policy_hooks.h"
#include "routing/routing.h"
#include "sim/machine.h"
#include "tests/support/fixtures.h"

namespace {

// Plain function pointers carry no state, so the callbacks below log their names here in the order
// they run. The tests share the vector, and each must clear it before the run it checks.
std::vector<std::string> Calls;

TEST(Startup, PublishesTheInstanceOnANewHandle) {
  sim::Machine M;
  auto Result = M.LoadDriver();
  ASSERT_EQ(Result.Status, EFI_SUCCESS);
  EXPECT_FALSE(Result.Exited);

  auto Handles = M.HandlesWith(EFI_LEGACY_BIOS_PLATFORM_PROTOCOL_GUID);
  ASSERT_EQ(Handles.size(), 1u);
  EXPECT_NE(Handles[0], M.ImageHandle());
  EXPECT_EQ(M.Platform(), &LegacyBiosPlatformInstance.Protocol);
  // One call to the first service and none to the second: the fallback is for a failed first
  // attempt, which a later test provokes.
  EXPECT_EQ(M.CountCalls("InstallProtocolInterface"), 1u);
  EXPECT_EQ(M.CountCalls("InstallMultipleProtocolInterfaces"), 0u);

  EXPECT_EQ(ImageHandle, M.ImageHandle());
  EXPECT_EQ(SystemTable, M.SystemTable());
  EXPECT_EQ(BootServices, M.BootServices());
  EXPECT_EQ(RuntimeServices, M.RuntimeServices());
  EXPECT_EQ(LoadedImage, M.InterfaceOf(M.ImageHandle(), EFI_LOADED_IMAGE_PROTOCOL_GUID));
}

// Seven slots belong to Protocol and the eighth, Reserved, lies beside it in the instance. SmmInit
// and Reserved share one function, ReturnSuccess.
TEST(Startup, FillsTheEightSlotsInOrder) {
  csmtest::LoadedMachine L;
  const EFI_LEGACY_BIOS_PLATFORM_PROTOCOL& P = LegacyBiosPlatformInstance.Protocol;
  EXPECT_EQ(P.GetPlatformInfo, &GetPlatformInfo);
  EXPECT_EQ(P.GetPlatformHandle, &GetPlatformHandle);
  EXPECT_EQ(P.SmmInit, &ReturnSuccess);
  EXPECT_EQ(P.PlatformHooks, &PlatformHooks);
  EXPECT_EQ(P.GetRoutingTable, &GetRoutingTable);
  EXPECT_EQ(P.TranslatePirq, &TranslatePirq);
  EXPECT_EQ(P.PrepareToBoot, &PrepareToBoot);
  EXPECT_EQ(LegacyBiosPlatformInstance.Reserved, &ReturnSuccess);

  // The stubs are called with null and with real arguments, since their answer must not depend on
  // either.
  int Anything = 7;
  EXPECT_EQ(P.SmmInit(nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(P.SmmInit(L.Platform, &Anything), EFI_SUCCESS);
  EXPECT_EQ(LegacyBiosPlatformInstance.Reserved(L.Platform, &Anything), EFI_SUCCESS);
}

// The driver keeps its state in globals that outlast a machine. The inner scope ends the loaded
// machine first, so the checks see the globals as they stand with Fresh alive and nothing loaded
// into it.
TEST(Startup, EveryMachineStartsFromAFreshlyLoadedDriver) {
  {
    csmtest::LoadedMachine L;
    ASSERT_NE(LegacyBiosPlatformInstance.Protocol.GetPlatformInfo, nullptr);
  }
  sim::Machine Fresh;
  EXPECT_EQ(LegacyBiosPlatformInstance.Protocol.GetPlatformInfo, nullptr);
  EXPECT_EQ(BootServices, nullptr);
  EXPECT_EQ(ActiveInstallHook, &ProtocolInstallHook);
}

// The lookup's own status is not passed on: EFI_NOT_FOUND goes in and EFI_UNSUPPORTED comes out,
// by an ordinary return and not through Exit.
TEST(Startup, LoadedImageLookupFailingEndsTheStartWithoutTheEntry) {
  sim::Machine M;
  M.FailNext("HandleProtocol", EFI_NOT_FOUND);
  auto Result = M.LoadDriver();
  EXPECT_EQ(Result.Status, EFI_UNSUPPORTED);
  EXPECT_FALSE(Result.Exited);
  EXPECT_EQ(M.CountCalls("InstallProtocolInterface"), 0u);
  EXPECT_EQ(M.Platform(), nullptr);
}

// A UEFI warning has the top bit clear, so EFI_ERROR is false for it. Comparing the status with
// EFI_SUCCESS instead would turn this start into a failure.
TEST(Startup, AWarningFromTheLoadedImageLookupStillOpensIt) {
  sim::Machine M;
  M.FailNext("HandleProtocol", EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ(M.LoadDriver().Status, EFI_SUCCESS);
}

TEST(Startup, FallsBackToInstallMultipleWhenTheLayerFails) {
  sim::Machine M;
  M.FailNext("InstallProtocolInterface", EFI_OUT_OF_RESOURCES);
  auto Result = M.LoadDriver();
  EXPECT_EQ(Result.Status, EFI_SUCCESS);
  EXPECT_FALSE(Result.Exited);
  EXPECT_EQ(M.CountCalls("InstallMultipleProtocolInterfaces"), 1u);
  EXPECT_EQ(M.Platform(), &LegacyBiosPlatformInstance.Protocol);
}

// When both installations fail, the fallback's status ends the image through
// Exit unchanged, errors and warnings alike.
class FailedInstallation : public ::testing::TestWithParam<EFI_STATUS> {};

// Exit must be the last service in the trace, so nothing is called after the image has ended.
TEST_P(FailedInstallation, ExitsWithTheFallbackStatus) {
  sim::Machine M;
  M.FailNext("InstallProtocolInterface", EFI_OUT_OF_RESOURCES);
  M.FailNext("InstallMultipleProtocolInterfaces", GetParam());
  auto Result = M.LoadDriver();
  EXPECT_TRUE(Result.Exited);
  EXPECT_EQ(Result.Status, GetParam());
  ASSERT_FALSE(M.TraceLog().empty());
  EXPECT_EQ(M.TraceLog().back().Service, "Exit");
  EXPECT_EQ(M.Platform(), nullptr);
}

// The warning counts as a failure here, although the loaded-image lookup accepts the same value.
INSTANTIATE_TEST_SUITE_P(Statuses, FailedInstallation,
                         ::testing::Values(EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES, HOOK_STATUS_CONTINUE,
                                           EFI_WARN_BUFFER_TOO_SMALL));

INT32 ReturnsZeroA() {
  Calls.push_back("a");
  return 0;
}
INT32 ReturnsTwo() {
  Calls.push_back("two");
  return 2;
}
INT32 ReturnsZeroB() {
  Calls.push_back("b");
  return 0;
}
INT32 ReturnsMinusOne() {
  Calls.push_back("minus one");
  return -1;
}

TEST(RunInitializers, StopsAtTheFirstNonzeroResult) {
  struct Case {
    std::vector<INITIALIZER_FUNCTION> List;
    INT32 Result;
    std::vector<std::string> Calls;
  };
  // In the fourth case the walk logs "a", then "two", takes 2 as its result and stops, so "b" is
  // missing from the log. Null slots are stepped over without ending the walk.
  const std::vector<Case> Cases = {
      {{nullptr, ReturnsTwo, ReturnsZeroA}, 2, {"two"}},
      {{ReturnsZeroA, nullptr, ReturnsZeroB}, 0, {"a", "b"}},
      {{nullptr, nullptr}, 0, {}},
      {{ReturnsZeroA, ReturnsTwo, ReturnsZeroB}, 2, {"a", "two"}},
      // Below zero is nonzero too.
      {{ReturnsMinusOne, ReturnsZeroA}, -1, {"minus one"}},
  };
  for (const Case& C : Cases) {
    Calls.clear();
    EXPECT_EQ(RunInitializers(C.List.data(), C.List.data() + C.List.size()), C.Result);
    EXPECT_EQ(Calls, C.Calls);
  }
  Calls.clear();
  // The one slot would give 2 if it were called, so a result of 0 shows that the bounds are
  // compared before the first slot is read.
  INITIALIZER_FUNCTION One[] = {ReturnsTwo};
  EXPECT_EQ(RunInitializers(One + 1, One), 0);  // start not below the end
  EXPECT_TRUE(Calls.empty());
}

void NoteA() { Calls.push_back("a"); }
void NoteB() { Calls.push_back("b"); }

TEST(RunFunctionList, SkipsNullSlotsAndEmptyRanges) {
  LIST_FUNCTION List[] = {NoteA, nullptr, NoteB};
  Calls.clear();
  RunFunctionList(List, List + 3);
  EXPECT_EQ(Calls, (std::vector<std::string>{"a", "b"}));
  Calls.clear();
  // A null start lies below any real end, so comparing the bounds is not enough to stop this walk;
  // it would begin reading at address 0.
  RunFunctionList(nullptr, List + 3);
  RunFunctionList(List, nullptr);
  RunFunctionList(List + 3, List);
  EXPECT_TRUE(Calls.empty());
}

void A0() { Calls.push_back("a0"); }
void A1() { Calls.push_back("a1"); }
void A2() { Calls.push_back("a2"); }
void B0() { Calls.push_back("b0"); }
void B1() { Calls.push_back("b1"); }
void C0() { Calls.push_back("c0"); }

TEST(ExitImage, RunsEachBlockLastSlotFirstThenExits) {
  csmtest::LoadedMachine L;
  EXIT_CALLBACK_BLOCK Empty{};
  // The count is signed. Slot 0 is filled all the same, so a call made despite the count would
  // show up as "c0".
  Empty.Count = -1;
  Empty.Functions[0] = C0;  // a block whose count is not positive calls nothing
  EXIT_CALLBACK_BLOCK B{};
  B.Next = &Empty;
  B.Count = 2;
  B.Functions[0] = B0;
  B.Functions[1] = B1;
  EXIT_CALLBACK_BLOCK A{};
  A.Next = &B;
  A.Count = 3;
  A.Functions[0] = A0;
  A.Functions[1] = A1;
  A.Functions[2] = A2;
  ExitCallbackChain = &A;
  Calls.clear();
  // Loading the driver has already left calls in the trace; without this the size check below
  // could not expect Exit alone.
  L.M.ClearTrace();

  // The optional holds a value if Exit was reached, and that value is the status Exit was given.
  auto Exited = L.M.RunCatchingExit([] { ExitImage(0x800000000000000EULL); });
  ASSERT_TRUE(Exited.has_value());
  EXPECT_EQ(*Exited, 0x800000000000000EULL);
  EXPECT_EQ(Calls, (std::vector<std::string>{"a2", "a1", "a0", "b1", "b0"}));
  ASSERT_EQ(L.M.TraceLog().size(), 1u);
  EXPECT_EQ(L.M.TraceLog()[0].Service, "Exit");
  // The blocks live on this test's stack, so the global chain must let go of them before the
  // function returns.
  ExitCallbackChain = nullptr;
}

}  // namespace
