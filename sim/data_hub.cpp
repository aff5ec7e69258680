/*
 * Keeps an in-memory list of data records and serves it through the Framework data hub protocol.
 * Records arrive from the board loader, from Add and its two processor helpers, or from the
 * protocol's LogData; all end in Append, which builds the header and numbers the record by its
 * place in the list. GetNextRecord turns a count back into that place and walks on, skipping what
 * a registered filter rejects. In the protocol functions an injected failure wins over their own
 * checks, and the final status is traced.
 */
#include "sim/data_hub.h"

#include <cstring>
#include <string>

#include "sim/board.h"

namespace sim {

namespace {
constexpr uint32_t kSubclassVersion = 0x00010000;
constexpr uint64_t kFirstMonotonicCount = 1;
}  // namespace

DataHub::DataHub(Machine& Owner) : Machine_(&Owner) {
  Instance_.Owner = this;
  Instance_.Protocol.LogData = LogData;
  Instance_.Protocol.GetNextRecord = GetNextRecord;
  Instance_.Protocol.RegisterFilterDriver = RegisterFilterDriver;
  Instance_.Protocol.UnregisterFilterDriver = UnregisterFilterDriver;
  // The machine is given the address of a member, so the hub must stay where it was built.
  Owner.AddProtocol(nullptr, EFI_DATA_HUB_PROTOCOL_GUID, &Instance_.Protocol);
}

// Works because Protocol is the first member of Instance, so both share one address. A member
// placed before it would break every protocol function.
DataHub& DataHub::Of(EFI_DATA_HUB_PROTOCOL* This) { return *reinterpret_cast<Instance*>(This)->Owner; }

uint64_t DataHub::Append(const EFI_GUID& RecordGuid, const EFI_GUID& Producer, uint64_t Class, const uint8_t* Raw,
                         size_t RawSize) {
  EFI_DATA_RECORD_HEADER Header{};
  Header.Version = EFI_DATA_RECORD_HEADER_VERSION;
  Header.HeaderSize = sizeof(Header);
  Header.RecordSize = static_cast<UINT32>(sizeof(Header) + RawSize);
  Header.DataRecordGuid = RecordGuid;
  Header.ProducerName = Producer;
  Header.DataRecordClass = Class;
  // Taken before the push, so the first record gets 1 and the fourth gets 4. GetNextRecord relies
  // on count minus one being the index, so records may only be appended.
  Header.LogMonotonicCount = kFirstMonotonicCount + Records_.size();
  std::vector<uint8_t> Bytes(sizeof(Header) + RawSize);
  std::memcpy(Bytes.data(), &Header, sizeof(Header));
  // LogData lets a null RawData through when its size is 0, and memcpy must not be given a null
  // pointer even for zero bytes.
  if (RawSize != 0) std::memcpy(Bytes.data() + sizeof(Header), Raw, RawSize);
  Records_.push_back(std::move(Bytes));
  return Header.LogMonotonicCount;
}

// The subclass header and the data together become the raw part for Append. LogData adds no
// subclass header, so its callers supply their own.
uint64_t DataHub::Add(const DataHubRecord& Record) {
  EFI_SUBCLASS_TYPE1_HEADER Subclass{};
  Subclass.Version = kSubclassVersion;
  Subclass.HeaderSize = sizeof(Subclass);
  Subclass.Instance = Record.Instance;
  Subclass.RecordType = Record.RecordType;
  std::vector<uint8_t> Raw(sizeof(Subclass) + Record.Data.size());
  std::memcpy(Raw.data(), &Subclass, sizeof(Subclass));
  std::copy(Record.Data.begin(), Record.Data.end(), Raw.begin() + sizeof(Subclass));
  return Append(Record.DataRecordGuid, Record.Producer, Record.Class, Raw.data(), Raw.size());
}

// Lays out each value low byte first whatever the host's byte order: 0x306C3 becomes C3 06 03 00.
static std::vector<uint8_t> Words(std::initializer_list<uint32_t> Values) {
  std::vector<uint8_t> Bytes;
  for (uint32_t V : Values) {
    for (int I = 0; I < 4; ++I) Bytes.push_back(static_cast<uint8_t>(V >> (8 * I)));
  }
  return Bytes;
}

uint64_t DataHub::AddIdentification(uint32_t Signature, uint32_t Features, uint64_t Class, const EFI_GUID& Producer) {
  DataHubRecord R;
  R.RecordType = kCpuRecordIdentification;
  R.Class = Class;
  R.Producer = Producer;
  R.Data = Words({Signature, 0, 0, Features});  // signature, misc, reserved, feature flags
  return Add(R);
}

uint64_t DataHub::AddApicVersion(uint32_t Version, uint64_t Class, const EFI_GUID& Producer) {
  DataHubRecord R;
  R.RecordType = kCpuRecordApicVersion;
  R.Class = Class;
  R.Producer = Producer;
  R.Data = Words({Version});
  return Add(R);
}

// Classes are compared as bit masks and one shared bit is enough: a filter of 6 accepts classes 2
// and 4 but not 1. A GUID in the filter must match as well.
bool DataHub::Passes(const EFI_DATA_RECORD_HEADER& Header, const Filter* F) const {
  if (F == nullptr) return true;
  if ((Header.DataRecordClass & F->Class) == 0) return false;
  return !F->RecordGuid || Header.DataRecordGuid == *F->RecordGuid;
}

EFI_STATUS EFIAPI DataHub::LogData(EFI_DATA_HUB_PROTOCOL* This, EFI_GUID* DataRecordGuid, EFI_GUID* ProducerName,
                                   UINT64 DataRecordClass, VOID* RawData, UINT32 RawDataSize) {
  DataHub& Self = Of(This);
  Machine& M = *Self.Machine_;
  EFI_STATUS Status = EFI_SUCCESS;
  if (auto Failure = M.InjectedFailure("DataHub.LogData")) {
    Status = *Failure;
  } else if (DataRecordGuid == nullptr || ProducerName == nullptr || (RawData == nullptr && RawDataSize != 0)) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    Self.Append(*DataRecordGuid, *ProducerName, DataRecordClass, static_cast<const uint8_t*>(RawData), RawDataSize);
  }
  M.Trace("DataHub.LogData", "class " + Hex(DataRecordClass), Status);
  return Status;
}

