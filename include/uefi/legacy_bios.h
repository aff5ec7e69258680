// EFI_LEGACY_BIOS_PROTOCOL (CSM specification 0.98) and its
// register block EFI_IA32_REGISTER_SET.
#pragma once

#include "uefi/base.h"
#include "uefi/csm.h"

// Defines the interface for running real-mode BIOS code from 64-bit UEFI code, and for handling
// legacy option ROMs and legacy boot. A caller fills an EFI_IA32_REGISTER_SET, passes it to Int86
// or FarCall86, and reads the results from the same block, so inputs it still needs must be saved
// first. The register views and the function table are both shared with firmware, which is why
// their sizes and offsets are asserted.
inline constexpr EFI_GUID EFI_LEGACY_BIOS_PROTOCOL_GUID = {
    0xDB9A1E3D, 0x45CB, 0x4ABB, {0x85, 0x3B, 0xE5, 0x38, 0x7F, 0xDB, 0x2E, 0x2D}};

// CSM 0.98, EFI_IA32_REGISTER_SET: the same 48 bytes seen as
// 32-bit, 16-bit or 8-bit registers.
struct EFI_DWORD_REGS {
  // These six take bytes 0 to 23, EFlags 24 to 27, the segment registers 28 to 39, and EBP and ESP
  // the last eight. This is not the order of a PUSHAD frame.
  UINT32 EAX, EBX, ECX, EDX, ESI, EDI;
  UINT32 EFlags;
  UINT16 ES, CS, SS, DS, FS, GS;
  UINT32 EBP, ESP;
};
struct EFI_WORD_REGS {
  // Each Reserved word is the upper half of the 32-bit register. Setting only AX leaves the old
  // upper half of EAX in place, so clear the block first when the called code reads full
  // registers.
  UINT16 AX, ReservedAX, BX, ReservedBX, CX, ReservedCX, DX, ReservedDX;
  UINT16 SI, ReservedSI, DI, ReservedDI;
  UINT16 Flags, ReservedFlags;
  UINT16 ES, CS, SS, DS, FS, GS;
  UINT16 BP, ReservedBP, SP, ReservedSP;
};
// Covers just the first 16 bytes, since SI, DI, BP and SP have no byte halves. The low byte comes
// first to match little-endian order.
struct EFI_BYTE_REGS {
  UINT8 AL, AH;
  UINT16 ReservedAX;
  UINT8 BL, BH;
  UINT16 ReservedBX;
  UINT8 CL, CH;
  UINT16 ReservedCX;
  UINT8 DL, DH;
  UINT16 ReservedDX;
};
// With E.EAX = 0x00004F02, X.AX is 0x4F02, H.AH is 0x4F and H.AL is 0x02. The views overlap, so a
// later write through one changes what the others show.
union EFI_IA32_REGISTER_SET {
  EFI_DWORD_REGS E;
  EFI_WORD_REGS X;
  EFI_BYTE_REGS H;
};
static_assert(sizeof(EFI_DWORD_REGS) == 48 && sizeof(EFI_WORD_REGS) == 48);
static_assert(sizeof(EFI_IA32_REGISTER_SET) == 48);
static_assert(offsetof(EFI_WORD_REGS, AX) == 0 && offsetof(EFI_WORD_REGS, BX) == 4);
static_assert(offsetof(EFI_WORD_REGS, CX) == 8 && offsetof(EFI_WORD_REGS, DX) == 12);
static_assert(offsetof(EFI_WORD_REGS, DS) == 34);
static_assert(offsetof(EFI_BYTE_REGS, AL) == 0 && offsetof(EFI_BYTE_REGS, AH) == 1);

// CheckPciRom flags.
inline constexpr UINTN LEGACY_ROM_FLAG_PRESENT = 0x01;
// The flags are separate bits to be tested with a mask: a ROM that is present and valid as a
// legacy ROM gives 0x01 | 0x02 = 0x03, while 0x01 alone means present but not usable as one.
inline constexpr UINTN LEGACY_ROM_FLAG_VALID_LEGACY = 0x02;

struct EFI_LEGACY_BIOS_PROTOCOL;

// The result is a BOOLEAN, not an EFI_STATUS, and its sense is inverted: TRUE reports a BIOS error
// (carry set on return), FALSE success. EFI_ERROR must not be applied to it.
typedef BOOLEAN(EFIAPI* EFI_LEGACY_BIOS_INT86)(EFI_LEGACY_BIOS_PROTOCOL* This, UINT8 BiosInt,
                                               EFI_IA32_REGISTER_SET* Regs);
// The target is a real-mode address, Segment * 16 + Offset, so 0xC000:0x0003 is 0xC0003. Stack and
// StackSize describe arguments for the callee's stack, with the size in bytes. The return value
// reads as for Int86.
typedef BOOLEAN(EFIAPI* EFI_LEGACY_BIOS_FARCALL86)(EFI_LEGACY_BIOS_PROTOCOL* This, UINT16 Segment, UINT16 Offset,
                                                   EFI_IA32_REGISTER_SET* Regs, VOID* Stack, UINTN StackSize);
