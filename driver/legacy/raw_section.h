// The lookup that platform info, the service ROMs and the hook modules share:
// raw sections of firmware files, by file GUID, from the firmware volumes.
// Each caller keeps its own rule for search order and which hit wins.
#pragma once

#include "uefi/firmware_volume.h"

// Every handle carrying EFI_FIRMWARE_VOLUME_PROTOCOL; the buffer is the
// caller's to free with FreePool.
EFI_STATUS LocateFirmwareVolumes(UINTN* HandleCount, EFI_HANDLE** Handles);

// The same for the searches that have nothing to do without a volume: a
// failed lookup or an empty list gives EFI_NOT_FOUND, with no buffer left to
// free.
EFI_STATUS LocateVolumesToSearch(UINTN* HandleCount, EFI_HANDLE** Handles);

// The volume interface on Handle.
EFI_STATUS OpenFirmwareVolume(EFI_HANDLE Handle, EFI_FIRMWARE_VOLUME_PROTOCOL** Volume);

// Instance 0 of the raw section of File in Volume. A null *Buffer lets the
// volume allocate it; the authentication status is not looked at by any
// caller.
EFI_STATUS ReadVolumeRawSection(EFI_FIRMWARE_VOLUME_PROTOCOL* Volume, const EFI_GUID* File, VOID** Buffer,
                                UINTN* Size);

// The same from the volume on Handle.
EFI_STATUS ReadRawSection(EFI_HANDLE Handle, const EFI_GUID* File, VOID** Buffer, UINTN* Size);
