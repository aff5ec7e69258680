// Processor entries: one per processor number the MP services can describe,
// with the local APIC version, signature and feature flags of the first
// matching processor records of the data hub.
#include "entry/startup.h"
#include "lib/helpers.h"
#include "lib/unaligned.h"
#include "mptable/mp_writers.h"
#include "uefi/data_hub.h"
#include "uefi/mp_services.h"

namespace {

// Producer of the processor subclass records.
constinit const EFI_GUID CpuDataProducerGuid = {
    0x1BF06AEA, 0x5BEC, 0x4A8D, {0x95, 0x76, 0x74, 0x9B, 0x09, 0x56, 0x2D, 0x30}};
// Processor subclass record types read, and the data offsets used in them.
constexpr UINT32 CPU_RECORD_TYPE_IDENTIFICATION = 6;
constexpr UINT32 CPU_RECORD_TYPE_APIC_VERSION = 12;
constexpr UINTN CPU_ID_SIGNATURE_OFFSET = 0;
constexpr UINTN CPU_ID_FEATURE_FLAGS_OFFSET = 12;
constexpr UINTN CPU_APIC_VERSION_OFFSET = 0;
// A processor entry names its local APIC by an 8-bit id, so no table
// describes more processors than this; the maximum the MP services report
// (any 64-bit number) asks no further.
constexpr UINTN MP_MOST_PROCESSORS = 256;

bool QualifyingRecord(const EFI_DATA_RECORD_HEADER* Record) {
  return Record->DataRecordClass == EFI_DATA_RECORD_CLASS_DATA &&
         GuidsEqual(&Record->ProducerName, &CpuDataProducerGuid);
}

// Fills version, signature and features from the first type-12 and the
// first type-6 record of the hub, the same for every processor. The hub's
// last record (returned with a next count of 0) is not looked at.
void ReadProcessorRecords(EFI_DATA_HUB_PROTOCOL* DataHub, MP_PROCESSOR_ENTRY* Entry) {
  UINT64 MonotonicCount = 0;
  bool VersionFound = false;
  bool IdentificationFound = false;
  while (!(VersionFound && IdentificationFound)) {
    UINT64 Previous = MonotonicCount;
    EFI_DATA_RECORD_HEADER* Record = nullptr;
    if (EFI_ERROR(DataHub->GetNextRecord(DataHub, &MonotonicCount, nullptr, &Record))) return;
    if (MonotonicCount == 0) return;
    // Counts only grow; a hub that hands back one it was given would be
    // asked for the same record for ever.
    if (MonotonicCount <= Previous || Record == nullptr) return;
    if (!QualifyingRecord(Record)) continue;
    // A record too short for its subclass header, or for the field it would
    // give, is skipped as if absent: its bytes end where the record does.
    if (Record->RecordSize < Record->HeaderSize + sizeof(EFI_SUBCLASS_TYPE1_HEADER)) continue;
    const UINTN DataSize = Record->RecordSize - Record->HeaderSize - sizeof(EFI_SUBCLASS_TYPE1_HEADER);
    const auto* Subclass = reinterpret_cast<const UINT8*>(Record) + Record->HeaderSize;
    UINT32 RecordType = ReadUnaligned32(Subclass + offsetof(EFI_SUBCLASS_TYPE1_HEADER, RecordType));
    const UINT8* Data = Subclass + sizeof(EFI_SUBCLASS_TYPE1_HEADER);
    if (RecordType == CPU_RECORD_TYPE_APIC_VERSION && !VersionFound) {
      // The version is the low byte of a 32-bit field; a record without the
      // whole field is not a version record.
      if (DataSize < CPU_APIC_VERSION_OFFSET + sizeof(UINT32)) continue;
      Entry->LocalApicVersion = static_cast<UINT8>(ReadUnaligned32(Data + CPU_APIC_VERSION_OFFSET));
      VersionFound = true;
    } else if (RecordType == CPU_RECORD_TYPE_IDENTIFICATION && !IdentificationFound) {
      if (DataSize < CPU_ID_FEATURE_FLAGS_OFFSET + sizeof(UINT32)) continue;
      Entry->CpuSignature = ReadUnaligned32(Data + CPU_ID_SIGNATURE_OFFSET);
      Entry->FeatureFlags = ReadUnaligned32(Data + CPU_ID_FEATURE_FLAGS_OFFSET);
      IdentificationFound = true;
    }
  }
}

}  // namespace

