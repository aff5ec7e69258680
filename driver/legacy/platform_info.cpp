// GetPlatformInfo: the platform binaries handed to the 16-bit BIOS.
#include "entry/startup.h"
#include "hal/hal.h"
#include "legacy/legacy.h"
#include "legacy/platform_info.h"
#include "mptable/mptable.h"

namespace {

// Location mask of the OEM16 data: the 0xF0000 block.
constexpr UINTN OEM16_LOCATION_F0000 = 1;

EFI_STATUS Oem16Data(EFI_LEGACY_BIOS_PLATFORM_PROTOCOL* This, VOID** Table, UINTN* TableSize, UINTN* Location,
                     UINTN* Alignment, UINT16 LegacySegment, UINT16 LegacyOffset) {
  if (LegacySegment == 0 && LegacyOffset == 0) {
    // First call: how much legacy memory to reserve, and where.
    *TableSize = OEM16_DATA_SIZE;
    *Table = nullptr;
    *Location = OEM16_LOCATION_F0000;
    *Alignment = 0;
    return EFI_SUCCESS;
  }
  // Second call: the caller reserved the area at Segment:Offset. An area
  // that would run past 1 MiB names nothing the driver may clear.
  UINT32 Flat = static_cast<UINT32>(LegacySegment) * 16 + LegacyOffset;
  if (VOID* Area = HalLegacyPointer(Flat, OEM16_DATA_SIZE)) BootServices->SetMem(Area, OEM16_DATA_SIZE, 0);
  *Table = nullptr;
  // Without the version file the caller gets a null table; that is not an error.
  GetOem16Data(This, Table, TableSize);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI GetPlatformInfo(EFI_LEGACY_BIOS_PLATFORM_PROTOCOL* This, EFI_GET_PLATFORM_INFO_MODE Mode,
                                  VOID** Table, UINTN* TableSize, UINTN* Location, UINTN* Alignment,
                                  UINT16 LegacySegment, UINT16 LegacyOffset) {
  switch (Mode) {
    case EfiGetPlatformBinaryMpTable:
      return GetMpTable(This, LegacySegment, LegacyOffset, Table, TableSize, Location, Alignment);
    case EfiGetPlatformBinaryOem16Data:
      return Oem16Data(This, Table, TableSize, Location, Alignment, LegacySegment, LegacyOffset);
    case EfiGetPlatformBinarySystemRom:
      return GetSystemRom(Table, TableSize);
    default:
      return EFI_UNSUPPORTED;
  }
}
