// The OEM16 data: a BIOS version string whose last two characters come from
// the version file in the firmware volumes.
#include "entry/startup.h"
#include "legacy/platform_info.h"
#include "legacy/raw_section.h"
#include "lib/helpers.h"
#include "lib/module_data.h"

CSM_MODULE_DATA constinit CHAR8 BiosVersionString[BIOS_VERSION_STRING_SIZE] = "0BIOS Version:0.00";

namespace {

constexpr UINTN OEM16_SECTION_BUFFER_SIZE = 74;
// Bytes of the version file's section that become the last two characters.
constexpr UINTN OEM16_VERSION_BYTE_FIRST = 38;
constexpr UINTN OEM16_VERSION_BYTE_SECOND = 40;

// Writes the two version bytes over the last two characters. A string that
// earlier patches shortened below two characters is left alone, so that no
// write lands before its first byte.
void PatchVersionString(const UINT8* Section) {
  UINTN Length = AsciiLength(BiosVersionString);
  if (Length < 2) return;
  BiosVersionString[Length - 2] = static_cast<CHAR8>(Section[OEM16_VERSION_BYTE_FIRST]);
  Length = AsciiLength(BiosVersionString);
  if (Length < 1) return;
  BiosVersionString[Length - 1] = static_cast<CHAR8>(Section[OEM16_VERSION_BYTE_SECOND]);
}

}  // namespace

EFI_STATUS GetOem16Data(EFI_LEGACY_BIOS_PLATFORM_PROTOCOL*, VOID** Table, UINTN* TableSize) {
  UINTN HandleCount = 0;
  EFI_HANDLE* Handles = nullptr;
  EFI_STATUS Status = LocateFirmwareVolumes(&HandleCount, &Handles);
  if (EFI_ERROR(Status)) return Status;

  auto* Section = static_cast<UINT8*>(AllocateZeroBootPool(OEM16_SECTION_BUFFER_SIZE));
  if (Section == nullptr) {
    BootServices->FreePool(Handles);
    return EFI_NOT_FOUND;
  }
  // Every volume holding the file patches again: the last one decides.
  for (UINTN Index = 0; Index < HandleCount; ++Index) {
    VOID* Buffer = Section;
    UINTN Size = OEM16_SECTION_BUFFER_SIZE;
    // Only a complete read counts; a truncated one is a warning.
    if (ReadRawSection(Handles[Index], &OEM16_VERSION_FILE_GUID, &Buffer, &Size) != EFI_SUCCESS) continue;
    PatchVersionString(Section);
    *Table = BiosVersionString;
    *TableSize = AsciiLength(BiosVersionString);
  }
  BootServices->FreePool(Section);
  BootServices->FreePool(Handles);
  return EFI_SUCCESS;
}
