#include "lib/helpers.h"

#include "entry/startup.h"
#include "hal/hal.h"

namespace {

VOID* AllocatePoolOfType(EFI_MEMORY_TYPE Type, UINTN Size) {
  VOID* Buffer = nullptr;
  // A failed allocation may still have written the buffer pointer: only the
  // status says whether it names pool.
  if (EFI_ERROR(BootServices->AllocatePool(Type, Size, &Buffer))) return nullptr;
  return Buffer;
}

VOID* Zeroed(VOID* Buffer, UINTN Size) {
  if (Buffer != nullptr) BootServices->SetMem(Buffer, Size, 0);
  return Buffer;
}

// HOB lengths are multiples of 8, which keeps every header of the list
// 8-byte aligned.
constexpr UINT16 HOB_LENGTH_MULTIPLE = 8;

// A HOB shorter than its own header cannot lead to the next one; stepping
// over it would loop forever, so the walk treats it as the end of the list.
// A GUID HOB's header includes its name: a shorter one would have its name
// read from the next HOB and a data size that wraps below zero. A length
// that is no multiple of 8 would put the next header out of alignment: the
// list is broken there, and the walk ends too.
bool EndsHobWalk(const EFI_HOB_GENERIC_HEADER* Hob) {
  if (Hob->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return true;
  UINTN HeaderSize =
      Hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION ? sizeof(EFI_HOB_GUID_TYPE) : sizeof(EFI_HOB_GENERIC_HEADER);
  return Hob->HobLength < HeaderSize || Hob->HobLength % HOB_LENGTH_MULTIPLE != 0;
}

EFI_HOB_GENERIC_HEADER* HobAfter(EFI_HOB_GENERIC_HEADER* Hob) {
  return reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(reinterpret_cast<UINT8*>(Hob) + Hob->HobLength);
}

}  // namespace

VOID* AllocateBootPool(UINTN Size) { return AllocatePoolOfType(EfiBootServicesData, Size); }
VOID* AllocateRuntimePool(UINTN Size) { return AllocatePoolOfType(EfiRuntimeServicesData, Size); }
VOID* AllocateZeroBootPool(UINTN Size) { return Zeroed(AllocateBootPool(Size), Size); }
VOID* AllocateZeroRuntimePool(UINTN Size) { return Zeroed(AllocateRuntimePool(Size), Size); }

BOOLEAN GuidsEqual(const EFI_GUID* Left, const EFI_GUID* Right) {
  const auto* A = reinterpret_cast<const UINT8*>(Left);
  const auto* B = reinterpret_cast<const UINT8*>(Right);
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); ++Index) {
    if (A[Index] != B[Index]) return FALSE;
  }
  return TRUE;
}

UINTN AsciiLength(const CHAR8* String) {
  UINTN Length = 0;
  while (String[Length] != 0) ++Length;
  return Length;
}

UINT64 ReadMsr64(UINT32 Index) { return HalReadMsr(Index); }
UINT64 ShiftLeft64(UINT64 Value, UINTN Count) { return Value << (Count & 63); }
UINT64 ShiftRight64(UINT64 Value, UINTN Count) { return Value >> (Count & 63); }
UINT64 Divide64By32(UINT64 Dividend, UINT32 Divisor) { return Dividend / Divisor; }

EFI_STATUS FindConfigurationTable(const EFI_GUID* Guid, VOID** Table) {
  *Table = nullptr;
  for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; ++Index) {
    const EFI_CONFIGURATION_TABLE* Entry = &SystemTable->ConfigurationTable[Index];
    if (GuidsEqual(Guid, &Entry->VendorGuid)) {
      *Table = Entry->VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_HOB_GENERIC_HEADER* NextHobOfType(UINT16 Type, EFI_HOB_GENERIC_HEADER* Start) {
  if (Start == nullptr) return nullptr;
  for (EFI_HOB_GENERIC_HEADER* Hob = Start; !EndsHobWalk(Hob); Hob = HobAfter(Hob)) {
    if (Hob->HobType == Type) return Hob;
  }
  // The end came first: callers get back where they started.
  return Start;
}

EFI_STATUS NextGuidExtensionHob(EFI_HOB_GENERIC_HEADER** Cursor, const EFI_GUID* Name, VOID** Data,
                                UINTN* DataSize) {
  if (Data == nullptr) return EFI_INVALID_PARAMETER;
  for (;;) {
    if (EndsHobWalk(*Cursor)) return EFI_NOT_FOUND;
    EFI_HOB_GENERIC_HEADER* Hob = NextHobOfType(EFI_HOB_TYPE_GUID_EXTENSION, *Cursor);
    bool Found = false;
    if (Hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
        GuidsEqual(&reinterpret_cast<EFI_HOB_GUID_TYPE*>(Hob)->Name, Name)) {
      *Data = reinterpret_cast<UINT8*>(Hob) + sizeof(EFI_HOB_GUID_TYPE);
      if (DataSize != nullptr) *DataSize = Hob->HobLength - sizeof(EFI_HOB_GUID_TYPE);
      Found = true;
    }
    // Past the HOB in every case, so that the next call continues after it.
    *Cursor = HobAfter(Hob);
    if (Found) return EFI_SUCCESS;
  }
}

UINT8 ChecksumByte(const VOID* Buffer, UINTN Length) {
  const auto* Bytes = static_cast<const UINT8*>(Buffer);
  UINT8 Sum = 0;
  for (UINTN Index = 0; Index < Length; ++Index) Sum = static_cast<UINT8>(Sum + Bytes[Index]);
  return static_cast<UINT8>(0x100 - Sum);
}
