// GetPlatformInfo: the platform binaries handed to the 16-bit BIOS.
#include "legacy/legacy.h"
#include "mptable/mptable.h"

EFI_STATUS EFIAPI GetPlatformInfo(EFI_LEGACY_BIOS_PLATFORM_PROTOCOL* This, EFI_GET_PLATFORM_INFO_MODE Mode,
                                  VOID** Table, UINTN* TableSize, UINTN* Location, UINTN* Alignment,
                                  UINT16 LegacySegment, UINT16 LegacyOffset) {
  switch (Mode) {
    case EfiGetPlatformBinaryMpTable:
      return GetMpTable(This, LegacySegment, LegacyOffset, Table, TableSize, Location, Alignment);
    default:
      return EFI_UNSUPPORTED;
  }
}
