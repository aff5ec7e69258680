// What this driver relies on from the firmware's legacy-BIOS driver beyond
// its published protocol.
#pragma once

#include "uefi/csm.h"
#include "uefi/legacy_bios.h"

// Byte offsets from the EFI_LEGACY_BIOS_PROTOCOL interface pointer into the
// private instance of the legacy-BIOS driver this platform driver is paired
// with. The layout is that driver's, not a published one; the fields are not
// aligned.
inline constexpr UINTN LEGACY_BIOS_PRIVATE_COMPATIBILITY16_TABLE = 0xAD;  // 64-bit pointer
inline constexpr UINTN LEGACY_BIOS_PRIVATE_FAR_CALL_SEGMENT = 0xE5;       // 16 bits
inline constexpr UINTN LEGACY_BIOS_PRIVATE_FAR_CALL_OFFSET = 0xE7;        // 16 bits
inline constexpr UINTN LEGACY_BIOS_PRIVATE_SYSTEM_SETTING = 0xCFF;        // 8 bits, written

EFI_STATUS LocateLegacyBios(EFI_LEGACY_BIOS_PROTOCOL** LegacyBios);
// Int86 and FarCall86 are handed a register block that starts all zero.
void ClearRegisters(EFI_IA32_REGISTER_SET& Regs);
EFI_COMPATIBILITY16_TABLE* LegacyBiosCompatibility16Table(EFI_LEGACY_BIOS_PROTOCOL* LegacyBios);
UINT16 LegacyBiosFarCallSegment(EFI_LEGACY_BIOS_PROTOCOL* LegacyBios);
UINT16 LegacyBiosFarCallOffset(EFI_LEGACY_BIOS_PROTOCOL* LegacyBios);
void LegacyBiosWriteSystemSetting(EFI_LEGACY_BIOS_PROTOCOL* LegacyBios, UINT8 Setting);