EFI_STATUS AddProcessorEntries(UINT8** Cursor, UINTN* EntryCount, UINTN* Budget) {
  EFI_MP_SERVICES_PROTOCOL* MpServices = nullptr;
  EFI_STATUS Status = BootServices->LocateProtocol(&FRAMEWORK_EFI_MP_SERVICES_PROTOCOL_GUID, nullptr,
                                                   reinterpret_cast<VOID**>(&MpServices));
  if (EFI_ERROR(Status)) return Status;

  UINTN NumberOfCpus = 0;
  UINTN MaximumNumberOfCpus = 0;
  UINTN NumberOfEnabledCpus = 0;
  UINTN RendezvousIntNumber = 0;
  UINTN RendezvousProcLength = 0;
  Status = MpServices->GetGeneralMPInfo(MpServices, &NumberOfCpus, &MaximumNumberOfCpus, &NumberOfEnabledCpus,
                                        &RendezvousIntNumber, &RendezvousProcLength);
  if (EFI_ERROR(Status)) return Status;

  UINTN Bootstrap = 0;
  if (EFI_ERROR(MpServices->WhoAmI(MpServices, &Bootstrap))) Bootstrap = 0;

  EFI_DATA_HUB_PROTOCOL* DataHub = nullptr;
  Status = BootServices->LocateProtocol(&EFI_DATA_HUB_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID**>(&DataHub));
  if (EFI_ERROR(Status)) return Status;

  constexpr UINTN EntrySize = sizeof(MP_PROCESSOR_ENTRY);
  bool BootstrapWritten = false;
  // Every processor gets the same records: the hub is read once, for the
  // first entry, and the later ones start as a copy of it.
  const MP_PROCESSOR_ENTRY* First = nullptr;
  for (UINTN Processor = 0; Processor < MaximumNumberOfCpus && Processor < MP_MOST_PROCESSORS; ++Processor) {
    // Tested before the context is asked for, for every number.
    if (!MpEntryFits(*Budget, EntrySize)) return EFI_OUT_OF_RESOURCES;
    EFI_MP_PROC_CONTEXT Context;
    UINTN BufferLength = sizeof(Context);
    Status = MpServices->GetProcessorContext(MpServices, Processor, &BufferLength, &Context);
    // A table without its bootstrap processor is one no operating system
    // can start from.
    if (EFI_ERROR(Status) && Processor == Bootstrap) return Status;
    if (EFI_ERROR(Status)) continue;
    // An entry names its local APIC by a byte, and 0xFF means every one: a
    // processor whose id does not fit below that cannot be described (its
    // low byte would name another processor). Without the bootstrap
    // processor the machine cannot be described at all.
    if (Context.ApicID >= MP_ALL_LOCAL_APICS) {
      if (Processor == Bootstrap) return EFI_UNSUPPORTED;
      continue;
    }

    MP_PROCESSOR_ENTRY Entry = {};
    if (First != nullptr) Entry = *First;
    Entry.EntryType = MP_ENTRY_PROCESSOR;
    Entry.LocalApicId = static_cast<UINT8>(Context.ApicID);
    Entry.CpuFlags = static_cast<UINT8>(Context.Enabled & MP_CPU_FLAG_ENABLED);
    if (Processor == Bootstrap) {
      Entry.CpuFlags |= MP_CPU_FLAG_BSP;
      BootstrapWritten = true;
    }
    if (First == nullptr) ReadProcessorRecords(DataHub, &Entry);
    First = reinterpret_cast<const MP_PROCESSOR_ENTRY*>(*Cursor);
    WriteMpEntry(Cursor, EntryCount, Budget, &Entry, EntrySize);
  }
  // WhoAmI named a number beyond the processors described (or there are
  // none): the bootstrap processor is not found, and without it the table
  // is one no operating system can start from.
  return BootstrapWritten ? EFI_SUCCESS : EFI_NOT_FOUND;
}
