// The pre-install hook's amendments to the two policy protocols, exercised
// by passing them through the installation layer as their installers would.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "entry/protocol.h"
#include "lib/unaligned.h"
#include "policy/policy_hooks.h"
#include "tests/support/fixtures.h"

namespace {

// A device policy protocol as its installer lays it out.
struct DevicePolicy {
  std::array<uint8_t, 32> Interface{};
  std::array<uint8_t, 176> ConfigBlock{};
  DevicePolicy() {
    WriteUnalignedPointer(&Interface[DEVICE_POLICY_CONFIG_BLOCK_OFFSET], ConfigBlock.data());
    ConfigBlock[DEVICE_POLICY_OVERRIDE_COUNT_OFFSET] = 0x77;
  }
  VOID* Records() const { return ReadUnalignedPointer(&ConfigBlock[DEVICE_POLICY_OVERRIDE_TABLE_OFFSET]); }
};

// A CPU policy protocol as its installer lays it out.
struct CpuPolicy {
  std::array<uint8_t, 24> Interface{};
  std::array<uint8_t, 4> Features{};
  std::array<uint8_t, 56> PowerManagement{};
  std::array<uint8_t, 12> Limits{};
  CpuPolicy() {
    WriteUnalignedPointer(&Interface[CPU_POLICY_FEATURE_BLOCK_OFFSET], Features.data());
    WriteUnalignedPointer(&Interface[CPU_POLICY_PM_BLOCK_OFFSET], PowerManagement.data());
    WriteUnalignedPointer(&PowerManagement[CPU_PM_POWER_LIMIT_BLOCK_OFFSET], Limits.data());
  }
  uint16_t Word(unsigned Offset) const { return ReadUnaligned16(&Limits[Offset]); }
};

// The platform flags HOB: data offset 22 points to a structure whose word at
// offset 8 is the flags word.
void InstallPlatformFlags(sim::Machine& M, uint16_t Flags) {
  std::vector<uint8_t> Structure(16, 0);
  WriteUnaligned16(&Structure[PLATFORM_FLAGS_WORD_OFFSET], Flags);
  uint8_t* Target = M.KeepAlive(Structure);
  std::vector<uint8_t> Data(32, 0);
  WriteUnalignedPointer(&Data[PLATFORM_FLAGS_POINTER_OFFSET], Target);
  sim::HobListBuilder().Raw(3, 16).Guid(PLATFORM_FLAGS_HOB_GUID, Data).Install(M);
}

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
  ASSERT_EQ(Install(DEVICE_POLICY_PROTOCOL_GUID, P.Interface.data()), EFI_SUCCESS);
  EXPECT_EQ(P.ConfigBlock[DEVICE_POLICY_OVERRIDE_COUNT_OFFSET], 3);
  VOID* Copy = P.Records();
  ASSERT_TRUE(L.M.IsLiveBlock(Copy));
  EXPECT_EQ(L.M.Block(Copy)->Type, EfiRuntimeServicesData);
  EXPECT_EQ(std::memcmp(Copy, PciDeviceOverrideTable, sizeof PciDeviceOverrideTable), 0);
  EXPECT_NE(Copy, static_cast<const VOID*>(PciDeviceOverrideTable));
  EXPECT_EQ(L.M.InterfaceOf(Handle, DEVICE_POLICY_PROTOCOL_GUID), P.Interface.data());
  // The list as the board defines it: vendor and device of each record.
  const uint16_t Ids[][2] = {{0x10EC, 0x8168}, {0x10EC, 0x5227}, {0x8086, 0x08B2}};
  for (int Row = 0; Row < 3; ++Row) {
    EXPECT_EQ(ReadUnaligned16(&PciDeviceOverrideTable[Row * 24]), Ids[Row][0]);
    EXPECT_EQ(ReadUnaligned16(&PciDeviceOverrideTable[Row * 24 + 2]), Ids[Row][1]);
  }
}

// Without a runtime copy there is nothing to point at: the policy keeps what
// it had and is still installed.
TEST_F(Policy, AFailedRuntimeAllocationLeavesTheDevicePolicyAsItWas) {
  DevicePolicy P;
  L.M.FailNext("AllocatePool");
  ASSERT_EQ(Install(DEVICE_POLICY_PROTOCOL_GUID, P.Interface.data()), EFI_SUCCESS);
  EXPECT_EQ(P.ConfigBlock[DEVICE_POLICY_OVERRIDE_COUNT_OFFSET], 0x77);
  EXPECT_EQ(P.Records(), nullptr);
  EXPECT_EQ(L.M.HandlesWith(DEVICE_POLICY_PROTOCOL_GUID).size(), 1u);
}

TEST(PolicyFlags, PlatformFlagsDecideTheFeatureBit) {
  struct Case {
    const char* Name;
    int Flags;  // -1: no HOB list, -2: a HOB list without the flags HOB
    uint8_t Before;
    uint8_t After;
  };
  const Case Cases[] = {
      {"bit 9", 0x0200, 0x00, 0x02}, {"bit 2", 0x0004, 0xF1, 0xF3}, {"none", 0x0000, 0xFF, 0xFD},
      {"bit 0", 0x0001, 0x02, 0x00}, {"no list", -1, 0x40, 0x42},  {"no HOB", -2, 0x00, 0x02},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    csmtest::LoadedMachine Fresh;
    if (C.Flags >= 0) InstallPlatformFlags(Fresh.M, static_cast<uint16_t>(C.Flags));
    if (C.Flags == -2) sim::HobListBuilder().Raw(3, 16).Install(Fresh.M);
    CpuPolicy P;
    P.Features[CPU_FEATURE_FLAGS_OFFSET] = C.Before;
    EFI_HANDLE H = nullptr;
    EFI_STATUS S = 0;
    ASSERT_EQ(InstallProtocolsWithHooks(Fresh.M.BootServices(), &H, &S, &CPU_POLICY_PROTOCOL_GUID,
                                        P.Interface.data(), nullptr),
              EFI_SUCCESS);
    EXPECT_EQ(P.Features[CPU_FEATURE_FLAGS_OFFSET], C.After);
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
    P.Limits[POWER_LIMIT_REQUEST_OFFSET] = C.Request;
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
  };
  const Case Cases[] = {
      {3, 0x2A0, 0x18, 84, 105, 0x17},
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
    SetTdpMsrs(1ULL << 34, C.PowerUnit, C.PackageInfo, C.Nominal);
    CpuPolicy P;
    P.Limits.fill(0xA5);
    P.Limits[POWER_LIMIT_REQUEST_OFFSET] = 1;
    ApplyCpuPowerPolicy(P.Interface.data());
    EXPECT_EQ(P.Limits[POWER_LIMIT_ENABLE_OFFSET], 1);
    EXPECT_EQ(P.Limits[POWER_LIMIT_LOCK_OFFSET], 0);
    EXPECT_EQ(P.Limits[3], 0xA5);
    EXPECT_EQ(P.Word(POWER_LIMIT_PACKAGE_POWER_OFFSET), C.Package);
    EXPECT_EQ(P.Word(POWER_LIMIT_BOOST_POWER_OFFSET), C.Boost);
    EXPECT_EQ(P.Limits[POWER_LIMIT_TIME_WINDOW_OFFSET], 28);
    EXPECT_EQ(P.Limits[POWER_LIMIT_RATIO_OFFSET], C.Ratio);
    EXPECT_EQ(P.Limits[POWER_LIMIT_TDP_LEVEL_OFFSET], 0);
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
