// The MP table builder: the first call of the MP table mode builds the table
// in pool, the second points the floating pointer structure at the place the
// caller reserved for it.
#include "entry/startup.h"
#include "hal/hal.h"
#include "lib/helpers.h"
#include "lib/module_data.h"
#include "mptable/mp_writers.h"
#include "mptable/mptable.h"

namespace {

// BIOS data area words: the EBDA segment, the base memory size in KiB.
constexpr UINT32 BDA_EBDA_SEGMENT = 0x40E;
constexpr UINT32 BDA_BASE_MEMORY_KIB = 0x413;
constexpr UINT32 MOST_BASE_MEMORY_KIB = 640;
// Below the BIOS data area lies the real-mode vector table.
constexpr UINT32 BDA_START = 0x400;
constexpr UINT32 EBDA_SEARCH_LENGTH = 1024;
constexpr UINT32 F_SEGMENT_START = 0xF0000;
constexpr UINT32 F_SEGMENT_LAST = 0xFFFF0;
constexpr UINT32 MP_FLOATING_POINTER_ALIGNMENT = 16;
constexpr UINTN PARAGRAPH = 16;

constexpr UINTN MP_WORK_BUFFER_SIZE = 0x10000;
constexpr UINTN MP_WORK_BUFFER_MINIMUM = 2;
constexpr UINTN MP_TABLE_ALIGNMENT = 16;
// Location hint of the MP table mode: anywhere the caller chooses.
constexpr UINTN MP_TABLE_LOCATION = 0;

// Floating pointer fields, by offset into MP_FLOATING_POINTER.
constexpr UINT32 FP_SIGNATURE = offsetof(MP_FLOATING_POINTER, Signature);
constexpr UINT32 FP_ADDRESS = offsetof(MP_FLOATING_POINTER, PhysicalAddressPointer);
constexpr UINT32 FP_LENGTH = offsetof(MP_FLOATING_POINTER, Length);
constexpr UINT32 FP_REVISION = offsetof(MP_FLOATING_POINTER, SpecRevision);
constexpr UINT32 FP_CHECKSUM = offsetof(MP_FLOATING_POINTER, Checksum);

UINT32 LegacyAddress(const VOID* Pointer) { return static_cast<UINT32>(reinterpret_cast<UINTN>(Pointer)); }

// The first 16-byte boundary in [Start, End) that holds "_MP_".
bool ScanForFloatingPointer(UINT32 Start, UINT32 End, UINT32* Found) {
  // A structure must lie wholly below 1 MiB, whatever the BDA names.
  if (End > HAL_LEGACY_MEMORY_SIZE - sizeof(MP_FLOATING_POINTER) + 1) {
    End = HAL_LEGACY_MEMORY_SIZE - sizeof(MP_FLOATING_POINTER) + 1;
  }
  for (UINT32 Address = Start; Address < End; Address += MP_FLOATING_POINTER_ALIGNMENT) {
    if (HalLegacyRead32(Address) == MP_FLOATING_POINTER_SIGNATURE) {
      *Found = Address;
      return true;
    }
  }
  return false;
}

// Sum of Length bytes of legacy memory; bytes at or above 1 MiB count as
// absent, so a length byte that reaches past the top is never read past it.
UINT8 LegacySum(UINT32 Address, UINTN Length) {
  UINT8 Sum = 0;
  for (UINTN I = 0; I < Length && Address + I < HAL_LEGACY_MEMORY_SIZE; ++I) {
    Sum = static_cast<UINT8>(Sum + HalLegacyRead8(static_cast<UINT32>(Address + I)));
  }
  return Sum;
}

EFI_STATUS BuildTable(VOID* FloatingPointer, UINTN* TableSize) {
  UINT8* Work = nullptr;
  UINTN WorkSize = MP_WORK_BUFFER_SIZE;
  for (; WorkSize >= MP_WORK_BUFFER_MINIMUM; WorkSize /= 2) {
    Work = static_cast<UINT8*>(AllocateZeroBootPool(WorkSize));
    if (Work != nullptr) break;
  }
  if (Work == nullptr) return EFI_OUT_OF_RESOURCES;

  UINT8* Cursor = Work;
  UINTN EntryCount = 0;
  UINTN BaseLength = 0;
  UINTN ExtendedLength = 0;
  EFI_STATUS Status = BuildMpEntries(&Cursor, WorkSize / 2, &EntryCount, &BaseLength, &ExtendedLength);
  if (EFI_ERROR(Status)) {
    BootServices->FreePool(Work);
    return Status;
  }

  // The earlier table and its size stay until the new one has its block:
  // a refused block must not leave a placement call a null table to hand out.
  constexpr UINTN HeaderSize = sizeof(MP_CONFIG_TABLE_HEADER);
  UINTN Size = HeaderSize + BaseLength + ExtendedLength;
  auto* Table = static_cast<UINT8*>(AllocateZeroBootPool(Size));
  if (Table == nullptr) {
    BootServices->FreePool(Work);
    return EFI_OUT_OF_RESOURCES;
  }
  MpConfigTable = Table;
  MpConfigTableSize = Size;
  BootServices->CopyMem(Table + HeaderSize, Work, BaseLength + ExtendedLength);
  BootServices->FreePool(Work);

  if (FloatingPointer != nullptr) {
    UINT32 Address = LegacyAddress(FloatingPointer);
    HalLegacyWrite32(Address + FP_SIGNATURE, MP_FLOATING_POINTER_SIGNATURE);
    HalLegacyWrite8(Address + FP_LENGTH, 1);
    HalLegacyWrite8(Address + FP_REVISION, MP_SPEC_REVISION_1_4);
  }

  auto* Header = reinterpret_cast<MP_CONFIG_TABLE_HEADER*>(Table);
  auto BaseTableLength = static_cast<UINT16>(BaseLength + HeaderSize);
  Header->Signature = MP_CONFIG_TABLE_SIGNATURE;
  Header->BaseTableLength = BaseTableLength;
  Header->SpecRevision = MP_SPEC_REVISION_1_4;
  // The port's ids; the header takes their first 8 and 12 characters.
  BootServices->CopyMem(Header->OemId, BoardPort().OemId, sizeof(Header->OemId));
  BootServices->CopyMem(Header->ProductId, BoardPort().ProductId, sizeof(Header->ProductId));
  Header->EntryCount = static_cast<UINT16>(EntryCount);
  Header->LocalApicAddress = MP_LOCAL_APIC_ADDRESS;
  Header->ExtendedTableLength = static_cast<UINT16>(ExtendedLength);
  Header->ExtendedTableChecksum = ChecksumByte(Table + BaseTableLength, Header->ExtendedTableLength);
  Header->Checksum = 0;
  Header->Checksum = ChecksumByte(Table, BaseTableLength);

  *TableSize = MpConfigTableSize;
  return EFI_SUCCESS;
}

}  // namespace

