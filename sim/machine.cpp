#include "sim/machine.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "entry/startup.h"
#include "uefi/hob.h"
#include "uefi/legacy_bios_platform.h"

namespace sim {

namespace {

Machine* CurrentMachine = nullptr;

// The service tables hold these; each hands the call to the one machine.
EFI_STATUS EFIAPI AllocatePoolEntry(EFI_MEMORY_TYPE Type, UINTN Size, VOID** Buffer) {
  return Machine::Current().AllocatePool(Type, Size, Buffer);
}
EFI_STATUS EFIAPI FreePoolEntry(VOID* Buffer) { return Machine::Current().FreePool(Buffer); }
EFI_STATUS EFIAPI InstallProtocolInterfaceEntry(EFI_HANDLE* Handle, const EFI_GUID* Guid, EFI_INTERFACE_TYPE Type,
                                                VOID* Interface) {
  return Machine::Current().InstallProtocolInterface(Handle, Guid, Type, Interface);
}
EFI_STATUS EFIAPI HandleProtocolEntry(EFI_HANDLE Handle, const EFI_GUID* Guid, VOID** Interface) {
  return Machine::Current().HandleProtocol(Handle, Guid, Interface);
}
EFI_STATUS EFIAPI LocateProtocolEntry(const EFI_GUID* Guid, VOID* Registration, VOID** Interface) {
  return Machine::Current().LocateProtocol(Guid, Registration, Interface);
}
EFI_STATUS EFIAPI LocateHandleBufferEntry(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Guid, VOID* SearchKey,
                                          UINTN* Count, EFI_HANDLE** Buffer) {
  return Machine::Current().LocateHandleBuffer(SearchType, Guid, SearchKey, Count, Buffer);
}
EFI_STATUS EFIAPI ConnectControllerEntry(EFI_HANDLE Controller, EFI_HANDLE* Driver,
                                         EFI_DEVICE_PATH_PROTOCOL* Remaining, BOOLEAN Recursive) {
  return Machine::Current().ConnectController(Controller, Driver, Remaining, Recursive);
}
VOID EFIAPI CopyMemEntry(VOID* Destination, const VOID* Source, UINTN Length) {
  Machine::Current().CopyMem(Destination, Source, Length);
}
VOID EFIAPI SetMemEntry(VOID* Buffer, UINTN Size, UINT8 Value) { Machine::Current().SetMem(Buffer, Size, Value); }
EFI_STATUS EFIAPI ExitEntry(EFI_HANDLE Image, EFI_STATUS Status, UINTN, CHAR16*) {
  Machine::Current().Exit(Image, Status);
}
EFI_STATUS EFIAPI GetVariableEntry(const CHAR16* Name, const EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize,
                                   VOID* Data) {
  return Machine::Current().GetVariable(Name, Guid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI InstallMultipleProtocolInterfacesEntry(EFI_HANDLE* Handle, ...) {
  std::vector<std::pair<const EFI_GUID*, VOID*>> Pairs;
  EFI_VA_LIST Arguments;
  EFI_VA_START(Arguments, Handle);
  for (;;) {
    const EFI_GUID* Guid = EFI_VA_ARG(Arguments, const EFI_GUID*);
    if (Guid == nullptr) break;
    Pairs.emplace_back(Guid, EFI_VA_ARG(Arguments, VOID*));
  }
  EFI_VA_END(Arguments);

  Machine& M = Machine::Current();
  std::string Detail = std::to_string(Pairs.size()) + " pair(s)";
  if (auto Failure = M.InjectedFailure("InstallMultipleProtocolInterfaces")) {
    M.Trace("InstallMultipleProtocolInterfaces", Detail, *Failure);
    return *Failure;
  }
  if (Handle == nullptr || (*Handle != nullptr && !M.IsHandle(*Handle))) {
    M.Trace("InstallMultipleProtocolInterfaces", Detail, EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  for (auto& [Guid, Interface] : Pairs) {
    if (*Handle != nullptr && M.InterfaceOf(*Handle, *Guid) != nullptr) {
      M.Trace("InstallMultipleProtocolInterfaces", Detail, EFI_INVALID_PARAMETER);
      return EFI_INVALID_PARAMETER;
    }
  }
  EFI_HANDLE Target = *Handle != nullptr ? *Handle : M.NewHandle();
  for (auto& [Guid, Interface] : Pairs) M.AddProtocol(Target, *Guid, Interface);
  *Handle = Target;
  M.Trace("InstallMultipleProtocolInterfaces", Detail, EFI_SUCCESS);
  return EFI_SUCCESS;
}

VOID EFIAPI UnmodelledService(VOID) {
  Machine::Current().Violation("the driver called a boot or runtime service that the simulator does not model");
}

std::string PciLocation(unsigned Bus, unsigned Device, unsigned Function) {
  char Text[16];
  std::snprintf(Text, sizeof Text, "%02x:%02x.%x", Bus, Device, Function);
  return Text;
}

unsigned WidthBytes(unsigned Width) { return Width <= 3 ? 1u << Width : 0; }

}  // namespace

// ---------------------------------------------------------------- helpers

std::string GuidToString(const EFI_GUID& G) {
  char Text[40];
  std::snprintf(Text, sizeof Text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2, G.Data3,
                G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return Text;
}

std::optional<EFI_GUID> GuidFromString(const std::string& Text) {
  if (Text.size() != 36 || Text[8] != '-' || Text[13] != '-' || Text[18] != '-' || Text[23] != '-') {
    return std::nullopt;
  }
  std::string Digits;
  for (size_t I = 0; I < Text.size(); ++I) {
    if (I == 8 || I == 13 || I == 18 || I == 23) continue;
    if (!std::isxdigit(static_cast<unsigned char>(Text[I]))) return std::nullopt;
    Digits += Text[I];
  }
  auto Field = [&](size_t Offset, size_t Length) { return std::stoull(Digits.substr(Offset, Length), nullptr, 16); };
  EFI_GUID G{};
  G.Data1 = static_cast<UINT32>(Field(0, 8));
  G.Data2 = static_cast<UINT16>(Field(8, 4));
  G.Data3 = static_cast<UINT16>(Field(12, 4));
  for (size_t I = 0; I < 8; ++I) G.Data4[I] = static_cast<UINT8>(Field(16 + 2 * I, 2));
  return G;
}

bool operator==(const EFI_GUID& A, const EFI_GUID& B) { return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0; }

std::string Hex(uint64_t Value, int Digits) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%0*llX", Digits, static_cast<unsigned long long>(Value));
  return Text;
}

void PciFunction::Write16(unsigned Offset, uint16_t Value) {
  Config[Offset] = static_cast<uint8_t>(Value);
  Config[Offset + 1] = static_cast<uint8_t>(Value >> 8);
}

void PciFunction::Write32(unsigned Offset, uint32_t Value) {
  Write16(Offset, static_cast<uint16_t>(Value));
  Write16(Offset + 2, static_cast<uint16_t>(Value >> 16));
}

// ---------------------------------------------------------------- machine

Machine::Machine() : Legacy_(kLegacySize, 0) {
  if (CurrentMachine != nullptr) {
    std::fprintf(stderr, "simulated machine: only one machine may exist at a time\n");
    std::abort();
  }
  CurrentMachine = this;
  ResetDriverModuleData();
  InstallTables();
  InstallPciProtocols();

  ImageHandle_ = NewHandle();
  LoadedImage_.Revision = 0x1000;
  LoadedImage_.SystemTable = &System_;
  LoadedImage_.ImageCodeType = EfiBootServicesCode;
  LoadedImage_.ImageDataType = EfiBootServicesData;
  AddProtocol(ImageHandle_, EFI_LOADED_IMAGE_PROTOCOL_GUID, &LoadedImage_);
}

Machine::~Machine() {
  Models_.clear();
  for (auto& [Pointer, Record] : Pool_) {
    if (!Record.Freed) delete[] static_cast<const uint8_t*>(Pointer);
  }
  CurrentMachine = nullptr;
}

Machine& Machine::Current() {
  if (CurrentMachine == nullptr) {
    std::fprintf(stderr, "simulated machine: the driver reached the firmware with no machine present\n");
    std::abort();
  }
  return *CurrentMachine;
}

bool Machine::Exists() { return CurrentMachine != nullptr; }

void Machine::InstallTables() {
  auto Unmodelled = UnmodelledService;
  EFI_UNUSED_SERVICE* Slots = reinterpret_cast<EFI_UNUSED_SERVICE*>(&Boot_.RaiseTPL);
  size_t SlotCount = (sizeof(Boot_) - sizeof(Boot_.Hdr)) / sizeof(EFI_UNUSED_SERVICE);
  for (size_t I = 0; I < SlotCount; ++I) Slots[I] = Unmodelled;
  Boot_.Reserved = nullptr;
  Boot_.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  Boot_.Hdr.Revision = 0x00020046;
  Boot_.Hdr.HeaderSize = sizeof(Boot_);
  Boot_.AllocatePool = AllocatePoolEntry;
  Boot_.FreePool = FreePoolEntry;
  Boot_.InstallProtocolInterface = InstallProtocolInterfaceEntry;
  Boot_.HandleProtocol = HandleProtocolEntry;
  Boot_.Exit = ExitEntry;
  Boot_.ConnectController = ConnectControllerEntry;
  Boot_.LocateHandleBuffer = LocateHandleBufferEntry;
  Boot_.LocateProtocol = LocateProtocolEntry;
  Boot_.InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfacesEntry;
  Boot_.CopyMem = CopyMemEntry;
  Boot_.SetMem = SetMemEntry;

  EFI_UNUSED_SERVICE* RuntimeSlots = reinterpret_cast<EFI_UNUSED_SERVICE*>(&Runtime_.GetTime);
  size_t RuntimeCount = (sizeof(Runtime_) - sizeof(Runtime_.Hdr)) / sizeof(EFI_UNUSED_SERVICE);
  for (size_t I = 0; I < RuntimeCount; ++I) RuntimeSlots[I] = Unmodelled;
  Runtime_.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  Runtime_.Hdr.Revision = 0x00020046;
  Runtime_.Hdr.HeaderSize = sizeof(Runtime_);
  Runtime_.GetVariable = GetVariableEntry;

  System_.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  System_.Hdr.Revision = 0x00020046;
  System_.Hdr.HeaderSize = sizeof(System_);
  System_.BootServices = &Boot_;
  System_.RuntimeServices = &Runtime_;
  System_.NumberOfTableEntries = 0;
  System_.ConfigurationTable = nullptr;
}

// ---- loading

Machine::LoadResult Machine::LoadDriver() {
  LoadResult Result;
  EFI_STATUS Returned = EFI_SUCCESS;
  std::optional<EFI_STATUS> Exited = RunCatchingExit([&] { Returned = ImageEntryPoint(ImageHandle_, &System_); });
  Result.Exited = Exited.has_value();
  Result.Status = Exited ? *Exited : Returned;
  return Result;
}

std::optional<EFI_STATUS> Machine::RunCatchingExit(const std::function<void()>& Body) {
  std::jmp_buf Target;
  std::jmp_buf* Outer = ExitTarget_;
  ExitTarget_ = &Target;
  if (setjmp(Target) == 0) {
    Body();
    ExitTarget_ = Outer;
    return std::nullopt;
  }
  ExitTarget_ = Outer;
  return ExitStatus_;
}

EFI_LEGACY_BIOS_PLATFORM_PROTOCOL* Machine::Platform() {
  auto Handles = HandlesWith(EFI_LEGACY_BIOS_PLATFORM_PROTOCOL_GUID);
  if (Handles.empty()) return nullptr;
  return static_cast<EFI_LEGACY_BIOS_PLATFORM_PROTOCOL*>(
      InterfaceOf(Handles.front(), EFI_LEGACY_BIOS_PLATFORM_PROTOCOL_GUID));
}

void Machine::Exit(EFI_HANDLE Image, EFI_STATUS Status) {
  Trace("Exit", "image " + std::string(Image == ImageHandle_ ? "self" : "other") + " status " + Hex(Status), Status);
  if (Image != ImageHandle_) Violation("Exit called with a handle that is not the image's");
  if (ExitTarget_ == nullptr) {
    Violation("Exit called while no image is being started");
    std::abort();
  }
  ExitStatus_ = Status;
  std::longjmp(*ExitTarget_, 1);
}

// ---- violations, trace, failures

void Machine::Violation(const std::string& What) {
  Violations_.push_back(What);
  if (Violation_) {
    Violation_(What);
    return;
  }
  std::fprintf(stderr, "simulated machine: violation: %s\n", What.c_str());
  std::abort();
}

void Machine::Trace(const std::string& Service, const std::string& Detail, EFI_STATUS Status) {
  Trace_.push_back({Service, Detail, Status});
}

size_t Machine::CountCalls(const std::string& Service) const {
  return static_cast<size_t>(
      std::count_if(Trace_.begin(), Trace_.end(), [&](const TraceEntry& E) { return E.Service == Service; }));
}

void Machine::FailNth(const std::string& Service, uint64_t Nth, EFI_STATUS Status) {
  FailureRule Rule;
  Rule.Service = Service;
  Rule.Nth = CallCounts_[Service] + Nth;
  Rule.Status = Status;
  Failures_.push_back(Rule);
}

void Machine::FailAbove(const std::string& Service, uint64_t Size, EFI_STATUS Status) {
  FailureRule Rule;
  Rule.Service = Service;
  Rule.SizeAbove = Size;
  Rule.Status = Status;
  Failures_.push_back(Rule);
}

std::optional<EFI_STATUS> Machine::InjectedFailure(const std::string& Service, uint64_t Size) {
  uint64_t Call = ++CallCounts_[Service];
  for (auto It = Failures_.begin(); It != Failures_.end(); ++It) {
    if (It->Service != Service) continue;
    if (It->SizeAbove && Size > *It->SizeAbove) return It->Status;
    if (It->Nth != 0 && It->Nth == Call) {
      EFI_STATUS Status = It->Status;
      Failures_.erase(It);
      return Status;
    }
  }
  return std::nullopt;
}

// ---- pool

EFI_STATUS Machine::AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID** Buffer) {
  std::string Detail = "type " + std::to_string(Type) + " size " + Hex(Size);
  EFI_STATUS Status = EFI_SUCCESS;
  if (auto Failure = InjectedFailure("AllocatePool", Size)) {
    Status = *Failure;
  } else if (Buffer == nullptr || Type >= EfiMaxMemoryType || Size > (1ull << 32)) {
    Status = Buffer == nullptr || Type >= EfiMaxMemoryType ? EFI_INVALID_PARAMETER : EFI_OUT_OF_RESOURCES;
  } else {
    auto* Memory = new uint8_t[Size == 0 ? 1 : Size];
    // Pool is not zeroed by the firmware; a pattern shows any reliance on it.
    std::memset(Memory, 0xAF, Size == 0 ? 1 : Size);
    Pool_[Memory] = PoolBlock{Type, Size, false, ++PoolSerial_};
    *Buffer = Memory;
  }
  Trace("AllocatePool", Detail, Status);
  return Status;
}

EFI_STATUS Machine::FreePool(VOID* Buffer) {
  auto It = Pool_.find(Buffer);
  if (It == Pool_.end() || It->second.Freed) {
    Trace("FreePool", Hex(reinterpret_cast<uintptr_t>(Buffer)), EFI_INVALID_PARAMETER);
    Violation(It == Pool_.end() ? "FreePool of memory that AllocatePool did not hand out"
                                : "FreePool of a block that was already freed");
    return EFI_INVALID_PARAMETER;
  }
  Trace("FreePool", "block " + std::to_string(It->second.Serial), EFI_SUCCESS);
  It->second.Freed = true;
  delete[] static_cast<uint8_t*>(Buffer);
  return EFI_SUCCESS;
}

const PoolBlock* Machine::Block(const void* Buffer) const {
  auto It = Pool_.find(Buffer);
  return It == Pool_.end() ? nullptr : &It->second;
}

std::vector<const void*> Machine::LiveBlocks() const {
  std::vector<std::pair<uint64_t, const void*>> Live;
  for (auto& [Pointer, Record] : Pool_) {
    if (!Record.Freed) Live.emplace_back(Record.Serial, Pointer);
  }
  std::sort(Live.begin(), Live.end());
  std::vector<const void*> Result;
  for (auto& Entry : Live) Result.push_back(Entry.second);
  return Result;
}

bool Machine::IsLiveBlock(const void* Buffer) const {
  const PoolBlock* Record = Block(Buffer);
  return Record != nullptr && !Record->Freed;
}

void Machine::ReleaseBlock(void* Buffer) {
  auto It = Pool_.find(Buffer);
  if (It == Pool_.end() || It->second.Freed) return;
  It->second.Freed = true;
  delete[] static_cast<uint8_t*>(Buffer);
}

uint8_t* Machine::KeepAlive(std::vector<uint8_t> Bytes) {
  Kept_.push_back(std::move(Bytes));
  return Kept_.back().data();
}

// ---- handles

EFI_HANDLE Machine::NewHandle() {
  Handles_.push_back(std::make_unique<HandleRecord>());
  return Handles_.back().get();
}

bool Machine::IsHandle(EFI_HANDLE Handle) const {
  return std::any_of(Handles_.begin(), Handles_.end(), [&](const auto& Record) { return Record.get() == Handle; });
}

EFI_HANDLE Machine::AddProtocol(EFI_HANDLE Handle, const EFI_GUID& Guid, VOID* Interface) {
  if (Handle == nullptr) Handle = NewHandle();
  static_cast<HandleRecord*>(Handle)->Protocols.emplace_back(Guid, Interface);
  return Handle;
}

void Machine::RemoveProtocol(const EFI_GUID& Guid) {
  for (auto& Record : Handles_) {
    auto& List = Record->Protocols;
    List.erase(std::remove_if(List.begin(), List.end(), [&](const auto& P) { return P.first == Guid; }), List.end());
  }
}

std::vector<EFI_HANDLE> Machine::HandlesWith(const EFI_GUID& Guid) const {
  std::vector<EFI_HANDLE> Result;
  for (auto& Record : Handles_) {
    for (auto& P : Record->Protocols) {
      if (P.first == Guid) {
        Result.push_back(Record.get());
        break;
      }
    }
  }
  return Result;
}

VOID* Machine::InterfaceOf(EFI_HANDLE Handle, const EFI_GUID& Guid) const {
  if (!IsHandle(Handle)) return nullptr;
  for (auto& P : static_cast<HandleRecord*>(Handle)->Protocols) {
    if (P.first == Guid) return P.second;
  }
  return nullptr;
}

EFI_STATUS Machine::InstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Guid, EFI_INTERFACE_TYPE Type,
                                             VOID* Interface) {
  std::string Detail = Guid != nullptr ? GuidToString(*Guid) : "null GUID";
  EFI_STATUS Status = EFI_SUCCESS;
  if (auto Failure = InjectedFailure("InstallProtocolInterface")) {
    Status = *Failure;
  } else if (Handle == nullptr || Guid == nullptr || Type != EFI_NATIVE_INTERFACE ||
             (*Handle != nullptr && !IsHandle(*Handle))) {
    Status = EFI_INVALID_PARAMETER;
  } else if (*Handle != nullptr && InterfaceOf(*Handle, *Guid) != nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    *Handle = AddProtocol(*Handle, *Guid, Interface);
  }
  Trace("InstallProtocolInterface", Detail, Status);
  return Status;
}

EFI_STATUS Machine::HandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Guid, VOID** Interface) {
  std::string Detail = Guid != nullptr ? GuidToString(*Guid) : "null GUID";
  EFI_STATUS Status = EFI_SUCCESS;
  if (auto Failure = InjectedFailure("HandleProtocol")) {
    Status = *Failure;
  } else if (Guid == nullptr || Interface == nullptr || !IsHandle(Handle)) {
    Status = EFI_INVALID_PARAMETER;
  } else if (VOID* Found = InterfaceOf(Handle, *Guid)) {
    *Interface = Found;
  } else {
    Status = EFI_UNSUPPORTED;
  }
  Trace("HandleProtocol", Detail, Status);
  return Status;
}

EFI_STATUS Machine::LocateProtocol(const EFI_GUID* Guid, VOID*, VOID** Interface) {
  std::string Detail = Guid != nullptr ? GuidToString(*Guid) : "null GUID";
  EFI_STATUS Status = EFI_SUCCESS;
  if (auto Failure = InjectedFailure("LocateProtocol")) {
    Status = *Failure;
  } else if (Guid == nullptr || Interface == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    auto Handles = HandlesWith(*Guid);
    if (Handles.empty()) {
      *Interface = nullptr;
      Status = EFI_NOT_FOUND;
    } else {
      *Interface = InterfaceOf(Handles.front(), *Guid);
    }
  }
  Trace("LocateProtocol", Detail, Status);
  return Status;
}

EFI_STATUS Machine::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Guid, VOID*, UINTN* Count,
                                       EFI_HANDLE** Buffer) {
  std::string Detail = Guid != nullptr ? GuidToString(*Guid) : "all handles";
  EFI_STATUS Status = EFI_SUCCESS;
  std::vector<EFI_HANDLE> Found;
  if (auto Failure = InjectedFailure("LocateHandleBuffer")) {
    Status = *Failure;
  } else if (Count == nullptr || Buffer == nullptr || (SearchType == ByProtocol && Guid == nullptr) ||
             SearchType == ByRegisterNotify) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    if (SearchType == AllHandles) {
      for (auto& Record : Handles_) Found.push_back(Record.get());
    } else {
      Found = HandlesWith(*Guid);
    }
    if (Found.empty()) Status = EFI_NOT_FOUND;
  }
  if (Status == EFI_SUCCESS) {
    size_t Size = Found.size() * sizeof(EFI_HANDLE);
    auto* Memory = new uint8_t[Size];
    std::memcpy(Memory, Found.data(), Size);
    Pool_[Memory] = PoolBlock{EfiBootServicesData, Size, false, ++PoolSerial_};
    *Buffer = reinterpret_cast<EFI_HANDLE*>(Memory);
    *Count = Found.size();
  } else if (Count != nullptr && Buffer != nullptr) {
    *Count = 0;
    *Buffer = nullptr;
  }
  Trace("LocateHandleBuffer", Detail + " -> " + std::to_string(Found.size()), Status);
  return Status;
}

