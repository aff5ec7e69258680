// Placing the interrupt 15h hook modules: a block in the F-segment from the
// 16-bit BIOS, the vectors pointed at the modules, the block copied there
// and its address published in the Compatibility16 table.
#include "entry/startup.h"
#include "hal/hal.h"
#include "legacy/hook_modules.h"
#include "legacy/legacy_bios_contract.h"
#include "lib/module_data.h"
#include "lib/unaligned.h"

CSM_MODULE_DATA constinit UINT8 HookModulesInstalled = 0;

namespace {

constexpr UINT32 REAL_MODE_SEGMENT_SIZE = 0x10000;
constexpr UINT32 VECTOR_ENTRY_SIZE = 4;
constexpr UINT32 F_SEGMENT_START = 0xF0000;
constexpr UINT32 F_SEGMENT_END = 0x100000;

// What probes A and B ask the hardware on other platforms; constants here.
BOOLEAN PlatformProbeA() { return FALSE; }
BOOLEAN PlatformProbeB() { return TRUE; }

UINT16 SetupByte(const UINT8 (&Setup)[SETUP_VARIABLE_SIZE], UINTN Index) { return Setup[Index]; }

// The "Setup" variable's bytes; bytes it does not hold read as 0, and so
// does all of it when it cannot be read (absent, or too large).
void ReadSetup(UINT8 (&Setup)[SETUP_VARIABLE_SIZE]) {
  for (UINT8& Byte : Setup) Byte = 0;
  UINTN Size = SETUP_VARIABLE_SIZE;
  EFI_STATUS Status = RuntimeServices->GetVariable(SETUP_VARIABLE_NAME, &SetupVariableGuid, nullptr, &Size, Setup);
  if (EFI_ERROR(Status)) {
    for (UINT8& Byte : Setup) Byte = 0;
  }
}

// DS:BX must name Size bytes that one segment reaches without wrapping and
// that lie wholly in the F-segment, as the request asked; anything else names
// no area the driver was given (the vector table, the E-segment).
bool BlockIsUsable(UINT16 Segment, UINT16 Offset, UINT32 Size) {
  if (static_cast<UINT32>(Offset) + Size > REAL_MODE_SEGMENT_SIZE) return false;
  UINT32 Flat = static_cast<UINT32>(Segment) * 16 + Offset;
  if (Flat < F_SEGMENT_START || Size > F_SEGMENT_END - Flat) return false;
  return HalLegacyPointer(Flat, Size) != nullptr;
}

}  // namespace

UINT16 HookModuleOptionWord(UINT16 Function, const UINT8 (&Setup)[SETUP_VARIABLE_SIZE]) {
  switch (Function) {
    case 0x5F14: {
      UINT16 Word = 0;
      if (PlatformProbeA()) Word |= 0x0001;
      if (!PlatformProbeB()) Word |= 0x0002;
      if (PlatformProbeA()) Word |= 0x0004;
      return Word;
    }
    case 0x5F34:
      return SetupByte(Setup, 7);
    case 0x5F35:
      return static_cast<UINT16>(SetupByte(Setup, 1) << 8 | SetupByte(Setup, 0));
    case 0x5F40:
      return SetupByte(Setup, 6);
    case 0x5F49:
      return SetupByte(Setup, 10);
    case 0x5F51:
      return SetupByte(Setup, 2);
    case 0x5F52:
      return SetupByte(Setup, 3);
    default:
      return 0;
  }
}

EFI_STATUS InstallInt15HookModules(EFI_LEGACY_BIOS_PROTOCOL* LegacyBios) {
  if (HookModulesInstalled != 0) return EFI_SUCCESS;

  VOID* Collected = nullptr;
  UINT32 Size = 0;
  UINT16 Count = 0;
  if (EFI_ERROR(LoadInt15HookModules(&Collected, &Size, &Count)) || Count == 0) return EFI_LOAD_ERROR;
  auto* Block = static_cast<UINT8*>(Collected);

  EFI_COMPATIBILITY16_TABLE* Table = LegacyBiosCompatibility16Table(LegacyBios);
  // CX carries the size: a block of 64 KiB or more cannot be asked for.
  if (Size > HOOK_BLOCK_SIZE_LIMIT || Table == nullptr) {
    BootServices->FreePool(Block);
    return Table == nullptr ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
  }
  WriteUnaligned16(Block, Count);

  EFI_IA32_REGISTER_SET Regs;
  ClearRegisters(Regs);
  Regs.X.AX = Legacy16GetTableAddress;
  Regs.X.BX = LEGACY16_REGION_F0000;
  Regs.X.CX = static_cast<UINT16>(Size);
  Regs.X.DX = 0;
  BOOLEAN Failed = LegacyBios->FarCall86(LegacyBios, LegacyBiosFarCallSegment(LegacyBios),
                                         LegacyBiosFarCallOffset(LegacyBios), &Regs, nullptr, 0);
  const UINT16 Segment = Regs.X.DS;
  const UINT16 Base = Regs.X.BX;
  // Refused or failed: DS:BX names nothing granted, so neither the vector
  // table nor the F-segment is touched.
  if (Failed || Regs.X.AX != 0 || !BlockIsUsable(Segment, Base, Size)) {
    BootServices->FreePool(Block);
    return EFI_OUT_OF_RESOURCES;
  }

  UINT8 Setup[SETUP_VARIABLE_SIZE];
  ReadSetup(Setup);

  // Collection checked every module, so the walk stays inside the block.
  // The vectors are rewired before the block is copied; nothing runs in
  // real mode in between.
  UINT32 Offset = HOOK_BLOCK_COUNT_SIZE;
  for (UINT16 Index = 0; Index < Count; ++Index) {
    UINT8* Module = Block + Offset;
    UINT32 VectorEntry = ReadUnaligned16(Module + HOOK_MODULE_VECTOR) * VECTOR_ENTRY_SIZE;
    UINT32 Previous = HalLegacyRead32(VectorEntry);
    UINT16 EntryPoint = static_cast<UINT16>(Base + Offset + HOOK_MODULE_HEADER_SIZE);
    HalLegacyWrite32(VectorEntry, static_cast<UINT32>(Segment) << 16 | EntryPoint);
    WriteUnaligned32(Module + HOOK_MODULE_PREVIOUS_VECTOR, Previous);
    WriteUnaligned16(Module + HOOK_MODULE_PREVIOUS_VECTOR_OFFSET,
                     static_cast<UINT16>(Base + Offset + HOOK_MODULE_PREVIOUS_VECTOR));
    WriteUnaligned16(Module + HOOK_MODULE_OPTION_WORD,
                     HookModuleOptionWord(ReadUnaligned16(Module + HOOK_MODULE_FUNCTION), Setup));
    Offset += HOOK_MODULE_HEADER_SIZE + ReadUnaligned32(Module + HOOK_MODULE_LENGTH);
  }

  UINT32 Flat = static_cast<UINT32>(Segment) * 16 + Base;
  BootServices->CopyMem(HalLegacyPointer(Flat, Size), Block, Size);
  Table->OemIntSegment = Segment;
  Table->OemIntOffset = Base;
  // The placed copy is the one that lives on.
  BootServices->FreePool(Block);
  HookModulesInstalled = 1;
  return EFI_SUCCESS;
}
