// The pieces of PrepareToBoot: the BBS numbering and the "System" variable.
#pragma once

#include "uefi/csm.h"

inline constexpr CHAR16 SYSTEM_VARIABLE_NAME[] = u"System";
inline constexpr EFI_GUID SystemVariableGuid = {
    0xE947FCF9, 0xDD01, 0x4965, {0xB8, 0x08, 0x32, 0xA7, 0xB6, 0x81, 0x56, 0x57}};
inline constexpr UINTN SYSTEM_VARIABLE_SIZE = 69;
// The byte of the variable handed to the legacy-BIOS driver.
inline constexpr UINTN SYSTEM_SETTING_BYTE = 9;

// Numbers every unprioritized entry of the MAX_BBS_ENTRIES-entry table,
// entries of BootType first.
void AssignBbsPriorities(BBS_TABLE* Table, UINT16 BootType);