EFI_STATUS Machine::ConnectController(EFI_HANDLE Controller, EFI_HANDLE*, EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN) {
  EFI_STATUS Status = EFI_SUCCESS;
  if (auto Failure = InjectedFailure("ConnectController")) {
    Status = *Failure;
  } else if (!IsHandle(Controller)) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    Connected_.push_back(Controller);
  }
  std::string Detail = "controller";
  if (PciFunction* F = PciByHandle(Controller)) Detail += " " + PciLocation(F->Bus, F->Device, F->Function);
  Trace("ConnectController", Detail, Status);
  return Status;
}

void Machine::CopyMem(VOID* Destination, const VOID* Source, UINTN Length) {
  Trace("CopyMem", Hex(Length), EFI_SUCCESS);
  if (Length == 0) return;
  if (InLegacyMemory(Destination, Length)) {
    auto Address = static_cast<uint32_t>(static_cast<uint8_t*>(Destination) - Legacy_.data());
    if (!LegacyWritable(Address, static_cast<uint32_t>(Length))) {
      Violation("CopyMem of " + Hex(Length) + " bytes to legacy memory at " + Hex(Address, 5) +
                ", which the driver was not given");
      return;
    }
  }
  std::memmove(Destination, Source, Length);
}

void Machine::SetMem(VOID* Buffer, UINTN Size, UINT8 Value) {
  Trace("SetMem", Hex(Size) + " with " + Hex(Value, 2), EFI_SUCCESS);
  if (Size == 0) return;
  if (InLegacyMemory(Buffer, Size)) {
    auto Address = static_cast<uint32_t>(static_cast<uint8_t*>(Buffer) - Legacy_.data());
    if (!LegacyWritable(Address, static_cast<uint32_t>(Size))) {
      Violation("SetMem of " + Hex(Size) + " bytes in legacy memory at " + Hex(Address, 5) +
                ", which the driver was not given");
      return;
    }
  }
  std::memset(Buffer, Value, Size);
}

