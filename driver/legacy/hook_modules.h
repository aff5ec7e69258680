// Interrupt 15h hook modules: 16-bit handlers from the firmware volumes,
// placed in the F-segment and wired into the real-mode vector table.
#pragma once

#include "uefi/legacy_bios.h"

// Each set to 1 once and never cleared: the volumes are searched at most
// once per boot, and a complete placement is never repeated.
extern UINT8 HookModulesLoaded;
extern UINT8 HookModulesInstalled;

// Module layout: offsets from the module's first byte, little-endian.
inline constexpr UINTN HOOK_MODULE_VECTOR = 0;      // 16 bits, read
inline constexpr UINTN HOOK_MODULE_FUNCTION = 2;    // 16 bits, read
inline constexpr UINTN HOOK_MODULE_LENGTH = 4;      // 32 bits, body length L, read
inline constexpr UINTN HOOK_MODULE_HEADER_SIZE = 8;  // the entry point follows
inline constexpr UINTN HOOK_MODULE_PREVIOUS_VECTOR = 10;  // 32 bits, written
inline constexpr UINTN HOOK_MODULE_PREVIOUS_VECTOR_OFFSET = 22;  // 16 bits, written
inline constexpr UINTN HOOK_MODULE_OPTION_WORD = 29;  // 16 bits, written
inline constexpr UINTN HOOK_MODULE_MINIMUM_SIZE = HOOK_MODULE_OPTION_WORD + 2;
inline constexpr UINT16 HOOK_MODULE_LAST_VECTOR = 255;
// The block starts with the module count.
inline constexpr UINTN HOOK_BLOCK_COUNT_SIZE = 2;
// Legacy16GetTableAddress takes the size in CX.
inline constexpr UINT32 HOOK_BLOCK_SIZE_LIMIT = 0xFFFF;

inline constexpr CHAR16 SETUP_VARIABLE_NAME[] = u"Setup";
inline constexpr EFI_GUID SetupVariableGuid = {
    0x4DFBBAAB, 0x1392, 0x4FDE, {0xAB, 0xB8, 0xC4, 0x1C, 0xC5, 0xAD, 0x7D, 0x5D}};
inline constexpr UINTN SETUP_VARIABLE_SIZE = 255;

// Collects the modules into one pool block: the count word, then the
// sections in candidate order. Block, Size and Count are the caller's.
EFI_STATUS LoadInt15HookModules(VOID** Block, UINT32* Size, UINT16* Count);
// Places the collected modules once per boot.
EFI_STATUS InstallInt15HookModules(EFI_LEGACY_BIOS_PROTOCOL* LegacyBios);
// The option word of a module by its function number, from the "Setup"
// variable's bytes.
UINT16 HookModuleOptionWord(UINT16 Function, const UINT8 (&Setup)[SETUP_VARIABLE_SIZE]);
