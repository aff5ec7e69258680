// The Framework data hub as the firmware's producers left it: a list of
// records in logging order, each with its monotonic count (1, 2, 3...).
// GetNextRecord follows the Framework rules: a count of 0 asks for the first
// record; on return the count names the next record, or is 0 when the record
// returned is the last one; a count that names no record is EFI_NOT_FOUND.
// A registered filter driver's event restricts the walk to its class.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "sim/machine.h"
#include "uefi/data_hub.h"

namespace sim {

class BoardField;

// Producer of the processor subclass records.
inline constexpr EFI_GUID kCpuDataProducerGuid = {
    0x1BF06AEA, 0x5BEC, 0x4A8D, {0x95, 0x76, 0x74, 0x9B, 0x09, 0x56, 0x2D, 0x30}};
// Processor subclass record types.
inline constexpr uint32_t kCpuRecordIdentification = 6;
inline constexpr uint32_t kCpuRecordApicVersion = 12;

struct DataHubRecord {
  EFI_GUID DataRecordGuid{};
  EFI_GUID Producer = kCpuDataProducerGuid;
  uint64_t Class = EFI_DATA_RECORD_CLASS_DATA;
  uint32_t RecordType = 0;       // of the subclass header
  uint16_t Instance = 0;
  std::vector<uint8_t> Data;     // behind the subclass header
};

class DataHub {
 public:
  explicit DataHub(Machine& Owner);
  DataHub(const DataHub&) = delete;
  DataHub& operator=(const DataHub&) = delete;

  // Logs a record in the Framework layout (record header, subclass header,
  // data) and returns its monotonic count.
  uint64_t Add(const DataHubRecord& Record);
  // A processor identification record: signature at data offset 0, feature
  // flags at 12.
  uint64_t AddIdentification(uint32_t Signature, uint32_t Features, uint64_t Class = EFI_DATA_RECORD_CLASS_DATA,
                             const EFI_GUID& Producer = kCpuDataProducerGuid);
  // An APIC version record: the version word at data offset 0.
  uint64_t AddApicVersion(uint32_t Version, uint64_t Class = EFI_DATA_RECORD_CLASS_DATA,
                          const EFI_GUID& Producer = kCpuDataProducerGuid);
  EFI_DATA_HUB_PROTOCOL* Protocol() { return &Instance_.Protocol; }
  size_t Size() const { return Records_.size(); }

 private:
  struct Instance {
    EFI_DATA_HUB_PROTOCOL Protocol;
    DataHub* Owner;
  };
  struct Filter {
    uint64_t Class;
    std::optional<EFI_GUID> RecordGuid;
  };
  static DataHub& Of(EFI_DATA_HUB_PROTOCOL* This);
  bool Passes(const EFI_DATA_RECORD_HEADER& Header, const Filter* F) const;
  static EFI_STATUS EFIAPI LogData(EFI_DATA_HUB_PROTOCOL* This, EFI_GUID* DataRecordGuid, EFI_GUID* ProducerName,
                                   UINT64 DataRecordClass, VOID* RawData, UINT32 RawDataSize);
  static EFI_STATUS EFIAPI GetNextRecord(EFI_DATA_HUB_PROTOCOL* This, UINT64* MonotonicCount, EFI_EVENT* FilterDriver,
                                         EFI_DATA_RECORD_HEADER** Record);
  static EFI_STATUS EFIAPI RegisterFilterDriver(EFI_DATA_HUB_PROTOCOL* This, EFI_EVENT FilterEvent, EFI_TPL FilterTpl,
                                                UINT64 FilterClass, EFI_GUID* FilterDataRecordGuid);
  static EFI_STATUS EFIAPI UnregisterFilterDriver(EFI_DATA_HUB_PROTOCOL* This, EFI_EVENT FilterEvent);
  uint64_t Append(const EFI_GUID& RecordGuid, const EFI_GUID& Producer, uint64_t Class, const uint8_t* Raw,
                  size_t RawSize);

  Machine* Machine_;
  Instance Instance_{};
  std::vector<std::vector<uint8_t>> Records_;  // each one whole record, header first
  std::map<EFI_EVENT, Filter> Filters_;
};

DataHub& AttachDataHub(Machine& M);

// Board section "data_hub": records in logging order,
//   [{"type": "identification", "signature": "0x306C3", "features": "0xBFEBFBFF"},
//    {"type": "apic_version", "version": "0x15"},
//    {"record_type": 5, "data": "hex", "class": 4, "producer": "GUID", "guid": "GUID"}]
// Class defaults to 4 (data) and producer to the processor subclass producer.
// Without the section the board has no data hub.
void LoadDataHubSection(Machine& M, const BoardField& Section);

}  // namespace sim
