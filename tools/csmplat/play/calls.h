// Protocol calls as csmplat plays them: the standard boot flow is a list of
// these, and a calls file (run --calls) names its own list in JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace csmplat {

struct PlannedCall {
  std::string Member;  // GetPlatformInfo, GetPlatformHandle, SmmInit, PlatformHooks,
                       // GetRoutingTable, TranslatePirq, PrepareToBoot
  std::string Where;   // "calls[3]" in a calls file, "standard flow" otherwise

  // GetPlatformInfo, GetPlatformHandle, PlatformHooks.
  uint32_t Mode = 0;
  uint16_t Type = 0;

  // GetPlatformInfo: the legacy segment:offset passed, or the area the tool
  // reserved after the previous call of the same mode.
  uint16_t Segment = 0, Offset = 0;
  bool UseReserved = false;
  bool Reserve = false;           // reserve an F-segment area of the size and alignment returned
  std::optional<uint32_t> Grant;  // bytes the driver may write at the address during the call
  bool Copy = true;               // copy the returned table to a nonzero address afterwards

  // GetPlatformHandle: HDD_INFO records the caller provides (0: no array).
  uint32_t HddRecords = 0;

  // GetRoutingTable: which outputs are asked for; Place copies $PIR into the F-segment.
  bool Pir = true, Priority = true, Place = true;

  // TranslatePirq: device given as a routing row's device byte (device x 8).
  uint64_t Bus = 0, Device = 0, Function = 0;
  uint8_t Pin = 0;

  // PrepareToBoot: BBS device type of the boot device path (none: null path)
  // and the boot table's SIO flags word before the call (none: the board's
  // legacy-BIOS boot table, or both A20 flags set without one).
  std::optional<uint16_t> DeviceType;
  std::optional<uint32_t> BootFlags;
};

// Reads a calls file: {"calls": [ {"member": ..., arguments...}, ... ]}.
// Throws sim::BoardError naming the file, the field and what was expected.
std::vector<PlannedCall> ReadCallsFile(const std::string& Path);
std::vector<PlannedCall> ParseCalls(const std::string& Text, const std::string& File);

// A call by member and mode or device: "GetPlatformInfo EfiGetPlatformBinaryMpTable",
// "TranslatePirq 00:1f.2 INTB".
std::string CallName(const PlannedCall& Call);

// Names of the modes, as the calls file may spell them, and back.
std::string InfoModeName(uint32_t Mode);
std::string HandleModeName(uint32_t Mode);
std::string HookModeName(uint32_t Mode);

// Mode values the standard flow uses.
inline constexpr uint32_t kModeMpTable = 0;
inline constexpr uint32_t kModeOem16 = 2;
inline constexpr uint32_t kModeSystemRom = 5;
inline constexpr uint32_t kHandleVga = 0, kHandleIde = 1, kHandleIsa = 2;
inline constexpr uint32_t kHookPrepareToScanRom = 0, kHookShadowServiceRoms = 1;
// HDD_INFO records a legacy BIOS provides (MAX_IDE_CONTROLLER of the CSM).
inline constexpr uint32_t kLegacyHddRecords = 8;

}  // namespace csmplat
