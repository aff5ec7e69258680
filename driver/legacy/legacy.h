// Protocol members of the legacy boot services subsystem.
#pragma once

#include "uefi/legacy_bios_platform.h"

// Declares the platform protocol's entry points for legacy boot. Each takes the protocol instance
// first, uses the EFIAPI calling convention and reports its outcome as an EFI_STATUS.
EFI_STATUS EFIAPI GetPlatformInfo(EFI_LEGACY_BIOS_PLATFORM_PROTOCOL* This, EFI_GET_PLATFORM_INFO_MODE Mode,
                                  VOID** Table, UINTN* TableSize, UINTN* Location, UINTN* Alignment,
                                  UINT16 LegacySegment, UINT16 LegacyOffset);

// Mode selects video, disk or ISA bridge devices. HandleBuffer is pointed at a static array of the
// driver, so the caller must not free it. In disk mode AdditionalData is an input naming the
// HDD_INFO array to fill.
EFI_STATUS EFIAPI GetPlatformHandle(EFI_LEGACY_BIOS_PLATFORM_PROTOCOL* This, EFI_GET_PLATFORM_HANDLE_MODE Mode,
                                    UINT16 Type, EFI_HANDLE** HandleBuffer, UINTN* HandleCount,
                                    VOID** AdditionalData);

EFI_STATUS EFIAPI PlatformHooks(EFI_LEGACY_BIOS_PLATFORM_PROTOCOL* This, EFI_GET_PLATFORM_HOOK_MODE Mode,
                                UINT16 Type, EFI_HANDLE DeviceHandle, UINTN* ShadowAddress,
                                EFI_COMPATIBILITY16_TABLE* Compatibility16Table, VOID** AdditionalData);

EFI_STATUS EFIAPI PrepareToBoot(EFI_LEGACY_BIOS_PLATFORM_PROTOCOL* This, BBS_BBS_DEVICE_PATH* BbsDevicePath,
                                VOID* BbsTable, UINT32 LoadOptionsSize, VOID* LoadOptions,
                                VOID* EfiToLegacyBootTable);
