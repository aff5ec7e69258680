// A data hub holding the processor records a Framework CPU driver logs,
// taken from the processor running this code: CPUID leaf 1 and the local
// APIC version register. A record of another producer closes the hub.
#include "firmware_check.h"
#include "uefi/data_hub.h"

namespace {

// The CPU driver's producer name and the processor subclass.
constexpr EFI_GUID kCpuProducer = {0x1BF06AEA, 0x5BEC, 0x4A8D, {0x95, 0x76, 0x74, 0x9B, 0x09, 0x56, 0x2D, 0x30}};
constexpr EFI_GUID kProcessorSubclass = {0x26FDEB7E, 0xB8AF, 0x4CCF, {0xAA, 0x97, 0x02, 0x63, 0x3C, 0xE4, 0x8C, 0xA7}};
constexpr EFI_GUID kOtherProducer = {0x6E2D4A1B, 0x0C93, 0x4F5E, {0x8A, 0x71, 0x3B, 0x2D, 0x55, 0x10, 0xC4, 0x9E}};
constexpr UINT32 kProcessorSubclassVersion = 0x00010000;
constexpr UINT32 kProcessorIdRecord = 6;       // signature, misc, reserved, feature flags
constexpr UINT32 kApicVersionRecord = 12;      // the local APIC version register
constexpr UINT32 kCoreFrequencyRecord = 2;     // logged first by a CPU driver; not read
constexpr UINTN kRecordCount = 4;
constexpr UINTN kDataBytes = 16;

struct RECORD {
  EFI_DATA_RECORD_HEADER Header;
  EFI_SUBCLASS_TYPE1_HEADER Subclass;
  UINT32 Data[kDataBytes / 4];
};

RECORD Records[kRecordCount];

void Fill(UINTN Index, const EFI_GUID& Producer, UINT64 Class, UINT32 Type, const UINT32 (&Data)[4]) {
  RECORD& R = Records[Index];
  ZeroMemory(&R, sizeof R);
  R.Header.Version = EFI_DATA_RECORD_HEADER_VERSION;
  R.Header.HeaderSize = sizeof(EFI_DATA_RECORD_HEADER);
  R.Header.RecordSize = sizeof(RECORD);
  R.Header.DataRecordGuid = kProcessorSubclass;
  R.Header.ProducerName = Producer;
  R.Header.DataRecordClass = Class;
  R.Header.LogMonotonicCount = Index + 1;
  R.Subclass.Version = kProcessorSubclassVersion;
  R.Subclass.HeaderSize = sizeof(EFI_SUBCLASS_TYPE1_HEADER);
  R.Subclass.Instance = 1;
  R.Subclass.SubInstance = 0xFFFF;
  R.Subclass.RecordType = Type;
  CopyBytes(R.Data, Data, sizeof Data);
}

// Counts name records by position from 1; 0 asks for the first, and the
// count handed back is 0 after the last record.
EFI_STATUS EFIAPI GetNextRecord(EFI_DATA_HUB_PROTOCOL*, UINT64* MonotonicCount, EFI_EVENT* FilterDriver,
                                EFI_DATA_RECORD_HEADER** Record) {
  if (MonotonicCount == nullptr || Record == nullptr) return EFI_INVALID_PARAMETER;
  if (FilterDriver != nullptr) return EFI_INVALID_PARAMETER;  // no filter driver is ever registered
  UINT64 Index = *MonotonicCount == 0 ? 0 : *MonotonicCount - 1;
  if (Index >= kRecordCount) return EFI_NOT_FOUND;
  *Record = &Records[Index].Header;
  *MonotonicCount = Index + 1 < kRecordCount ? Index + 2 : 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LogData(EFI_DATA_HUB_PROTOCOL*, EFI_GUID*, EFI_GUID*, UINT64, VOID*, UINT32) {
  return EFI_OUT_OF_RESOURCES;  // the hub is filled once, at installation
}
EFI_STATUS EFIAPI RegisterFilterDriver(EFI_DATA_HUB_PROTOCOL*, EFI_EVENT, EFI_TPL, UINT64, EFI_GUID*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnregisterFilterDriver(EFI_DATA_HUB_PROTOCOL*, EFI_EVENT) { return EFI_NOT_FOUND; }

EFI_DATA_HUB_PROTOCOL Hub = {LogData, GetNextRecord, RegisterFilterDriver, UnregisterFilterDriver};

}  // namespace

bool InstallDataHubStandIn() {
  UINT32 Id[4];
  Cpuid(1, Id);
  UINT32 Version[4] = {LocalApicVersion(), 0, 0, 0};
  UINT32 Frequency[4] = {0, 0, 0, 0};
  Fill(0, kCpuProducer, EFI_DATA_RECORD_CLASS_DATA, kCoreFrequencyRecord, Frequency);
  Fill(1, kCpuProducer, EFI_DATA_RECORD_CLASS_DATA, kProcessorIdRecord, Id);
  Fill(2, kCpuProducer, EFI_DATA_RECORD_CLASS_DATA, kApicVersionRecord, Version);
  Fill(3, kOtherProducer, EFI_DATA_RECORD_CLASS_ERROR, kProcessorIdRecord, Frequency);
  Report("cpuid-signature", Id[0]);
  Report("cpuid-features", Id[3]);
  Report("lapic-version", Version[0] & 0xFF);
  return InstallOnNewHandle(EFI_DATA_HUB_PROTOCOL_GUID, &Hub) != nullptr;
}