// ---- variables

void Machine::SetVariable(const std::u16string& Name, const EFI_GUID& Guid, std::vector<uint8_t> Data,
                          uint32_t Attributes) {
  Variables_[{Name, GuidToString(Guid)}] = Variable{std::move(Data), Attributes};
}

void Machine::DeleteVariable(const std::u16string& Name, const EFI_GUID& Guid) {
  Variables_.erase({Name, GuidToString(Guid)});
}

EFI_STATUS Machine::GetVariable(const CHAR16* Name, const EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize,
                                VOID* Data) {
  std::u16string Key = Name != nullptr ? std::u16string(Name) : std::u16string();
  std::string Printable(Key.begin(), Key.end());
  EFI_STATUS Status = EFI_SUCCESS;
  if (auto Failure = InjectedFailure("GetVariable")) {
    Status = *Failure;
  } else if (Name == nullptr || Guid == nullptr || DataSize == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    auto It = Variables_.find({Key, GuidToString(*Guid)});
    if (It == Variables_.end()) {
      Status = EFI_NOT_FOUND;
    } else if (*DataSize < It->second.Data.size()) {
      *DataSize = It->second.Data.size();
      Status = EFI_BUFFER_TOO_SMALL;
    } else if (Data == nullptr) {
      Status = EFI_INVALID_PARAMETER;
    } else {
      std::memcpy(Data, It->second.Data.data(), It->second.Data.size());
      *DataSize = It->second.Data.size();
      if (Attributes != nullptr) *Attributes = It->second.Attributes;
    }
  }
  Trace("GetVariable", "\"" + Printable + "\"", Status);
  return Status;
}

