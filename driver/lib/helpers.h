// Small helpers over the firmware's services and the processor. They keep no
// state; the service tables come from the start-up globals.
#pragma once

#include "entry/startup.h"
#include "uefi/hob.h"
#include "uefi/system_table.h"

VOID* AllocateBootPool(UINTN Size);
VOID* AllocateRuntimePool(UINTN Size);
VOID* AllocateZeroBootPool(UINTN Size);
VOID* AllocateZeroRuntimePool(UINTN Size);

BOOLEAN GuidsEqual(const EFI_GUID* Left, const EFI_GUID* Right);
UINTN AsciiLength(const CHAR8* String);

UINT64 ReadMsr64(UINT32 Index);
UINT64 ShiftLeft64(UINT64 Value, UINTN Count);
UINT64 ShiftRight64(UINT64 Value, UINTN Count);
UINT64 Divide64By32(UINT64 Dividend, UINT32 Divisor);

// The first instance of a protocol, or null when the firmware has none.
template <typename T>
T* LocateInterface(const EFI_GUID* Guid) {
  VOID* Interface = nullptr;
  if (EFI_ERROR(BootServices->LocateProtocol(Guid, nullptr, &Interface))) return nullptr;
  return static_cast<T*>(Interface);
}

EFI_STATUS FindConfigurationTable(const EFI_GUID* Guid, VOID** Table);

EFI_HOB_GENERIC_HEADER* NextHobOfType(UINT16 Type, EFI_HOB_GENERIC_HEADER* Start);
EFI_STATUS NextGuidExtensionHob(EFI_HOB_GENERIC_HEADER** Cursor, const EFI_GUID* Name, VOID** Data,
                                UINTN* DataSize);

// The byte that makes Length bytes at Buffer sum to zero modulo 256 once it
// is added to them (its own place counted as zero).
UINT8 ChecksumByte(const VOID* Buffer, UINTN Length);
