#include "policy/policy_hooks.h"

#include "entry/protocol.h"
#include "entry/startup.h"
#include "lib/helpers.h"
#include "lib/unaligned.h"

// clang-format off
constinit const UINT8 PciDeviceOverrideTable[DEVICE_OVERRIDE_RECORD_SIZE * DEVICE_OVERRIDE_RECORD_COUNT] = {
  // vendor     device      bytes 4-7               u32 at 8                u32 at 12               u16 at 16   u16 at 18   u32 at 20
  0xEC, 0x10, 0x68, 0x81, 0xFF, 0xFF, 0xFF, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,
  0xEC, 0x10, 0x27, 0x52, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,
  0x86, 0x80, 0xB2, 0x08, 0xFF, 0xFF, 0xFF, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,
};
// clang-format on

namespace {

constexpr UINT16 PLATFORM_FLAGS_FORCE_BITS = 0x0200 | 0x0004;

constexpr UINT32 MSR_PLATFORM_INFO = 0xCE;
constexpr UINT32 MSR_RAPL_POWER_UNIT = 0x606;
constexpr UINT32 MSR_PKG_POWER_INFO = 0x614;
constexpr UINT32 MSR_CONFIG_TDP_NOMINAL = 0x648;
constexpr UINTN CONFIG_TDP_LEVELS_SHIFT = 33;
constexpr UINT64 CONFIG_TDP_LEVELS_MASK = 0x3;
constexpr UINT64 PACKAGE_TDP_MASK = 0x7FFF;
constexpr UINT64 POWER_UNIT_MASK = 0xF;
constexpr UINT8 POWER_LIMIT_TIME_WINDOW = 28;

// A field of a foreign structure, at its byte offset from Base.
UINT8* FieldAt(VOID* Base, UINTN Offset) { return static_cast<UINT8*>(Base) + Offset; }

void AttachDeviceOverrides(VOID* DevicePolicy) {
  VOID* Overrides = AllocateZeroRuntimePool(sizeof(PciDeviceOverrideTable));
  // Without a runtime copy there is nothing to hand over: the policy keeps
  // its own count and pointer rather than pointing at nothing.
  if (Overrides == nullptr) return;
  UINT8* ConfigBlock = static_cast<UINT8*>(ReadUnalignedPointer(FieldAt(DevicePolicy, DEVICE_POLICY_CONFIG_BLOCK_OFFSET)));
  WriteUnalignedPointer(ConfigBlock + DEVICE_POLICY_OVERRIDE_TABLE_OFFSET, Overrides);
  ConfigBlock[DEVICE_POLICY_OVERRIDE_COUNT_OFFSET] = DEVICE_OVERRIDE_RECORD_COUNT;
  BootServices->CopyMem(Overrides, PciDeviceOverrideTable, sizeof(PciDeviceOverrideTable));
}

// One power unit is 1/2^n watt. The register allows n up to 15; the divisor
// is held wide enough for every n, so n of 8 and more divide exactly too.
UINT32 PowerUnitDivisor(UINT64 Exponent) { return static_cast<UINT32>(ShiftLeft64(1, Exponent)); }

// The boost limit: 125 % of the package power, rounded half up, in integers.
UINT16 BoostPower(UINT16 PackagePower) {
  UINT32 Scaled = static_cast<UINT32>(PackagePower) * 125;
  UINT32 Result = Scaled / 100;
  if (2 * (Scaled % 100) >= 100) ++Result;
  return static_cast<UINT16>(Result);
}

}  // namespace

EFI_STATUS ProtocolInstallHook(EFI_HANDLE*, const EFI_GUID* Guid, VOID* Interface, EFI_STATUS* HookStatus) {
  *HookStatus = 0;
  if (GuidsEqual(Guid, &DEVICE_POLICY_PROTOCOL_GUID)) AttachDeviceOverrides(Interface);
  if (GuidsEqual(Guid, &CPU_POLICY_PROTOCOL_GUID)) ApplyCpuPowerPolicy(Interface);
  return HOOK_STATUS_CONTINUE;
}

