// Placeholder members until the legacy boot services land.
#include "legacy/legacy.h"

// Answers three platform protocol members with EFI_UNSUPPORTED. The parameters are unnamed because
// none is read, and no output is written, so callers must check the status before using a returned
// buffer or count.
EFI_STATUS EFIAPI GetPlatformHandle(EFI_LEGACY_BIOS_PLATFORM_PROTOCOL*, EFI_GET_PLATFORM_HANDLE_MODE, UINT16,
                                    EFI_HANDLE**, UINTN*, VOID**) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI PlatformHooks(EFI_LEGACY_BIOS_PLATFORM_PROTOCOL*, EFI_GET_PLATFORM_HOOK_MODE, UINT16, EFI_HANDLE,
                                UINTN*, EFI_COMPATIBILITY16_TABLE*, VOID**) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI PrepareToBoot(EFI_LEGACY_BIOS_PLATFORM_PROTOCOL*, BBS_BBS_DEVICE_PATH*, VOID*, UINT32, VOID*,
                                VOID*) {
  return EFI_UNSUPPORTED;
}