EFI_STATUS EFIAPI DataHub::GetNextRecord(EFI_DATA_HUB_PROTOCOL* This, UINT64* MonotonicCount, EFI_EVENT* FilterDriver,
                                         EFI_DATA_RECORD_HEADER** Record) {
  DataHub& Self = Of(This);
  Machine& M = *Self.Machine_;
  std::string Detail = MonotonicCount != nullptr ? "count " + std::to_string(*MonotonicCount) : "no count";
  EFI_STATUS Status = EFI_SUCCESS;
  const Filter* F = nullptr;
  if (FilterDriver != nullptr) {
    // An event that was never registered leaves F null, and the parameter check below rejects it
    // instead of walking unfiltered.
    auto It = Self.Filters_.find(*FilterDriver);
    F = It == Self.Filters_.end() ? nullptr : &It->second;
  }
  if (auto Failure = M.InjectedFailure("DataHub.GetNextRecord")) {
    Status = *Failure;
    M.ScribbleOver(MonotonicCount, Record);
  } else if (MonotonicCount == nullptr || Record == nullptr || (FilterDriver != nullptr && F == nullptr)) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    // Counts start at 1 and name records by position.
    size_t Index = *MonotonicCount == 0 ? 0 : static_cast<size_t>(*MonotonicCount - kFirstMonotonicCount);
    // The pointer handed out leads into the hub's own bytes, not a copy. It survives later
    // logging, because moving the inner vectors when Records_ grows keeps their buffers.
    auto Header = [&](size_t I) { return reinterpret_cast<EFI_DATA_RECORD_HEADER*>(Self.Records_[I].data()); };
    while (Index < Self.Records_.size() && !Self.Passes(*Header(Index), F)) ++Index;
    // Tests the full 64-bit count, so one too large for size_t cannot be cut down to a real index.
    if (*MonotonicCount != 0 && *MonotonicCount - kFirstMonotonicCount >= Self.Records_.size()) Index = SIZE_MAX;
    if (Index >= Self.Records_.size()) {
      Status = EFI_NOT_FOUND;
    } else {
      *Record = Header(Index);
      // Looks ahead so that the count returned already names a record the filter accepts. With
      // classes 4, 1, 4 and a filter of 4, count 0 gives record 1 and next 3, then count 3 gives
      // record 3 and next 0. Passing that 0 back would start over.
      size_t Next = Index + 1;
      while (Next < Self.Records_.size() && !Self.Passes(*Header(Next), F)) ++Next;
      *MonotonicCount = Next < Self.Records_.size() ? Header(Next)->LogMonotonicCount : 0;
      Detail += " -> record " + std::to_string(Header(Index)->LogMonotonicCount) + ", next " +
                std::to_string(*MonotonicCount);
    }
  }
  M.Trace("DataHub.GetNextRecord", Detail, Status);
  return Status;
}

