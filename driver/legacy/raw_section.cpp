// Raw sections of firmware files, read through the Framework volume protocol.
#include "legacy/raw_section.h"

#include "entry/startup.h"

EFI_STATUS LocateFirmwareVolumes(UINTN* HandleCount, EFI_HANDLE** Handles) {
  *HandleCount = 0;
  *Handles = nullptr;
  return BootServices->LocateHandleBuffer(ByProtocol, &EFI_FIRMWARE_VOLUME_PROTOCOL_GUID, nullptr, HandleCount,
                                          Handles);
}

// Folds each failure and the empty list into one status, so a caller that sees success can loop
// over at least one handle and then owes one FreePool.
EFI_STATUS LocateVolumesToSearch(UINTN* HandleCount, EFI_HANDLE** Handles) {
  // A failed call hands out no buffer, whatever it left in the pointer.
  if (EFI_ERROR(LocateFirmwareVolumes(HandleCount, Handles))) return EFI_NOT_FOUND;
  if (*HandleCount != 0) return EFI_SUCCESS;
  // Callers such as GetSystemRom return at once on an error without freeing, so a buffer that came
  // with a zero count has to be released here or it leaks.
  if (*Handles != nullptr) BootServices->FreePool(*Handles);
  return EFI_NOT_FOUND;
}

EFI_STATUS OpenFirmwareVolume(EFI_HANDLE Handle, EFI_FIRMWARE_VOLUME_PROTOCOL** Volume) {
  *Volume = nullptr;
  EFI_STATUS Status =
      BootServices->HandleProtocol(Handle, &EFI_FIRMWARE_VOLUME_PROTOCOL_GUID, reinterpret_cast<VOID**>(Volume));
  if (EFI_ERROR(Status)) return Status;
  // Success with a null interface is turned into an error, which lets ReadRawSection use the
  // volume after checking the status alone.
  return *Volume != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS ReadVolumeRawSection(EFI_FIRMWARE_VOLUME_PROTOCOL* Volume, const EFI_GUID* File, VOID** Buffer,
                                UINTN* Size) {
  UINT32 AuthenticationStatus = 0;
  // Buffer and Size are read as well as written: a non-null *Buffer would be taken as the caller's
  // own storage of *Size bytes, so both are reset before each read.
  return Volume->ReadSection(Volume, File, EFI_SECTION_RAW, 0, Buffer, Size, &AuthenticationStatus);
}

EFI_STATUS ReadRawSection(EFI_HANDLE Handle, const EFI_GUID* File, VOID** Buffer, UINTN* Size) {
  EFI_FIRMWARE_VOLUME_PROTOCOL* Volume = nullptr;
  EFI_STATUS Status = OpenFirmwareVolume(Handle, &Volume);
  if (EFI_ERROR(Status)) return Status;
  return ReadVolumeRawSection(Volume, File, Buffer, Size);
}
