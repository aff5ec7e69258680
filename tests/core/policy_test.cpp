// The pre-install hook's amendments to the two policy protocols, exercised
// by passing them through the installation layer as their installers would.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "entry/protocol.h"
#include "lib/unaligned.h"
#include "policy/policy_hooks.h"
#include "tests/support/fixtures.h"

namespace {

// The installers' layouts, written out as the policy components define them
// rather than taken from the driver's constants, so that a wrong constant in
// the driver shows here.
constexpr unsigned DeviceConfigBlockAt = 24;  // interface: pointer to the config block
constexpr unsigned OverrideCountAt = 164;     // config block: record count
constexpr unsigned OverrideTableAt = 168;     // config block: pointer to the records
constexpr unsigned FeatureBlockAt = 8;        // CPU interface: pointer to the feature block
constexpr unsigned PmBlockAt = 16;            // CPU interface: pointer to the power-management block
constexpr unsigned FeatureFlagsAt = 2;        // feature block: the flags byte
constexpr unsigned PowerLimitBlockAt = 48;    // power-management block: pointer to the limits
constexpr EFI_GUID DevicePolicyGuid = {0x9797AAF8, 0xE49B, 0x4F02, {0xA3, 0x68, 0xC8, 0x14, 0x8D, 0x2B, 0xC9, 0xE7}};
constexpr EFI_GUID CpuPolicyGuid = {0x1279E288, 0x24CD, 0x47E9, {0x96, 0xBA, 0xD7, 0xA3, 0x8C, 0x17, 0xBD, 0x64}};

// A device policy protocol as its installer lays it out.
struct DevicePolicy {
  std::array<uint8_t, 32> Interface{};
  std::array<uint8_t, 176> ConfigBlock{};
  DevicePolicy() {
    WriteUnalignedPointer(&Interface[DeviceConfigBlockAt], ConfigBlock.data());
    ConfigBlock[OverrideCountAt] = 0x77;
  }
  VOID* Records() const { return ReadUnalignedPointer(&ConfigBlock[OverrideTableAt]); }
};

// A CPU policy protocol as its installer lays it out.
struct CpuPolicy {
  std::array<uint8_t, 24> Interface{};
  std::array<uint8_t, 4> Features{};
  std::array<uint8_t, 56> PowerManagement{};
  std::array<uint8_t, 12> Limits{};
  CpuPolicy() {
    WriteUnalignedPointer(&Interface[FeatureBlockAt], Features.data());
    WriteUnalignedPointer(&Interface[PmBlockAt], PowerManagement.data());
    WriteUnalignedPointer(&PowerManagement[PowerLimitBlockAt], Limits.data());
  }
  uint16_t Word(unsigned Offset) const { return ReadUnaligned16(&Limits[Offset]); }
};

struct Policy : ::testing::Test {
  csmtest::LoadedMachine L;
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS HookStatus = 0;

