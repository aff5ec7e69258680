// Collecting the interrupt 15h hook modules from the firmware volumes.
#include "entry/startup.h"
#include "legacy/hook_modules.h"
#include "legacy/raw_section.h"
#include "lib/helpers.h"
#include "lib/module_data.h"
#include "lib/unaligned.h"

CSM_MODULE_DATA constinit UINT8 HookModulesLoaded = 0;

namespace {

struct HOOK_MODULE_FILE {
  EFI_GUID FileGuid;
  UINT64 Valid;  // 0 ends the list
};

constexpr UINTN HOOK_MODULE_CANDIDATES = 12;

// clang-format off
constinit const HOOK_MODULE_FILE HookModuleFileGuids[HOOK_MODULE_CANDIDATES + 1] = {
    {{0xB604FBC4, 0xB41B, 0x4CA0, {0x8D, 0x33, 0x12, 0x8D, 0xEC, 0xBD, 0xDD, 0x98}}, 1},
    {{0x8D1AE715, 0x7F82, 0x449D, {0xA2, 0x6C, 0x62, 0xAC, 0x65, 0x0A, 0xF7, 0x3F}}, 1},
    {{0xD024BCD2, 0x59EA, 0x48AC, {0xA1, 0x7F, 0xB3, 0x22, 0x1E, 0xC2, 0x3A, 0x11}}, 1},
    {{0xD440F6BA, 0x7877, 0x43B1, {0xAE, 0x92, 0x00, 0xEF, 0x23, 0x9C, 0x6B, 0xE3}}, 1},
    {{0xE974833F, 0xA4AE, 0x4E39, {0xBE, 0x37, 0x8B, 0x67, 0x80, 0xDF, 0xAD, 0x01}}, 1},
    {{0xE9F05D70, 0x9946, 0x4AB9, {0xA7, 0xF7, 0x07, 0x0E, 0x92, 0xC4, 0x15, 0xBD}}, 1},
    {{0xA673005A, 0x69F6, 0x4597, {0x8A, 0xF9, 0x7A, 0xAC, 0xA0, 0x03, 0x92, 0x96}}, 1},
    {{0xDBA147FD, 0xAB78, 0x488D, {0xAF, 0x28, 0xCE, 0xE0, 0xED, 0x1D, 0x9D, 0x5F}}, 1},
    {{0x5FCEA791, 0x516E, 0x4B61, {0x89, 0x2C, 0x72, 0x29, 0xD4, 0xFF, 0x23, 0xD4}}, 1},
    {{0xA3CD8EAC, 0xB4E6, 0x4B68, {0x96, 0x41, 0x0D, 0x37, 0x63, 0x79, 0x98, 0x90}}, 1},
    {{0x3A6CA3B6, 0xEC06, 0x4A01, {0x89, 0x0D, 0x60, 0xB8, 0x43, 0x57, 0x30, 0x3A}}, 1},
    {{0xBCD9DF8C, 0xBE89, 0x4007, {0x98, 0x6F, 0xFA, 0x40, 0x1A, 0x4A, 0xF9, 0x4E}}, 1},
    {{0x00000000, 0x0000, 0x0000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}, 0},
};
// clang-format on

struct FOUND_MODULE {
  UINT8* Buffer;
  UINT32 Size;
};

// The placement writes at fixed offsets into each module and steps from one
// to the next by 8 + L, and hooks the vector the module names: a section
// that is too short, whose size is not 8 + L, or that names no vector of
// the table would make it write outside the module or the vector table.
bool IsWellFormedModule(const UINT8* Section, UINTN Size) {
  if (Section == nullptr || Size < HOOK_MODULE_MINIMUM_SIZE) return false;
  UINT64 BodyLength = ReadUnaligned32(Section + HOOK_MODULE_LENGTH);
  if (static_cast<UINT64>(Size) != HOOK_MODULE_HEADER_SIZE + BodyLength) return false;
  return ReadUnaligned16(Section + HOOK_MODULE_VECTOR) <= HOOK_MODULE_LAST_VECTOR;
}

// The outputs of a collection that yields no block.
void ReportNoModules(VOID** Block, UINT32* Size, UINT16* Count) {
  *Block = nullptr;
  *Size = 0;
  *Count = 0;
}

// Found holds one slot per candidate; a slot without a buffer found nothing.
void FreeFound(const FOUND_MODULE (&Found)[HOOK_MODULE_CANDIDATES]) {
  for (const FOUND_MODULE& Module : Found) {
    if (Module.Buffer != nullptr) BootServices->FreePool(Module.Buffer);
  }
}

}  // namespace

