// Raw sections of firmware files, read through the Framework volume protocol.
#include "legacy/raw_section.h"

#include "entry/startup.h"

EFI_STATUS LocateFirmwareVolumes(UINTN* HandleCount, EFI_HANDLE** Handles) {
  *HandleCount = 0;
  *Handles = nullptr;
  return BootServices->LocateHandleBuffer(ByProtocol, &EFI_FIRMWARE_VOLUME_PROTOCOL_GUID, nullptr, HandleCount,
                                          Handles);
}

EFI_STATUS ReadRawSection(EFI_HANDLE Handle, const EFI_GUID* File, VOID** Buffer, UINTN* Size) {
  EFI_FIRMWARE_VOLUME_PROTOCOL* Volume = nullptr;
  EFI_STATUS Status =
      BootServices->HandleProtocol(Handle, &EFI_FIRMWARE_VOLUME_PROTOCOL_GUID, reinterpret_cast<VOID**>(&Volume));
  if (EFI_ERROR(Status)) return Status;
  if (Volume == nullptr) return EFI_NOT_FOUND;
  UINT32 AuthenticationStatus = 0;
  return Volume->ReadSection(Volume, File, EFI_SECTION_RAW, 0, Buffer, Size, &AuthenticationStatus);
}