  EFI_STATUS Install(const EFI_GUID& Guid, VOID* Interface) {
    return InstallProtocolsWithHooks(L.M.BootServices(), &Handle, &HookStatus, &Guid, Interface, nullptr);
  }
  void SetTdpMsrs(uint64_t PlatformInfo, uint64_t PowerUnit, uint64_t PackageInfo, uint64_t Nominal) {
    L.M.SetMsr(0xCE, PlatformInfo);
    L.M.SetMsr(0x606, PowerUnit);
    L.M.SetMsr(0x614, PackageInfo);
    L.M.SetMsr(0x648, Nominal);
  }
};

TEST_F(Policy, DevicePolicyGetsARuntimeCopyOfTheOverrideList) {
  DevicePolicy P;
  ASSERT_EQ(Install(DevicePolicyGuid, P.Interface.data()), EFI_SUCCESS);
  EXPECT_EQ(P.ConfigBlock[OverrideCountAt], 3);
  VOID* Copy = P.Records();
  ASSERT_TRUE(L.M.IsLiveBlock(Copy));
  EXPECT_EQ(L.M.Block(Copy)->Type, EfiRuntimeServicesData);
  EXPECT_NE(Copy, static_cast<const VOID*>(PciDeviceOverrideTable));
  EXPECT_EQ(L.M.InterfaceOf(Handle, DevicePolicyGuid), P.Interface.data());
  // The list as the board defines it, record by record.
  // clang-format off
  const std::array<uint8_t, 72> Expected = {
    0xEC, 0x10, 0x68, 0x81, 0xFF, 0xFF, 0xFF, 0x00, 3, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF,
    0xEC, 0x10, 0x27, 0x52, 0xFF, 0xFF, 0xFF, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF,
    0x86, 0x80, 0xB2, 0x08, 0xFF, 0xFF, 0xFF, 0x00, 2, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF,
  };
  // clang-format on
  EXPECT_EQ(L.M.Block(Copy)->Size, Expected.size());
  EXPECT_EQ(std::memcmp(Copy, Expected.data(), Expected.size()), 0);
}

// Without a runtime copy there is nothing to point at: the policy keeps what
// it had and is still installed.
TEST_F(Policy, AFailedRuntimeAllocationLeavesTheDevicePolicyAsItWas) {
  DevicePolicy P;
  L.M.FailNext("AllocatePool");
  ASSERT_EQ(Install(DevicePolicyGuid, P.Interface.data()), EFI_SUCCESS);
  EXPECT_EQ(P.ConfigBlock[OverrideCountAt], 0x77);
  EXPECT_EQ(P.Records(), nullptr);
  EXPECT_EQ(L.M.HandlesWith(DevicePolicyGuid).size(), 1u);
}

// The HOB lists are given as a board's "hobs" section; a platform-flags entry
// puts, at data offset 22 of the HOB, a pointer to a structure whose word at
// offset 8 is the flags word. A flags HOB that cannot carry that pointer, or
// carries a null one, or lies behind a GUID HOB too short for its own name,
// counts as unreadable, like a missing one.
TEST(PolicyFlags, PlatformFlagsDecideTheFeatureBit) {
  struct Case {
    const char* Name;
    const char* Hobs;  // null: no HOB list at all
    uint8_t Before;
    uint8_t After;
  };
  const Case Cases[] = {
      {"bit 9", R"([{"type": 3, "length": 16}, {"platform_flags": "0x0200"}])", 0x00, 0x02},
      {"bit 2", R"([{"platform_flags": "0x0004"}])", 0xF1, 0xF3},
      {"none", R"([{"platform_flags": "0x0000"}])", 0xFF, 0xFD},
      {"bit 0", R"([{"platform_flags": "0x0001"}])", 0x02, 0x00},
      {"no list", nullptr, 0x40, 0x42},
      {"no HOB", R"([{"type": 3, "length": 16}])", 0x00, 0x02},
      {"no data", R"([{"guid": "2038A6A9-28D0-445E-B8CD-204D13F21BC9"}])", 0x00, 0x02},
      {"24 data bytes", R"([{"guid": "2038A6A9-28D0-445E-B8CD-204D13F21BC9", "data": ")"
                        R"(111111111111111111111111111111111111111111111111"}])", 0x00, 0x02},
      {"null pointer", R"([{"guid": "2038A6A9-28D0-445E-B8CD-204D13F21BC9", "data": ")"
                       R"(000000000000000000000000000000000000000000000000000000000000"}])", 0x00, 0x02},
      {"short GUID HOB first", R"([{"type": 4, "length": 16}, {"platform_flags": "0x0000"}])", 0x00, 0x02},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    csmtest::LoadedMachine Fresh;
    if (C.Hobs != nullptr) {
      sim::LoadBoard(Fresh.M, std::string(R"({"name": "hobs", "hobs": )") + C.Hobs + "}",
                     sim::BoardContext{"hobs.json", ""});
    }
    CpuPolicy P;
    P.Features[FeatureFlagsAt] = C.Before;
    EFI_HANDLE H = nullptr;
    EFI_STATUS S = 0;
    ASSERT_EQ(InstallProtocolsWithHooks(Fresh.M.BootServices(), &H, &S, &CpuPolicyGuid, P.Interface.data(), nullptr),
              EFI_SUCCESS);
    EXPECT_EQ(P.Features[FeatureFlagsAt], C.After);
    EXPECT_EQ(P.Limits, (std::array<uint8_t, 12>{}));  // not asked for power limits
  }
}

