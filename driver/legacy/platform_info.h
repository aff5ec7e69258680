// The OEM16 data and the 16-bit BIOS image behind GetPlatformInfo.
#pragma once

#include "uefi/legacy_bios_platform.h"

// The version string handed out as OEM16 data; patched in place by every
// OEM16 lookup that finds the version file and never reset.
inline constexpr UINTN BIOS_VERSION_STRING_SIZE = 19;
extern CHAR8 BiosVersionString[BIOS_VERSION_STRING_SIZE];

inline constexpr UINTN OEM16_DATA_SIZE = 32;
inline constexpr UINTN OEM16_SECTION_BUFFER_SIZE = 74;
// Bytes of the version file's section that become the last two characters.
inline constexpr UINTN OEM16_VERSION_BYTE_FIRST = 38;
inline constexpr UINTN OEM16_VERSION_BYTE_SECOND = 40;

inline constexpr EFI_GUID OEM16_VERSION_FILE_GUID = {
    0xC3E36D09, 0x8294, 0x4B97, {0xA8, 0x57, 0xD5, 0x28, 0x8F, 0xE3, 0x3E, 0x28}};

EFI_STATUS GetOem16Data(EFI_LEGACY_BIOS_PLATFORM_PROTOCOL* This, VOID** Table, UINTN* TableSize);

// One file that may hold the 16-bit BIOS image; rows with InUse 0 are skipped.
struct SYSTEM_ROM_CANDIDATE {
  EFI_GUID FileGuid;
  UINTN InUse;
};
static_assert(sizeof(SYSTEM_ROM_CANDIDATE) == 24);
inline constexpr UINTN SYSTEM_ROM_CANDIDATE_COUNT = 3;

EFI_STATUS GetSystemRom(VOID** Table, UINTN* TableSize);
