// The lookup that platform info, the service ROMs and the hook modules share:
// raw sections of firmware files, by file GUID, from the firmware volumes.
// Each caller keeps its own rule for search order and which hit wins.
#pragma once

#include "uefi/firmware_volume.h"

// Every handle carrying EFI_FIRMWARE_VOLUME_PROTOCOL; the buffer is the
// caller's to free with FreePool.
EFI_STATUS LocateFirmwareVolumes(UINTN* HandleCount, EFI_HANDLE** Handles);

// Instance 0 of the raw section of File in the volume on Handle. A null
// *Buffer lets the volume allocate it; the authentication status is not
// looked at by any caller.
EFI_STATUS ReadRawSection(EFI_HANDLE Handle, const EFI_GUID* File, VOID** Buffer, UINTN* Size);