TEST(PolicyLimits, PowerLimitsAreLeftAloneUnlessAskedForAndOffered) {
  struct Case {
    uint8_t Request;
    uint64_t PlatformInfo;
  };
  for (Case C : {Case{2, 1ULL << 33}, Case{0, 1ULL << 33}, Case{1, 0}, Case{1, ~(3ULL << 33)}}) {
    csmtest::LoadedMachine Fresh;
    Fresh.M.SetMsr(0xCE, C.PlatformInfo);
    CpuPolicy P;
    P.Limits.fill(0xA5);
    P.Limits[0] = C.Request;
    auto Before = P.Limits;
    ApplyCpuPowerPolicy(P.Interface.data());
    EXPECT_EQ(P.Limits, Before);
  }
}

TEST_F(Policy, PowerLimitsComeFromTheTdpRegisters) {
  struct Case {
    uint64_t PowerUnit, PackageInfo, Nominal;
    uint16_t Package, Boost;
    uint8_t Ratio;
    uint64_t PlatformInfo = 1ULL << 34;  // either of bits 34-33 offers the levels
  };
  const Case Cases[] = {
      {3, 0x2A0, 0x18, 84, 105, 0x17},
      {3, 0x2A0, 0x18, 84, 105, 0x17, 1ULL << 33},
      {0, 15, 0x20, 15, 19, 0x1F},          // 18.75 rounds up
      {0, 2, 0x20, 2, 3, 0x1F},             // 2.5 rounds up
      {0, 37, 0x20, 37, 46, 0x1F},          // 46.25 rounds down
      {3, 0xFFFF82A0, 0x118, 84, 105, 0x17},  // bits 15 and up of 0x614, bits 8 and up of 0x648 ignored
      {0, 0x7FFF, 0x00, 32767, 40959, 0xFF},
      {0xF3, 0x2A0, 0x18, 84, 105, 0x17},  // only bits 3-0 of 0x606 count
      // An exponent of 8 or more still divides by 2^n exactly, as the
      // register defines the unit.
      {8, 0x7FFF, 0x18, 127, 159, 0x17},
      {15, 0x7FFF, 0x18, 0, 0, 0x17},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.PowerUnit);
    SetTdpMsrs(C.PlatformInfo, C.PowerUnit, C.PackageInfo, C.Nominal);
    CpuPolicy P;
    P.Limits.fill(0xA5);
    P.Limits[0] = 1;
    ApplyCpuPowerPolicy(P.Interface.data());
    EXPECT_EQ(P.Limits[1], 1);
    EXPECT_EQ(P.Limits[2], 0);
    EXPECT_EQ(P.Limits[3], 0xA5);
    EXPECT_EQ(P.Word(4), C.Package);
    EXPECT_EQ(P.Word(6), C.Boost);
    EXPECT_EQ(P.Limits[8], 28);
    EXPECT_EQ(P.Limits[9], C.Ratio);
    EXPECT_EQ(P.Limits[10], 0);
    EXPECT_EQ(P.Limits[11], 0xA5);
  }
}

TEST_F(Policy, AnyOtherGuidIsLeftUntouched) {
  std::array<uint8_t, 64> Interface{};
  Interface.fill(0x5A);
  auto Before = Interface;
  EFI_STATUS Hook = 0x1234;
  constexpr EFI_GUID Other = {0x1279E288, 0x24CD, 0x47E9, {0x96, 0xBA, 0xD7, 0xA3, 0x8C, 0x17, 0xBD, 0x65}};
  EXPECT_EQ(ProtocolInstallHook(&Handle, &Other, Interface.data(), &Hook), HOOK_STATUS_CONTINUE);
  EXPECT_EQ(Hook, 0u);
  EXPECT_EQ(Interface, Before);
  EXPECT_EQ(L.M.CountCalls("AllocatePool"), 0u);
}

}  // namespace
