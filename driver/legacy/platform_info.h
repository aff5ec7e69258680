// The OEM16 data and the 16-bit BIOS image behind GetPlatformInfo.
#pragma once

#include "uefi/legacy_bios_platform.h"

// The version string handed out as OEM16 data; patched in place by every
// OEM16 lookup that finds the version file and never reset.
inline constexpr UINTN BIOS_VERSION_STRING_SIZE = 19;
extern CHAR8 BiosVersionString[BIOS_VERSION_STRING_SIZE];

// Bytes of legacy memory the caller reserves for the OEM16 data.
inline constexpr UINTN OEM16_DATA_SIZE = 32;
// The firmware file whose raw section supplies the version characters.
inline constexpr EFI_GUID OEM16_VERSION_FILE_GUID = {
    0xC3E36D09, 0x8294, 0x4B97, {0xA8, 0x57, 0xD5, 0x28, 0x8F, 0xE3, 0x3E, 0x28}};

EFI_STATUS GetOem16Data(EFI_LEGACY_BIOS_PLATFORM_PROTOCOL* This, VOID** Table, UINTN* TableSize);

EFI_STATUS GetSystemRom(VOID** Table, UINTN* TableSize);
