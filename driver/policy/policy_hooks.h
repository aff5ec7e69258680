// The installation layer's pre-install hook and the amendments it makes to
// the two platform policy protocols when they pass through the layer.
#pragma once

#include "uefi/base.h"

inline constexpr EFI_GUID DEVICE_POLICY_PROTOCOL_GUID = {
    0x9797AAF8, 0xE49B, 0x4F02, {0xA3, 0x68, 0xC8, 0x14, 0x8D, 0x2B, 0xC9, 0xE7}};
inline constexpr EFI_GUID CPU_POLICY_PROTOCOL_GUID = {
    0x1279E288, 0x24CD, 0x47E9, {0x96, 0xBA, 0xD7, 0xA3, 0x8C, 0x17, 0xBD, 0x64}};
inline constexpr EFI_GUID PLATFORM_FLAGS_HOB_GUID = {
    0x2038A6A9, 0x28D0, 0x445E, {0xB8, 0xCD, 0x20, 0x4D, 0x13, 0xF2, 0x1B, 0xC9}};

// Layout of the device policy protocol, owned by its installer.
inline constexpr UINTN DEVICE_POLICY_CONFIG_BLOCK_OFFSET = 24;     // interface: pointer to the config block
inline constexpr UINTN DEVICE_POLICY_OVERRIDE_COUNT_OFFSET = 164;  // config block: record count (8 bits)
inline constexpr UINTN DEVICE_POLICY_OVERRIDE_TABLE_OFFSET = 168;  // config block: pointer to the records

// Layout of the CPU policy protocol, owned by its installer.
inline constexpr UINTN CPU_POLICY_FEATURE_BLOCK_OFFSET = 8;   // interface: pointer to the feature block
inline constexpr UINTN CPU_POLICY_PM_BLOCK_OFFSET = 16;       // interface: pointer to the power-management block
inline constexpr UINTN CPU_FEATURE_FLAGS_OFFSET = 2;          // feature block: flags byte
inline constexpr UINT8 CPU_FEATURE_PLATFORM_FLAG = 0x02;      // the bit decided by the platform flags
inline constexpr UINTN CPU_PM_POWER_LIMIT_BLOCK_OFFSET = 48;  // power-management block: pointer to power limits
inline constexpr UINTN POWER_LIMIT_REQUEST_OFFSET = 0;        // 1: the policy asks for the values
inline constexpr UINTN POWER_LIMIT_ENABLE_OFFSET = 1;
inline constexpr UINTN POWER_LIMIT_LOCK_OFFSET = 2;
inline constexpr UINTN POWER_LIMIT_PACKAGE_POWER_OFFSET = 4;  // 16 bits
inline constexpr UINTN POWER_LIMIT_BOOST_POWER_OFFSET = 6;    // 16 bits
inline constexpr UINTN POWER_LIMIT_TIME_WINDOW_OFFSET = 8;
inline constexpr UINTN POWER_LIMIT_RATIO_OFFSET = 9;
inline constexpr UINTN POWER_LIMIT_TDP_LEVEL_OFFSET = 10;

// Platform flags HOB: data offset 22 holds a pointer to a structure whose
// word at offset 8 is the flags word.
inline constexpr UINTN PLATFORM_FLAGS_POINTER_OFFSET = 22;
inline constexpr UINTN PLATFORM_FLAGS_WORD_OFFSET = 8;

inline constexpr UINTN DEVICE_OVERRIDE_RECORD_SIZE = 24;
inline constexpr UINTN DEVICE_OVERRIDE_RECORD_COUNT = 3;

// The board's device override list; copied byte for byte, never changed.
extern const UINT8 PciDeviceOverrideTable[DEVICE_OVERRIDE_RECORD_SIZE * DEVICE_OVERRIDE_RECORD_COUNT];

EFI_STATUS ProtocolInstallHook(EFI_HANDLE* Handle, const EFI_GUID* Guid, VOID* Interface, EFI_STATUS* HookStatus);
void ApplyCpuPowerPolicy(VOID* CpuPolicy);
EFI_STATUS ReadPlatformFlags(UINT16* Flags);
