// A Framework firmware volume carrying the files the driver reads as raw
// sections: the 16-bit BIOS image, the OEM16 version file, a service ROM and
// three interrupt-15h hook modules.
#include "firmware_check.h"
#include "uefi/firmware_volume.h"

namespace {

// A stand-in 16-bit BIOS image: its "$EFI" header and a name.
const UINT8 SystemRom[] = {
    0x24, 0x45, 0x46, 0x49, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x73, 0x74, 0x61, 0x6E, 0x64, 0x2D, 0x69, 0x6E, 0x20, 0x31, 0x36, 0x2D, 0x62, 0x69, 0x74, 0x20,
    0x42, 0x49, 0x4F, 0x53, 0x20, 0x69, 0x6D, 0x61, 0x67, 0x65, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};
// Bytes 38 and 40 ('1' and '7') are the version's last two characters.
const UINT8 Oem16Version[] = {
    0x4F, 0x45, 0x4D, 0x31, 0x36, 0x20, 0x76, 0x65, 0x72, 0x73, 0x69, 0x6F, 0x6E, 0x20, 0x66, 0x69,
    0x6C, 0x65, 0x2C, 0x20, 0x62, 0x75, 0x69, 0x6C, 0x64, 0x20, 0x32, 0x30, 0x32, 0x36, 0x2D, 0x31,
    0x32, 0x20, 0x72, 0x65, 0x76, 0x20, 0x31, 0x2E, 0x37, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};
// Hook modules for INT 15h functions 5F35h, 5F34h and 5F14h: the 8-byte
// header (vector, function, body length 0x20), a jump over the places the
// driver fills, then "cmp ax, function; je +1; iret; xor ax, ax; iret".
const UINT8 HookModule5F35[] = {
    0x15, 0x00, 0x35, 0x5F, 0x20, 0x00, 0x00, 0x00, 0xEB, 0x15, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3D,
    0x35, 0x5F, 0x74, 0x01, 0xCF, 0x31, 0xC0, 0xCF,
};
const UINT8 HookModule5F34[] = {
    0x15, 0x00, 0x34, 0x5F, 0x20, 0x00, 0x00, 0x00, 0xEB, 0x15, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3D,
    0x34, 0x5F, 0x74, 0x01, 0xCF, 0x31, 0xC0, 0xCF,
};
const UINT8 HookModule5F14[] = {
    0x15, 0x00, 0x14, 0x5F, 0x20, 0x00, 0x00, 0x00, 0xEB, 0x15, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3D,
    0x14, 0x5F, 0x74, 0x01, 0xCF, 0x31, 0xC0, 0xCF,
};
// A service ROM of one 512-byte block: the 55AAh header, a far return as its
// initialisation entry, a name; its checksum byte is set at installation.
constexpr UINTN kServiceRomSize = 512;
UINT8 ServiceRom[kServiceRomSize] = {0x55, 0xAA, 0x01, 0xCB, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                     'S',  'E',  'R',  'V',  'I', 'C', 'E', ' ', 'R', 'O', 'M', ' ', '1', '6'};

struct FILE {
  EFI_GUID Name;
  const UINT8* Data;
  UINTN Size;
};

const FILE Files[] = {
    {{0x1547B4F3, 0x3E8A, 0x4FEF, {0x81, 0xC8, 0x32, 0x8E, 0xD6, 0x47, 0xAB, 0x1A}}, SystemRom, sizeof SystemRom},
    {{0xC3E36D09, 0x8294, 0x4B97, {0xA8, 0x57, 0xD5, 0x28, 0x8F, 0xE3, 0x3E, 0x28}}, Oem16Version, sizeof Oem16Version},
    {{0x6F2BC426, 0x8D83, 0x4F17, {0xBE, 0x2C, 0x6B, 0x1F, 0xCB, 0xD1, 0x4C, 0x80}}, ServiceRom, sizeof ServiceRom},
    {{0xB604FBC4, 0xB41B, 0x4CA0, {0x8D, 0x33, 0x12, 0x8D, 0xEC, 0xBD, 0xDD, 0x98}}, HookModule5F35, sizeof HookModule5F35},
    {{0xD024BCD2, 0x59EA, 0x48AC, {0xA1, 0x7F, 0xB3, 0x22, 0x1E, 0xC2, 0x3A, 0x11}}, HookModule5F34, sizeof HookModule5F34},
    {{0xA673005A, 0x69F6, 0x4597, {0x8A, 0xF9, 0x7A, 0xAC, 0xA0, 0x03, 0x92, 0x96}}, HookModule5F14, sizeof HookModule5F14},
};

bool SameGuid(const EFI_GUID& A, const EFI_GUID& B) {
  const auto* X = reinterpret_cast<const UINT8*>(&A);
  const auto* Y = reinterpret_cast<const UINT8*>(&B);
  for (UINTN I = 0; I < sizeof(EFI_GUID); ++I) {
    if (X[I] != Y[I]) return false;
  }
  return true;
}

const FILE* Find(const EFI_GUID* Name) {
  if (Name == nullptr) return nullptr;
  for (const FILE& F : Files) {
    if (SameGuid(F.Name, *Name)) return &F;
  }
  return nullptr;
}

EFI_STATUS EFIAPI GetVolumeAttributes(EFI_FIRMWARE_VOLUME_PROTOCOL*, FRAMEWORK_EFI_FV_ATTRIBUTES* Attributes) {
  if (Attributes == nullptr) return EFI_INVALID_PARAMETER;
  *Attributes = 0;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SetVolumeAttributes(EFI_FIRMWARE_VOLUME_PROTOCOL*, FRAMEWORK_EFI_FV_ATTRIBUTES*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ReadFile(EFI_FIRMWARE_VOLUME_PROTOCOL*, const EFI_GUID*, VOID**, UINTN*, EFI_FV_FILETYPE*,
                           EFI_FV_FILE_ATTRIBUTES*, UINT32*) {
  return EFI_UNSUPPORTED;  // the driver reads sections only
}

// A null *Buffer has the volume allocate it; otherwise at most *BufferSize
// bytes are copied and a longer section comes back truncated with a warning.
EFI_STATUS EFIAPI ReadSection(EFI_FIRMWARE_VOLUME_PROTOCOL*, const EFI_GUID* NameGuid, EFI_SECTION_TYPE SectionType,
                              UINTN SectionInstance, VOID** Buffer, UINTN* BufferSize, UINT32* AuthenticationStatus) {
  if (Buffer == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  const FILE* F = Find(NameGuid);
  if (F == nullptr || SectionType != EFI_SECTION_RAW || SectionInstance != 0) return EFI_NOT_FOUND;
  if (AuthenticationStatus != nullptr) *AuthenticationStatus = 0;
  if (*Buffer == nullptr) {
    if (EFI_ERROR(Boot->AllocatePool(EfiBootServicesData, F->Size, Buffer))) return EFI_OUT_OF_RESOURCES;
    CopyBytes(*Buffer, F->Data, F->Size);
    *BufferSize = F->Size;
    return EFI_SUCCESS;
  }
  UINTN Copied = *BufferSize < F->Size ? *BufferSize : F->Size;
  CopyBytes(*Buffer, F->Data, Copied);
  EFI_STATUS Status = Copied < F->Size ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS;
  *BufferSize = F->Size;
  return Status;
}

EFI_STATUS EFIAPI WriteFile(EFI_FIRMWARE_VOLUME_PROTOCOL*, UINT32, EFI_FV_WRITE_POLICY, VOID*) {
  return EFI_WRITE_PROTECTED;
}
EFI_STATUS EFIAPI GetNextFile(EFI_FIRMWARE_VOLUME_PROTOCOL*, VOID*, EFI_FV_FILETYPE*, EFI_GUID*,
                              EFI_FV_FILE_ATTRIBUTES*, UINTN*) {
  return EFI_NOT_FOUND;
}

EFI_FIRMWARE_VOLUME_PROTOCOL Volume = {GetVolumeAttributes, SetVolumeAttributes, ReadFile, ReadSection,
                                       WriteFile,           GetNextFile,         sizeof(EFI_GUID), nullptr};

}  // namespace

bool InstallFirmwareVolumeStandIn() {
  ServiceRom[kServiceRomSize - 1] = 0;
  ServiceRom[kServiceRomSize - 1] = static_cast<UINT8>(0x100 - ByteSum(ServiceRom, kServiceRomSize));
  return InstallOnNewHandle(EFI_FIRMWARE_VOLUME_PROTOCOL_GUID, &Volume) != nullptr;
}
