// The MP configuration table builder.
#pragma once

#include "uefi/legacy_bios_platform.h"

// The stub definition returns EFI_UNSUPPORTED and writes no output, so test the status before
// reading any.
EFI_STATUS GetMpTable(EFI_LEGACY_BIOS_PLATFORM_PROTOCOL* This, UINT16 LegacySegment, UINT16 LegacyOffset,
                      VOID** Table, UINTN* TableSize, UINTN* Location, UINTN* Alignment);