EFI_STATUS EFIAPI DataHub::RegisterFilterDriver(EFI_DATA_HUB_PROTOCOL* This, EFI_EVENT FilterEvent, EFI_TPL,
                                                UINT64 FilterClass, EFI_GUID* FilterDataRecordGuid) {
  DataHub& Self = Of(This);
  Machine& M = *Self.Machine_;
  EFI_STATUS Status = EFI_SUCCESS;
  if (auto Failure = M.InjectedFailure("DataHub.RegisterFilterDriver")) {
    Status = *Failure;
  } else if (Self.Filters_.count(FilterEvent) != 0) {
    // The first registration stays in force; changing an event's filter takes an unregister first.
    Status = EFI_ALREADY_STARTED;
  } else {
    Filter F{FilterClass, std::nullopt};
    if (FilterDataRecordGuid != nullptr) F.RecordGuid = *FilterDataRecordGuid;
    Self.Filters_[FilterEvent] = F;
  }
  M.Trace("DataHub.RegisterFilterDriver", "class " + Hex(FilterClass), Status);
  return Status;
}

EFI_STATUS EFIAPI DataHub::UnregisterFilterDriver(EFI_DATA_HUB_PROTOCOL* This, EFI_EVENT FilterEvent) {
  DataHub& Self = Of(This);
  Machine& M = *Self.Machine_;
  EFI_STATUS Status = EFI_SUCCESS;
  if (auto Failure = M.InjectedFailure("DataHub.UnregisterFilterDriver")) {
    Status = *Failure;
  } else if (Self.Filters_.erase(FilterEvent) == 0) {
    Status = EFI_NOT_FOUND;
  }
  M.Trace("DataHub.UnregisterFilterDriver", "", Status);
  return Status;
}

DataHub& AttachDataHub(Machine& M) { return M.Attach<DataHub>(M); }

// The hub is attached before any entry is read, so an empty section still gives the board a hub.
// Entry order decides the monotonic counts.
void LoadDataHubSection(Machine& M, const BoardField& Section) {
  DataHub& Hub = AttachDataHub(M);
  for (size_t I = 0; I < Section.Size(); ++I) {
    BoardField R = Section.At(I);
    R.Only({"type", "signature", "features", "version", "record_type", "data", "class", "producer", "guid",
            "comment"});
    uint64_t Class = R.UintOr("class", EFI_DATA_RECORD_CLASS_DATA);
    EFI_GUID Producer = R.Has("producer") ? R["producer"].Guid() : kCpuDataProducerGuid;
    std::string Type = R.Has("type") ? R["type"].Choice({"identification", "apic_version"}) : std::string();
    if (Type == "identification") {
      Hub.AddIdentification(static_cast<uint32_t>(R["signature"].Uint(0xFFFFFFFF)),
                            static_cast<uint32_t>(R.UintOr("features", 0, 0xFFFFFFFF)), Class, Producer);
    } else if (Type == "apic_version") {
      Hub.AddApicVersion(static_cast<uint32_t>(R["version"].Uint(0xFFFFFFFF)), Class, Producer);
    } else {
      // An entry without a type names its subclass record type itself, and its record GUID stays
      // zero unless one is given.
      DataHubRecord Record;
      Record.RecordType = static_cast<uint32_t>(R["record_type"].Uint(0xFFFFFFFF));
      Record.Data = R.Has("data") ? R["data"].Bytes() : std::vector<uint8_t>{};
      Record.Class = Class;
      Record.Producer = Producer;
      if (R.Has("guid")) Record.DataRecordGuid = R["guid"].Guid();
      Hub.Add(Record);
    }
  }
}

}  // namespace sim
