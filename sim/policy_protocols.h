// The two platform policy protocols as their installers lay them out, for a
// board whose policy components publish them through the driver's
// installation layer. Only the fields the layer's hook reads or writes are
// modelled; every block is zero-filled host memory kept alive by the machine.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/machine.h"

namespace sim {

class BoardField;

struct PolicyProtocols {
  // DEVICE_POLICY_PROTOCOL: the interface points to its configuration block.
  uint8_t* DeviceInterface = nullptr;
  uint8_t* DeviceConfigBlock = nullptr;
  // CPU_POLICY_PROTOCOL: the interface points to the feature block and the
  // power-management block, which points to the power-limit block.
  uint8_t* CpuInterface = nullptr;
  uint8_t* CpuFeatureBlock = nullptr;
  uint8_t* CpuPowerManagementBlock = nullptr;
  uint8_t* CpuPowerLimitBlock = nullptr;

  static constexpr size_t kDeviceInterfaceSize = 32;
  static constexpr size_t kDeviceConfigBlockSize = 176;
  static constexpr size_t kCpuInterfaceSize = 24;
  static constexpr size_t kCpuFeatureBlockSize = 4;
  static constexpr size_t kCpuPowerManagementBlockSize = 56;
  static constexpr size_t kCpuPowerLimitBlockSize = 12;
};

// Board section "policy_protocols":
//   {"device": {"override_count": 0},
//    "cpu": {"feature_flags": "0x00", "power_limits": "hex, up to 12 bytes"}}
// Either member may be left out; a board without the section installs no
// policy protocol.
void LoadPolicyProtocolsSection(Machine& M, const BoardField& Section);

}  // namespace sim
