// The 16-bit BIOS image, read from the firmware volumes.
#include "entry/startup.h"
#include "legacy/platform_info.h"
#include "legacy/raw_section.h"

namespace {

// One file that may hold the 16-bit BIOS image; rows with InUse 0 are skipped.
struct SYSTEM_ROM_CANDIDATE {
  EFI_GUID FileGuid;
  UINTN InUse;
};
static_assert(sizeof(SYSTEM_ROM_CANDIDATE) == 24);
constexpr UINTN SYSTEM_ROM_CANDIDATE_COUNT = 3;

// A constant of the image rather than a list built on the stack at each call.
// clang-format off
constexpr SYSTEM_ROM_CANDIDATE SystemRomCandidates[SYSTEM_ROM_CANDIDATE_COUNT] = {
    {{0x1547B4F3, 0x3E8A, 0x4FEF, {0x81, 0xC8, 0x32, 0x8E, 0xD6, 0x47, 0xAB, 0x1A}}, 1},
    {{0x472BE2A0, 0x7FEA, 0x450A, {0x90, 0xE8, 0x5F, 0xF8, 0x45, 0xDD, 0xC7, 0x92}}, 1},
    {{0x00000000, 0x0000, 0x0000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}, 0},
};
// clang-format on

}  // namespace

EFI_STATUS GetSystemRom(VOID** Table, UINTN* TableSize) {
  UINTN HandleCount = 0;
  EFI_HANDLE* Handles = nullptr;
  if (EFI_ERROR(LocateVolumesToSearch(&HandleCount, &Handles))) return EFI_NOT_FOUND;
  // Row-major: every volume is asked for row 1 before row 2 is looked at.
  for (const SYSTEM_ROM_CANDIDATE& Candidate : SystemRomCandidates) {
    if (Candidate.InUse == 0) continue;
    for (UINTN Index = 0; Index < HandleCount; ++Index) {
      VOID* Buffer = nullptr;
      UINTN Size = 0;
      if (EFI_ERROR(ReadRawSection(Handles[Index], &Candidate.FileGuid, &Buffer, &Size))) continue;
      // The section buffer passes to the caller.
      *Table = Buffer;
      *TableSize = Size;
      BootServices->FreePool(Handles);
      return EFI_SUCCESS;
    }
  }
  BootServices->FreePool(Handles);
  return EFI_NOT_FOUND;
}
