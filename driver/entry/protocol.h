// The driver's single EFI_LEGACY_BIOS_PLATFORM_PROTOCOL instance and the
// installation layer that publishes it.
#pragma once

#include "uefi/legacy_bios_platform.h"
#include "uefi/system_table.h"

// Bit 63 clear, bit 62 set: an OEM warning, so a test of the top bit does
// not take it for an error. A hook returns it for "install this pair as
// usual"; the layer also returns it to report failure.
inline constexpr EFI_STATUS HOOK_STATUS_CONTINUE = 0x4000000010310001ULL;

// The seven published members, then one more slot behind them.
struct LEGACY_BIOS_PLATFORM_INSTANCE {
  EFI_LEGACY_BIOS_PLATFORM_PROTOCOL Protocol;
  EFI_LEGACY_BIOS_PLATFORM_SMM_INIT Reserved;
};
static_assert(sizeof(LEGACY_BIOS_PLATFORM_INSTANCE) == 64);
static_assert(offsetof(LEGACY_BIOS_PLATFORM_INSTANCE, Reserved) == 56);

// Filled by LegacyBiosPlatformEntry, never changed afterwards.
extern LEGACY_BIOS_PLATFORM_INSTANCE LegacyBiosPlatformInstance;

typedef EFI_STATUS (*PROTOCOL_INSTALL_HOOK)(EFI_HANDLE* Handle, const EFI_GUID* Guid, VOID* Interface,
                                            EFI_STATUS* HookStatus);

// Defined in host builds only: the hook the layer calls for every pair,
// ProtocolInstallHook unless a test puts one with other answers in its place.
// The image calls ProtocolInstallHook directly and carries no writable
// function pointer.
extern PROTOCOL_INSTALL_HOOK ActiveInstallHook;

EFI_STATUS LegacyBiosPlatformEntry(EFI_HANDLE Image, EFI_SYSTEM_TABLE* System);

// Pairs of (GUID pointer, interface pointer) follow HookStatus; a null GUID
// pointer or a null interface pointer ends them.
EFI_STATUS EFIAPI InstallProtocolsWithHooks(EFI_BOOT_SERVICES* Services, EFI_HANDLE* Handle,
                                            EFI_STATUS* HookStatus, ...);

EFI_STATUS EFIAPI ReturnSuccess(EFI_LEGACY_BIOS_PLATFORM_PROTOCOL* This, VOID* Unused);
