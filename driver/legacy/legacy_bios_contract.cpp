// Access to the legacy-BIOS driver's private fields at their fixed offsets.
#include "legacy/legacy_bios_contract.h"

#include "entry/startup.h"
#include "lib/unaligned.h"

namespace {

// Finds the legacy BIOS protocol and reaches its driver's private fields by adding a fixed byte
// offset to the interface pointer. The accessors do not check that pointer, so callers must first
// get a valid one from LocateLegacyBios.
UINT8* PrivateField(EFI_LEGACY_BIOS_PROTOCOL* LegacyBios, UINTN Offset) {
  return reinterpret_cast<UINT8*>(LegacyBios) + Offset;
}

}  // namespace

EFI_STATUS LocateLegacyBios(EFI_LEGACY_BIOS_PROTOCOL** LegacyBios) {
  *LegacyBios = nullptr;
  EFI_STATUS Status =
      BootServices->LocateProtocol(&EFI_LEGACY_BIOS_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID**>(LegacyBios));
  // A success without an interface is no more usable than a failure.
  if (!EFI_ERROR(Status) && *LegacyBios == nullptr) return EFI_NOT_FOUND;
  return Status;
}

void ClearRegisters(EFI_IA32_REGISTER_SET& Regs) { BootServices->SetMem(&Regs, sizeof Regs, 0); }

EFI_COMPATIBILITY16_TABLE* LegacyBiosCompatibility16Table(EFI_LEGACY_BIOS_PROTOCOL* LegacyBios) {
  // Offset 0xAD is not a multiple of 8, hence the unaligned read. The result can be null, which
  // InstallInt15HookModules tests for.
  return static_cast<EFI_COMPATIBILITY16_TABLE*>(
      ReadUnalignedPointer(PrivateField(LegacyBios, LEGACY_BIOS_PRIVATE_COMPATIBILITY16_TABLE)));
}

// Segment half of the real-mode address passed to FarCall86; the offset half is the next 16-bit
// field.
UINT16 LegacyBiosFarCallSegment(EFI_LEGACY_BIOS_PROTOCOL* LegacyBios) {
  return ReadUnaligned16(PrivateField(LegacyBios, LEGACY_BIOS_PRIVATE_FAR_CALL_SEGMENT));
}

UINT16 LegacyBiosFarCallOffset(EFI_LEGACY_BIOS_PROTOCOL* LegacyBios) {
  return ReadUnaligned16(PrivateField(LegacyBios, LEGACY_BIOS_PRIVATE_FAR_CALL_OFFSET));
}

void LegacyBiosWriteSystemSetting(EFI_LEGACY_BIOS_PROTOCOL* LegacyBios, UINT8 Setting) {
  *PrivateField(LegacyBios, LEGACY_BIOS_PRIVATE_SYSTEM_SETTING) = Setting;
}