// ---- configuration table, MSRs, MMIO

void Machine::AddConfigurationTable(const EFI_GUID& Guid, VOID* Table) {
  ConfigTable_.push_back({Guid, Table});
  System_.NumberOfTableEntries = ConfigTable_.size();
  System_.ConfigurationTable = ConfigTable_.data();
}

uint64_t Machine::ReadMsr(uint32_t Index) {
  auto It = Msrs_.find(Index);
  if (It == Msrs_.end()) {
    Trace("rdmsr", Hex(Index), EFI_UNSUPPORTED);
    Violation("rdmsr of register " + Hex(Index) + ", which this processor does not have");
    return 0;
  }
  Trace("rdmsr", Hex(Index) + " = " + Hex(It->second), EFI_SUCCESS);
  return It->second;
}

void Machine::MmioWrite32(uint64_t Address, uint32_t Value) {
  for (auto& Device : Mmio_) {
    if (Address >= Device.Base && Address + 4 <= Device.Base + Device.Size && Device.Write32) {
      Trace("mmio.write32", Hex(Address) + " = " + Hex(Value), EFI_SUCCESS);
      Device.Write32(Address - Device.Base, Value);
      return;
    }
  }
  Violation("32-bit MMIO write at " + Hex(Address) + ", where the board has no device");
}

