// PlatformHooks: text mode and the hook modules before option ROMs are
// scanned; the service ROMs and the video mode restore after.
#include "entry/startup.h"
#include "legacy/hook_modules.h"
#include "legacy/legacy.h"
#include "legacy/legacy_bios_contract.h"
#include "legacy/platform_hooks.h"
#include "legacy/raw_section.h"
#include "lib/module_data.h"

CSM_MODULE_DATA constinit UINT16 SavedVideoMode = 0;
CSM_MODULE_DATA constinit UINT8 VideoModeSaved = 0;

namespace {

constexpr UINT8 VIDEO_INTERRUPT = 0x10;
// Video functions as AX values: AH selects the function, AL is its argument.
constexpr UINT16 VIDEO_SET_MODE = 0x0000;       // AL: the mode
constexpr UINT16 VIDEO_GET_MODE = 0x0F00;
constexpr UINT16 VBE_SET_MODE = 0x4F02;         // BX: the mode
constexpr UINT16 VBE_GET_MODE = 0x4F03;
constexpr UINT16 VBE_SUCCESS = 0x004F;          // AX on return
constexpr UINT8 TEXT_MODE_80X25_COLOUR = 0x03;  // AL

struct SERVICE_ROM_FILE {
  EFI_GUID FileGuid;
  UINT8 Valid;  // 0 ends the list
};

// clang-format off
constinit const SERVICE_ROM_FILE ServiceRomFileGuids[] = {
    {{0x6F2BC426, 0x8D83, 0x4F17, {0xBE, 0x2C, 0x6B, 0x1F, 0xCB, 0xD1, 0x4C, 0x80}}, 1},
    {{0x00000000, 0x0000, 0x0000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}, 0},
};
// clang-format on

// One video function from a cleared register block; returns the carry.
BOOLEAN VideoCall(EFI_LEGACY_BIOS_PROTOCOL* LegacyBios, EFI_IA32_REGISTER_SET& Regs, UINT16 Function,
                  UINT16 Bx = 0) {
  ClearRegisters(Regs);
  Regs.X.AX = Function;
  Regs.X.BX = Bx;
  return LegacyBios->Int86(LegacyBios, VIDEO_INTERRUPT, &Regs);
}

EFI_STATUS PrepareToScanRom(EFI_LEGACY_BIOS_PROTOCOL* LegacyBios) {
  EFI_IA32_REGISTER_SET Regs;
  BOOLEAN Carry = VideoCall(LegacyBios, Regs, VIDEO_GET_MODE);
  if (Regs.H.AL != TEXT_MODE_80X25_COLOUR) {
    VideoCall(LegacyBios, Regs, VBE_GET_MODE);
    SavedVideoMode = Regs.X.BX;
    if (Regs.X.AX != VBE_SUCCESS) {
      // No VBE: the BIOS mode number is what to restore.
      VideoCall(LegacyBios, Regs, VIDEO_GET_MODE);
      SavedVideoMode = Regs.H.AL;
    }
    VideoModeSaved = 1;
    // Not cleared: the other registers stay as the last call left them.
    Regs.X.AX = VIDEO_SET_MODE | TEXT_MODE_80X25_COLOUR;
    Carry = LegacyBios->Int86(LegacyBios, VIDEO_INTERRUPT, &Regs);
  }
  InstallInt15HookModules(LegacyBios);
  // Carry from the last video call is the only failure signal this path
  // has; it is reported as an error status, not as the raw flag.
  return Carry ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

void InstallServiceRom(EFI_LEGACY_BIOS_PROTOCOL* LegacyBios, const EFI_GUID* File, const EFI_HANDLE* Handles,
                       UINTN HandleCount) {
  for (UINTN Index = 0; Index < HandleCount; ++Index) {
    VOID* Image = nullptr;
    UINTN ImageSize = 0;
    // Without an image there is nothing to install, whatever the size says;
    // a failed read names none, whatever it left in the pointer.
    if (EFI_ERROR(ReadRawSection(Handles[Index], File, &Image, &ImageSize)) || Image == nullptr) continue;
    VOID* Section = Image;
    UINTN Flags = 0;
    LegacyBios->InstallPciRom(LegacyBios, nullptr, &Image, &Flags, nullptr, nullptr, nullptr, nullptr);
    // The legacy BIOS has shadowed the image; the section buffer is ours
    // and no longer needed. Freed by the address the volume gave, since
    // InstallPciRom may change the pointer it was handed.
    BootServices->FreePool(Section);
    return;
  }
}

EFI_STATUS ShadowServiceRoms(EFI_LEGACY_BIOS_PROTOCOL* LegacyBios) {
  UINTN HandleCount = 0;
  EFI_HANDLE* Handles = nullptr;
  if (EFI_ERROR(LocateVolumesToSearch(&HandleCount, &Handles))) return EFI_NOT_FOUND;
  for (const SERVICE_ROM_FILE& Rom : ServiceRomFileGuids) {
    if (Rom.Valid == 0) break;
    InstallServiceRom(LegacyBios, &Rom.FileGuid, Handles, HandleCount);
  }
  BootServices->FreePool(Handles);

  // Restore only what mode 0 saved and set: restoring an unsaved 0 would leave
  // 40x25 text, and a display no longer in text mode is left alone.
  if (VideoModeSaved == 0) return EFI_SUCCESS;
  EFI_IA32_REGISTER_SET Regs;
  VideoCall(LegacyBios, Regs, VIDEO_GET_MODE);
  if (Regs.H.AL != TEXT_MODE_80X25_COLOUR) return EFI_SUCCESS;
  VideoCall(LegacyBios, Regs, VBE_SET_MODE, SavedVideoMode);
  if (Regs.X.AX == VBE_SUCCESS) return EFI_SUCCESS;
  VideoCall(LegacyBios, Regs, VIDEO_SET_MODE | static_cast<UINT8>(SavedVideoMode));
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI PlatformHooks(EFI_LEGACY_BIOS_PLATFORM_PROTOCOL*, EFI_GET_PLATFORM_HOOK_MODE Mode, UINT16,
                                EFI_HANDLE, UINTN*, EFI_COMPATIBILITY16_TABLE*, VOID**) {
  if (Mode != EfiPlatformHookPrepareToScanRom && Mode != EfiPlatformHookShadowServiceRoms) return EFI_UNSUPPORTED;
  // Both modes work through the legacy BIOS; without it there is nothing to do.
  EFI_LEGACY_BIOS_PROTOCOL* LegacyBios = nullptr;
  EFI_STATUS Status = LocateLegacyBios(&LegacyBios);
  if (EFI_ERROR(Status)) return Status;
  return Mode == EfiPlatformHookPrepareToScanRom ? PrepareToScanRom(LegacyBios) : ShadowServiceRoms(LegacyBios);
}