EFI_STATUS ReadPlatformFlags(UINT16* Flags) {
  VOID* HobList = nullptr;
  if (FindConfigurationTable(&EFI_HOB_LIST_GUID, &HobList) != EFI_SUCCESS) return EFI_NOT_FOUND;
  auto* Cursor = static_cast<EFI_HOB_GENERIC_HEADER*>(HobList);
  VOID* Data = nullptr;
  UINTN DataSize = 0;
  EFI_STATUS Status = NextGuidExtensionHob(&Cursor, &PLATFORM_FLAGS_HOB_GUID, &Data, &DataSize);
  if (EFI_ERROR(Status)) return Status;
  // A HOB too short to hold the pointer, or one that points nowhere, carries
  // no flags word: the same as having no such HOB.
  if (DataSize < PLATFORM_FLAGS_POINTER_OFFSET + sizeof(UINT64)) return EFI_NOT_FOUND;
  const VOID* FlagsStructure = ReadUnalignedPointer(FieldAt(Data, PLATFORM_FLAGS_POINTER_OFFSET));
  if (FlagsStructure == nullptr) return EFI_NOT_FOUND;
  *Flags = ReadUnaligned16(static_cast<const UINT8*>(FlagsStructure) + PLATFORM_FLAGS_WORD_OFFSET);
  return EFI_SUCCESS;
}

void ApplyCpuPowerPolicy(VOID* CpuPolicy) {
  UINT16 PlatformFlags = 0;
  EFI_STATUS Status = ReadPlatformFlags(&PlatformFlags);
  UINT8* FeatureBlock = static_cast<UINT8*>(ReadUnalignedPointer(FieldAt(CpuPolicy, CPU_POLICY_FEATURE_BLOCK_OFFSET)));
  if (EFI_ERROR(Status) || (PlatformFlags & PLATFORM_FLAGS_FORCE_BITS) != 0) {
    FeatureBlock[CPU_FEATURE_FLAGS_OFFSET] |= CPU_FEATURE_PLATFORM_FLAG;
  } else {
    FeatureBlock[CPU_FEATURE_FLAGS_OFFSET] &= static_cast<UINT8>(~CPU_FEATURE_PLATFORM_FLAG);
  }

  VOID* PmBlock = ReadUnalignedPointer(FieldAt(CpuPolicy, CPU_POLICY_PM_BLOCK_OFFSET));
  UINT8* Limits = static_cast<UINT8*>(ReadUnalignedPointer(FieldAt(PmBlock, CPU_PM_POWER_LIMIT_BLOCK_OFFSET)));
  if (Limits[POWER_LIMIT_REQUEST_OFFSET] != 1) return;
  if ((ShiftRight64(ReadMsr64(MSR_PLATFORM_INFO), CONFIG_TDP_LEVELS_SHIFT) & CONFIG_TDP_LEVELS_MASK) == 0) return;

  Limits[POWER_LIMIT_ENABLE_OFFSET] = 1;
  Limits[POWER_LIMIT_LOCK_OFFSET] = 0;
  UINT8 Ratio = static_cast<UINT8>(ReadMsr64(MSR_CONFIG_TDP_NOMINAL));
  UINT64 RawPower = ReadMsr64(MSR_PKG_POWER_INFO) & PACKAGE_TDP_MASK;
  UINT64 Exponent = ReadMsr64(MSR_RAPL_POWER_UNIT) & POWER_UNIT_MASK;
  UINT64 PackagePower = Divide64By32(RawPower, PowerUnitDivisor(Exponent));
  WriteUnaligned16(Limits + POWER_LIMIT_PACKAGE_POWER_OFFSET, static_cast<UINT16>(PackagePower));
  // The boost follows the package power as stored, cut to 16 bits.
  UINT16 StoredPackagePower = ReadUnaligned16(Limits + POWER_LIMIT_PACKAGE_POWER_OFFSET);
  WriteUnaligned16(Limits + POWER_LIMIT_BOOST_POWER_OFFSET, BoostPower(StoredPackagePower));
  Limits[POWER_LIMIT_TIME_WINDOW_OFFSET] = POWER_LIMIT_TIME_WINDOW;
  Limits[POWER_LIMIT_RATIO_OFFSET] = static_cast<UINT8>(Ratio - 1);
  Limits[POWER_LIMIT_TDP_LEVEL_OFFSET] = 0;
}