uint8_t Machine::MmioRead8(uint64_t Address) {
  for (auto& Device : Mmio_) {
    if (Address >= Device.Base && Address < Device.Base + Device.Size && Device.Read8) {
      uint8_t Value = Device.Read8(Address - Device.Base);
      Trace("mmio.read8", Hex(Address) + " = " + Hex(Value, 2), EFI_SUCCESS);
      return Value;
    }
  }
  Violation("8-bit MMIO read at " + Hex(Address) + ", where the board has no device");
  return 0xFF;
}

// ---- legacy memory

void Machine::GrantLegacyWrite(uint32_t Address, uint32_t Length, const std::string& Reason) {
  Grants_.push_back({Address, Address + Length, Reason});
}

void Machine::RevokeLegacyWrites(const std::string& Reason) {
  Grants_.erase(std::remove_if(Grants_.begin(), Grants_.end(), [&](const Grant& G) { return G.Reason == Reason; }),
                Grants_.end());
}

bool Machine::LegacyWritable(uint32_t Address, uint32_t Length) const {
  // Every byte must lie in some grant; grants may adjoin.
  uint64_t Cursor = Address;
  uint64_t End = static_cast<uint64_t>(Address) + Length;
  while (Cursor < End) {
    bool Covered = false;
    for (auto& G : Grants_) {
      if (Cursor >= G.Begin && Cursor < G.End) {
        Cursor = G.End;
        Covered = true;
        break;
      }
    }
    if (!Covered) return false;
  }
  return true;
}