CSM_MODULE_DATA constinit VOID* MpConfigTable = nullptr;
CSM_MODULE_DATA constinit UINTN MpConfigTableSize = 0;

EFI_STATUS WriteMpEntry(UINT8** Cursor, UINTN* EntryCount, UINTN* Budget, const VOID* Entry, UINTN Size,
                        UINTN Count) {
  if (!MpEntryFits(*Budget, Size)) return EFI_OUT_OF_RESOURCES;
  const auto* From = static_cast<const UINT8*>(Entry);
  for (UINTN Index = 0; Index < Size; ++Index) (*Cursor)[Index] = From[Index];
  *Cursor += Size;
  if (EntryCount != nullptr) *EntryCount += Count;
  *Budget -= Size;
  return EFI_SUCCESS;
}

VOID* FindMpFloatingPointer(void) {
  // A segment word of 0 (or one naming the vector table) means no EBDA:
  // consumers then look in the last KiB of base memory, and so does this.
  // A size word of 0 or above 640 KiB names no such KiB.
  UINT32 Ebda = static_cast<UINT32>(HalLegacyRead16(BDA_EBDA_SEGMENT)) * PARAGRAPH;
  if (Ebda < BDA_START) {
    UINT32 BaseKib = HalLegacyRead16(BDA_BASE_MEMORY_KIB);
    Ebda = BaseKib != 0 && BaseKib <= MOST_BASE_MEMORY_KIB ? (BaseKib - 1) * EBDA_SEARCH_LENGTH : 0;
  }
  UINT32 Found = 0;
  if (!(Ebda >= BDA_START && ScanForFloatingPointer(Ebda, Ebda + EBDA_SEARCH_LENGTH, &Found)) &&
      !ScanForFloatingPointer(F_SEGMENT_START, F_SEGMENT_LAST + 1, &Found)) {
    return nullptr;
  }
  return reinterpret_cast<VOID*>(static_cast<UINTN>(Found));
}

