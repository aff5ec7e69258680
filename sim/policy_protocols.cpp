/*
 * Builds the policy protocols a board's JSON section asks for, as zero-filled blocks that point to
 * one another the way the driver's hook will follow them. Blocks are allocated first and kept
 * alive by the machine, then linked through stored pointers, and last given the few bytes the
 * board sets. A member left out of the section leaves its pointers null in the attached
 * PolicyProtocols.
 */
#include "sim/policy_protocols.h"

#include <algorithm>
#include <cstring>

#include "policy/policy_hooks.h"
#include "sim/board.h"

namespace sim {

namespace {

void StorePointer(uint8_t* At, const void* Pointer) {
  // Copied bytewise because a uint8_t block promises no alignment for a pointer-sized store.
  auto Value = reinterpret_cast<uintptr_t>(Pointer);
  std::memcpy(At, &Value, sizeof Value);
}

}  // namespace

void LoadPolicyProtocolsSection(Machine& M, const BoardField& Section) {
  Section.Only({"device", "cpu", "comment"});
  PolicyProtocols& P = M.Attach<PolicyProtocols>();
  if (auto Device = Section.Optional("device")) {
    Device->Only({"override_count", "comment"});
    P.DeviceInterface = M.KeepAlive(std::vector<uint8_t>(PolicyProtocols::kDeviceInterfaceSize, 0));
    P.DeviceConfigBlock = M.KeepAlive(std::vector<uint8_t>(PolicyProtocols::kDeviceConfigBlockSize, 0));
    StorePointer(P.DeviceInterface + DEVICE_POLICY_CONFIG_BLOCK_OFFSET, P.DeviceConfigBlock);
    // The 0xFF bound makes the cast to one byte lossless.
    P.DeviceConfigBlock[DEVICE_POLICY_OVERRIDE_COUNT_OFFSET] =
        static_cast<uint8_t>(Device->UintOr("override_count", 0, 0xFF));
  }
  if (auto Cpu = Section.Optional("cpu")) {
    Cpu->Only({"feature_flags", "power_limits", "comment"});
    P.CpuInterface = M.KeepAlive(std::vector<uint8_t>(PolicyProtocols::kCpuInterfaceSize, 0));
    P.CpuFeatureBlock = M.KeepAlive(std::vector<uint8_t>(PolicyProtocols::kCpuFeatureBlockSize, 0));
    P.CpuPowerManagementBlock = M.KeepAlive(std::vector<uint8_t>(PolicyProtocols::kCpuPowerManagementBlockSize, 0));
    P.CpuPowerLimitBlock = M.KeepAlive(std::vector<uint8_t>(PolicyProtocols::kCpuPowerLimitBlockSize, 0));
    StorePointer(P.CpuInterface + CPU_POLICY_FEATURE_BLOCK_OFFSET, P.CpuFeatureBlock);
    StorePointer(P.CpuInterface + CPU_POLICY_PM_BLOCK_OFFSET, P.CpuPowerManagementBlock);
    StorePointer(P.CpuPowerManagementBlock + CPU_PM_POWER_LIMIT_BLOCK_OFFSET, P.CpuPowerLimitBlock);
    P.CpuFeatureBlock[CPU_FEATURE_FLAGS_OFFSET] = static_cast<uint8_t>(Cpu->UintOr("feature_flags", 0, 0xFF));
    if (auto Limits = Cpu->Optional("power_limits")) {
      std::vector<uint8_t> Bytes = Limits->Bytes();
      // Checked before the copy, which has no bound of its own. Shorter input fills the block from
      // its start: 2 bytes leave the other 10 zero.
      if (Bytes.size() > PolicyProtocols::kCpuPowerLimitBlockSize) Limits->Fail("at most 12 bytes");
      std::copy(Bytes.begin(), Bytes.end(), P.CpuPowerLimitBlock);
    }
  }
}

}  // namespace sim