bool Machine::InLegacyMemory(const void* Pointer, size_t Length) const {
  auto P = reinterpret_cast<uintptr_t>(Pointer);
  auto Base = reinterpret_cast<uintptr_t>(Legacy_.data());
  return P + Length > Base && P < Base + kLegacySize;
}

void Machine::LegacyRead(uint32_t Address, void* Out, uint32_t Length) {
  if (Address >= kLegacySize || Length > kLegacySize - Address) {
    Violation("read of legacy memory at " + Hex(Address) + ", above 1 MiB");
    std::memset(Out, 0xFF, Length);
    return;
  }
  std::memcpy(Out, Legacy_.data() + Address, Length);
}

void Machine::LegacyWrite(uint32_t Address, const void* In, uint32_t Length) {
  if (Address >= kLegacySize || Length > kLegacySize - Address) {
    Violation("write of legacy memory at " + Hex(Address) + ", above 1 MiB");
    return;
  }
  if (!LegacyWritable(Address, Length)) {
    Violation("write of " + std::to_string(Length) + " byte(s) to legacy memory at " + Hex(Address, 5) +
              ", which the driver was not given");
    return;
  }
  std::memcpy(Legacy_.data() + Address, In, Length);
}

VOID* Machine::LegacyPointer(uint32_t Address, uint32_t Length) {
  if (Address >= kLegacySize || Length > kLegacySize - Address) return nullptr;
  return Legacy_.data() + Address;
}

// ---- PCI

void Machine::InstallPciProtocols() {
  RootBridge_.Owner = this;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL& P = RootBridge_.Protocol;
  P.ParentHandle = nullptr;
  P.Pci.Read = RootBridgeRead;
  P.Pci.Write = RootBridgeWrite;
  P.Configuration = RootBridgeConfiguration;
  P.SegmentNumber = 0;
  RootBridgeHandle_ = AddProtocol(nullptr, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, &P);
}

PciFunction& Machine::AddPciFunction(uint8_t Bus, uint8_t Device, uint8_t Function, uint16_t VendorId,
                                     uint16_t DeviceId, uint8_t BaseClass, uint8_t SubClass, uint8_t ProgIf) {
  if (Device > 31 || Function > 7) Violation("PCI function " + PciLocation(Bus, Device, Function) + " cannot exist");
  if (FindPci(Bus, Device, Function) != nullptr) {
    Violation("PCI function " + PciLocation(Bus, Device, Function) + " added twice");
  }
  PciFunction& F = Pci_.emplace_back();
  F.Bus = Bus;
  F.Device = Device & 31;
  F.Function = Function & 7;
  F.Write16(0x00, VendorId);
  F.Write16(0x02, DeviceId);
  F.Config[0x09] = ProgIf;
  F.Config[0x0A] = SubClass;
  F.Config[0x0B] = BaseClass;

  PciIoInstance& Instance = PciIo_.emplace_back();
  Instance.Owner = this;
  Instance.Index = Pci_.size() - 1;
  Instance.Protocol.Pci.Read = PciIoRead;
  Instance.Protocol.Pci.Write = PciIoWrite;
  Instance.Protocol.GetLocation = PciIoGetLocation;
  Instance.Protocol.Attributes = PciIoAttributes;
  F.Handle = AddProtocol(nullptr, EFI_PCI_IO_PROTOCOL_GUID, &Instance.Protocol);
  return F;
}