EFI_STATUS BuildMpEntries(UINT8** Cursor, UINTN Budget, UINTN* EntryCount, UINTN* BaseLength,
                          UINTN* ExtendedLength) {
  // The writers are called one by one rather than from a table of their
  // addresses: such a table is what would make the image need base relocations.
  UINT8* Start = *Cursor;
  EFI_STATUS Status = AddProcessorEntries(Cursor, EntryCount, &Budget);
  if (!EFI_ERROR(Status)) Status = AddBusEntries(Cursor, EntryCount, &Budget);
  if (!EFI_ERROR(Status)) Status = AddIoApicEntry(Cursor, EntryCount, &Budget);
  if (!EFI_ERROR(Status)) Status = AddIoInterruptEntries(Cursor, EntryCount, &Budget);
  if (!EFI_ERROR(Status)) Status = AddLocalInterruptEntries(Cursor, EntryCount, &Budget);
  if (EFI_ERROR(Status)) return Status;
  *BaseLength = static_cast<UINTN>(*Cursor - Start);
  UINT8* ExtendedStart = *Cursor;
  Status = AddAddressSpaceMappingEntries(Cursor, &Budget);
  if (!EFI_ERROR(Status)) Status = AddBusHierarchyEntry(Cursor, &Budget);
  if (!EFI_ERROR(Status)) Status = AddCompatBusModifierEntries(Cursor, &Budget);
  if (EFI_ERROR(Status)) return Status;
  *ExtendedLength = static_cast<UINTN>(*Cursor - ExtendedStart);
  return EFI_SUCCESS;
}

EFI_STATUS GetMpTable(EFI_LEGACY_BIOS_PLATFORM_PROTOCOL* /*This*/, UINT16 LegacySegment, UINT16 LegacyOffset,
                      VOID** Table, UINTN* TableSize, UINTN* Location, UINTN* Alignment) {
  *Alignment = MP_TABLE_ALIGNMENT;
  *Location = MP_TABLE_LOCATION;
  VOID* FloatingPointer = FindMpFloatingPointer();
  UINT32 TableAddress = static_cast<UINT32>(LegacySegment) * PARAGRAPH + LegacyOffset;
  if (TableAddress == 0) return BuildTable(FloatingPointer, TableSize);

  // No table was ever built: a floating pointer aimed at the caller's area
  // would lead consumers to whatever lies there.
  if (MpConfigTable == nullptr) return EFI_NOT_FOUND;
  if (FloatingPointer != nullptr) {
    UINT32 Address = LegacyAddress(FloatingPointer);
    HalLegacyWrite32(Address + FP_ADDRESS, TableAddress);
    HalLegacyWrite8(Address + FP_CHECKSUM, 0);
    UINTN Length = static_cast<UINTN>(HalLegacyRead8(Address + FP_LENGTH)) * PARAGRAPH;
    HalLegacyWrite8(Address + FP_CHECKSUM, static_cast<UINT8>(0x100 - LegacySum(Address, Length)));
  }
  *Table = MpConfigTable;
  *TableSize = MpConfigTableSize;
  return EFI_SUCCESS;
}