typedef EFI_STATUS(EFIAPI* EFI_LEGACY_BIOS_CHECK_ROM)(EFI_LEGACY_BIOS_PROTOCOL* This, EFI_HANDLE PciHandle,
                                                      VOID** RomImage, UINTN* RomSize, UINTN* Flags);
// DiskStart and DiskEnd report the BIOS drive numbers the ROM hooked; equal values mean that it
// hooked none.
typedef EFI_STATUS(EFIAPI* EFI_LEGACY_BIOS_INSTALL_ROM)(EFI_LEGACY_BIOS_PROTOCOL* This, EFI_HANDLE PciHandle,
                                                        VOID** RomImage, UINTN* Flags, UINT8* DiskStart,
                                                        UINT8* DiskEnd, VOID** RomShadowAddress,
                                                        UINT32* ShadowedRomSize);
// A successful boot does not come back, so code after the call runs only when the boot failed.
typedef EFI_STATUS(EFIAPI* EFI_LEGACY_BIOS_BOOT)(EFI_LEGACY_BIOS_PROTOCOL* This, BBS_BBS_DEVICE_PATH* BootOption,
                                                 UINT32 LoadOptionsSize, VOID* LoadOptions);
typedef EFI_STATUS(EFIAPI* EFI_LEGACY_BIOS_UPDATE_KEYBOARD_LED_STATUS)(EFI_LEGACY_BIOS_PROTOCOL* This, UINT8 Leds);
typedef EFI_STATUS(EFIAPI* EFI_LEGACY_BIOS_GET_BBS_INFO)(EFI_LEGACY_BIOS_PROTOCOL* This, UINT16* HddCount,
                                                         HDD_INFO** HddInfo, UINT16* BbsCount,
                                                         BBS_TABLE** BbsTable);
typedef EFI_STATUS(EFIAPI* EFI_LEGACY_BIOS_SHADOW_ALL_LEGACY_OPROMS)(EFI_LEGACY_BIOS_PROTOCOL* This);
typedef EFI_STATUS(EFIAPI* EFI_LEGACY_BIOS_PREPARE_TO_BOOT_EFI)(EFI_LEGACY_BIOS_PROTOCOL* This, UINT16* BbsCount,
                                                                BBS_TABLE** BbsTable);
typedef EFI_STATUS(EFIAPI* EFI_LEGACY_BIOS_GET_LEGACY_REGION)(EFI_LEGACY_BIOS_PROTOCOL* This,
                                                              UINTN LegacyMemorySize, UINTN Region,
                                                              UINTN Alignment, VOID** LegacyMemoryAddress);
// LegacyMemoryAddress is a destination obtained earlier from GetLegacyRegion, and the size must
// fit what was reserved there.
typedef EFI_STATUS(EFIAPI* EFI_LEGACY_BIOS_COPY_LEGACY_REGION)(EFI_LEGACY_BIOS_PROTOCOL* This,
                                                               UINTN LegacyMemorySize, VOID* LegacyMemoryAddress,
                                                               VOID* LegacyMemorySourceAddress);
typedef EFI_STATUS(EFIAPI* EFI_LEGACY_BIOS_BOOT_UNCONVENTIONAL_DEVICE)(EFI_LEGACY_BIOS_PROTOCOL* This,
                                                                       UINT32 Attributes, UINTN BbsEntry,
                                                                       VOID* BeerData, VOID* ServiceAreaData);

struct EFI_LEGACY_BIOS_PROTOCOL {
  EFI_LEGACY_BIOS_INT86 Int86;
  EFI_LEGACY_BIOS_FARCALL86 FarCall86;
  EFI_LEGACY_BIOS_CHECK_ROM CheckPciRom;
  EFI_LEGACY_BIOS_INSTALL_ROM InstallPciRom;
  EFI_LEGACY_BIOS_BOOT LegacyBoot;
  EFI_LEGACY_BIOS_UPDATE_KEYBOARD_LED_STATUS UpdateKeyboardLedStatus;
  EFI_LEGACY_BIOS_GET_BBS_INFO GetBbsInfo;
  EFI_LEGACY_BIOS_SHADOW_ALL_LEGACY_OPROMS ShadowAllLegacyOproms;
  EFI_LEGACY_BIOS_PREPARE_TO_BOOT_EFI PrepareToBootEfi;
  EFI_LEGACY_BIOS_GET_LEGACY_REGION GetLegacyRegion;
  EFI_LEGACY_BIOS_COPY_LEGACY_REGION CopyLegacyRegion;
  EFI_LEGACY_BIOS_BOOT_UNCONVENTIONAL_DEVICE BootUnconventionalDevice;
};
static_assert(offsetof(EFI_LEGACY_BIOS_PROTOCOL, Int86) == 0);
static_assert(offsetof(EFI_LEGACY_BIOS_PROTOCOL, FarCall86) == 8);
static_assert(offsetof(EFI_LEGACY_BIOS_PROTOCOL, CheckPciRom) == 16);
static_assert(offsetof(EFI_LEGACY_BIOS_PROTOCOL, InstallPciRom) == 24);
// Twelve pointers of 8 bytes each. Inserting or reordering a member would make calls land in the
// wrong firmware function.
static_assert(sizeof(EFI_LEGACY_BIOS_PROTOCOL) == 96);