PciFunction& Machine::AddPciBridge(uint8_t Bus, uint8_t Device, uint8_t Function, uint8_t Secondary,
                                   uint8_t Subordinate, uint16_t VendorId, uint16_t DeviceId) {
  PciFunction& F = AddPciFunction(Bus, Device, Function, VendorId, DeviceId, 0x06, 0x04, 0x00);
  F.Config[0x0E] = 0x01;  // header type 1: PCI-to-PCI bridge
  F.Config[0x18] = Bus;
  F.Config[0x19] = Secondary;
  F.Config[0x1A] = Subordinate != 0 ? Subordinate : Secondary;
  return F;
}

PciFunction* Machine::FindPci(uint8_t Bus, uint8_t Device, uint8_t Function) {
  for (auto& F : Pci_) {
    if (F.Bus == Bus && F.Device == Device && F.Function == Function) return &F;
  }
  return nullptr;
}

PciFunction* Machine::PciByHandle(EFI_HANDLE Handle) {
  for (auto& F : Pci_) {
    if (F.Handle == Handle) return &F;
  }
  return nullptr;
}

uint32_t Machine::PciRead(uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t Register, unsigned Bytes) const {
  for (auto& F : Pci_) {
    if (F.Bus == Bus && F.Device == Device && F.Function == Function) {
      uint32_t Value = 0;
      for (unsigned I = 0; I < Bytes; ++I) Value |= static_cast<uint32_t>(F.Config[(Register + I) & 0xFF]) << (8 * I);
      return Value;
    }
  }
  return Bytes >= 4 ? 0xFFFFFFFFu : (1u << (8 * Bytes)) - 1;
}

void Machine::PciWrite(uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t Register, unsigned Bytes,
                       uint32_t Value) {
  PciFunction* F = FindPci(Bus, Device, Function);
  if (F == nullptr) return;  // nobody answers: the write goes nowhere
  for (unsigned I = 0; I < Bytes; ++I) F->Config[(Register + I) & 0xFF] = static_cast<uint8_t>(Value >> (8 * I));
}

EFI_STATUS Machine::ConfigAccess(const std::string& Service, bool Write, uint8_t Bus, uint8_t Device,
                                 uint8_t Function, uint64_t Register, unsigned Width, UINTN Count, VOID* Buffer) {
  std::string Detail = PciLocation(Bus, Device, Function) + " reg " + Hex(Register, 2) + " width " +
                       std::to_string(WidthBytes(Width) * 8) + " count " + std::to_string(Count);
  unsigned Bytes = WidthBytes(Width);
  EFI_STATUS Status = EFI_SUCCESS;
  if (auto Failure = InjectedFailure(Service)) {
    Status = *Failure;
  } else if (Bytes == 0 || Bytes > 4 || Buffer == nullptr || Register + Bytes * Count > 256) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    auto* Out = static_cast<uint8_t*>(Buffer);
    for (UINTN I = 0; I < Count; ++I) {
      auto Offset = static_cast<uint32_t>(Register + I * Bytes);
      if (Write) {
        uint32_t Value = 0;
        std::memcpy(&Value, Out + I * Bytes, Bytes);
        PciWrite(Bus, Device, Function, Offset, Bytes, Value);
      } else {
        uint32_t Value = PciRead(Bus, Device, Function, Offset, Bytes);
        std::memcpy(Out + I * Bytes, &Value, Bytes);
      }
    }
  }
  Trace(Service, Detail, Status);
  return Status;
}

EFI_STATUS Machine::RootBridgeAccess(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, bool Write, unsigned Width,
                                     UINT64 Address, UINTN Count, VOID* Buffer) {
  auto* Self = reinterpret_cast<RootBridgeInstance*>(This)->Owner;
  return Self->ConfigAccess(Write ? "RootBridgeIo.Pci.Write" : "RootBridgeIo.Pci.Read", Write,
                            static_cast<uint8_t>(Address >> 24), static_cast<uint8_t>(Address >> 16),
                            static_cast<uint8_t>(Address >> 8), Address & 0xFF, Width, Count, Buffer);
}

EFI_STATUS EFIAPI Machine::RootBridgeRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This,
                                          EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINTN Count,
                                          VOID* Buffer) {
  return RootBridgeAccess(This, false, Width, Address, Count, Buffer);
}

EFI_STATUS EFIAPI Machine::RootBridgeWrite(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This,
                                           EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINTN Count,
                                           VOID* Buffer) {
  return RootBridgeAccess(This, true, Width, Address, Count, Buffer);
}