EFI_STATUS LoadInt15HookModules(VOID** Block, UINT32* Size, UINT16* Count) {
  if (HookModulesLoaded != 0) {
    ReportNoModules(Block, Size, Count);
    return EFI_NOT_FOUND;
  }
  // A first attempt that fails is final.
  HookModulesLoaded = 1;

  UINTN HandleCount = 0;
  EFI_HANDLE* Handles = nullptr;
  if (EFI_ERROR(LocateVolumesToSearch(&HandleCount, &Handles))) return EFI_NOT_FOUND;

  // For each candidate the first volume, in handle order, that holds a
  // usable module wins. Walking the volumes outside fetches each volume's
  // interface once and asks it only for the candidates still missing.
  FOUND_MODULE Found[HOOK_MODULE_CANDIDATES] = {};
  for (UINTN Index = 0; Index < HandleCount; ++Index) {
    EFI_FIRMWARE_VOLUME_PROTOCOL* Volume = nullptr;
    if (EFI_ERROR(OpenFirmwareVolume(Handles[Index], &Volume))) continue;
    for (UINTN Candidate = 0; HookModuleFileGuids[Candidate].Valid != 0; ++Candidate) {
      if (Found[Candidate].Buffer != nullptr) continue;
      VOID* Section = nullptr;
      UINTN SectionSize = 0;
      const EFI_GUID* File = &HookModuleFileGuids[Candidate].FileGuid;
      if (EFI_ERROR(ReadVolumeRawSection(Volume, File, &Section, &SectionSize))) continue;
      if (!IsWellFormedModule(static_cast<UINT8*>(Section), SectionSize)) {
        if (Section != nullptr) BootServices->FreePool(Section);
        continue;
      }
      Found[Candidate] = {static_cast<UINT8*>(Section), static_cast<UINT32>(SectionSize)};
    }
  }
  BootServices->FreePool(Handles);

  UINTN FoundCount = 0;
  UINT64 Total = 0;
  for (const FOUND_MODULE& Module : Found) {
    if (Module.Buffer == nullptr) continue;
    ++FoundCount;
    Total += Module.Size;
  }

  if (FoundCount == 0) {
    ReportNoModules(Block, Size, Count);
    return EFI_NOT_FOUND;
  }
  // Twelve modules of at most 8 + 4 GiB each cannot overflow 64 bits; a
  // block beyond 32 bits cannot be described by Size.
  UINT64 BlockSize = Total + HOOK_BLOCK_COUNT_SIZE;
  auto* Collected = BlockSize <= 0xFFFFFFFFu ? static_cast<UINT8*>(AllocateBootPool(BlockSize)) : nullptr;
  if (Collected == nullptr) {
    FreeFound(Found);
    ReportNoModules(Block, Size, Count);
    return EFI_OUT_OF_RESOURCES;
  }
  // Offsets 0 and 1 stay for the count, which the placement writes; the
  // modules follow in candidate order.
  UINTN Offset = HOOK_BLOCK_COUNT_SIZE;
  for (const FOUND_MODULE& Module : Found) {
    if (Module.Buffer == nullptr) continue;
    BootServices->CopyMem(Collected + Offset, Module.Buffer, Module.Size);
    Offset += Module.Size;
  }
  // The sections were the driver's once the volume allocated them; the
  // block now holds their bytes.
  FreeFound(Found);
  *Block = Collected;
  *Size = static_cast<UINT32>(BlockSize);
  *Count = static_cast<UINT16>(FoundCount);
  return EFI_SUCCESS;
}