EFI_STATUS EFIAPI Machine::RootBridgeConfiguration(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, VOID** Resources) {
  auto* Self = reinterpret_cast<RootBridgeInstance*>(This)->Owner;
  if (auto Failure = Self->InjectedFailure("RootBridgeIo.Configuration")) {
    Self->Trace("RootBridgeIo.Configuration", "", *Failure);
    return *Failure;
  }
  std::vector<uint8_t>& Bytes = Self->Descriptors_;
  Bytes.clear();
  for (auto& W : Self->Windows_) {
    EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR D{};
    D.Desc = ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR;
    D.Len = sizeof(D) - 3;
    D.ResType = W.ResourceType;
    D.SpecificFlag = W.SpecificFlags;
    D.AddrRangeMin = W.Minimum;
    D.AddrLen = W.Length;
    D.AddrRangeMax = W.Length != 0 ? W.Minimum + W.Length - 1 : W.Minimum;
    auto* Raw = reinterpret_cast<const uint8_t*>(&D);
    Bytes.insert(Bytes.end(), Raw, Raw + sizeof(D));
  }
  Bytes.push_back(ACPI_END_TAG_DESCRIPTOR);
  Bytes.push_back(0);
  *Resources = Bytes.data();
  Self->Trace("RootBridgeIo.Configuration", std::to_string(Self->Windows_.size()) + " descriptor(s)", EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Machine::PciIoRead(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                     UINTN Count, VOID* Buffer) {
  auto* Instance = reinterpret_cast<PciIoInstance*>(This);
  PciFunction& F = Instance->Owner->Pci_[Instance->Index];
  return Instance->Owner->ConfigAccess("PciIo.Pci.Read", false, F.Bus, F.Device, F.Function, Offset, Width, Count,
                                       Buffer);
}

EFI_STATUS EFIAPI Machine::PciIoWrite(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                      UINTN Count, VOID* Buffer) {
  auto* Instance = reinterpret_cast<PciIoInstance*>(This);
  PciFunction& F = Instance->Owner->Pci_[Instance->Index];
  return Instance->Owner->ConfigAccess("PciIo.Pci.Write", true, F.Bus, F.Device, F.Function, Offset, Width, Count,
                                       Buffer);
}

EFI_STATUS EFIAPI Machine::PciIoGetLocation(EFI_PCI_IO_PROTOCOL* This, UINTN* Segment, UINTN* Bus, UINTN* Device,
                                            UINTN* Function) {
  auto* Instance = reinterpret_cast<PciIoInstance*>(This);
  Machine* Self = Instance->Owner;
  PciFunction& F = Self->Pci_[Instance->Index];
  std::string Detail = PciLocation(F.Bus, F.Device, F.Function);
  if (auto Failure = Self->InjectedFailure("PciIo.GetLocation")) {
    Self->Trace("PciIo.GetLocation", Detail, *Failure);
    return *Failure;
  }
  if (Segment == nullptr || Bus == nullptr || Device == nullptr || Function == nullptr) {
    Self->Trace("PciIo.GetLocation", Detail, EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  *Segment = 0;
  *Bus = F.Bus;
  *Device = F.Device;
  *Function = F.Function;
  Self->Trace("PciIo.GetLocation", Detail, EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Machine::PciIoAttributes(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Op,
                                           UINT64 Attributes, UINT64* Result) {
  auto* Instance = reinterpret_cast<PciIoInstance*>(This);
  Machine* Self = Instance->Owner;
  PciFunction& F = Self->Pci_[Instance->Index];
  std::string Detail = PciLocation(F.Bus, F.Device, F.Function) + " op " + std::to_string(Op) + " " + Hex(Attributes);
  if (auto Failure = Self->InjectedFailure("PciIo.Attributes")) {
    Self->Trace("PciIo.Attributes", Detail, *Failure);
    return *Failure;
  }
  Self->AttributeCalls_.push_back({F.Handle, Op, Attributes});
  if (Result != nullptr) *Result = 0;
  Self->Trace("PciIo.Attributes", Detail, EFI_SUCCESS);
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------- HOBs

HobListBuilder& HobListBuilder::Guid(const EFI_GUID& Name, const std::vector<uint8_t>& Data) {
  size_t Length = (sizeof(EFI_HOB_GUID_TYPE) + Data.size() + 7) & ~size_t{7};
  EFI_HOB_GUID_TYPE Header{};
  Header.Header.HobType = EFI_HOB_TYPE_GUID_EXTENSION;
  Header.Header.HobLength = static_cast<UINT16>(Length);
  Header.Name = Name;
  size_t Start = Bytes_.size();
  Bytes_.resize(Start + Length, 0);
  std::memcpy(Bytes_.data() + Start, &Header, sizeof Header);
  std::copy(Data.begin(), Data.end(), Bytes_.begin() + static_cast<long>(Start + sizeof Header));
  return *this;
}

HobListBuilder& HobListBuilder::Raw(uint16_t Type, uint16_t Length) {
  EFI_HOB_GENERIC_HEADER Header{Type, Length, 0};
  size_t Start = Bytes_.size();
  Bytes_.resize(Start + std::max<size_t>(Length, sizeof Header), 0);
  std::memcpy(Bytes_.data() + Start, &Header, sizeof Header);
  return *this;
}

std::vector<uint8_t> HobListBuilder::Bytes() const {
  std::vector<uint8_t> Result = Bytes_;
  EFI_HOB_GENERIC_HEADER End{EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  auto* Raw = reinterpret_cast<const uint8_t*>(&End);
  Result.insert(Result.end(), Raw, Raw + sizeof End);
  return Result;
}

uint8_t* HobListBuilder::Install(Machine& M) {
  uint8_t* List = M.KeepAlive(Bytes());
  M.AddConfigurationTable(EFI_HOB_LIST_GUID, List);
  return List;
}

}  // namespace sim
