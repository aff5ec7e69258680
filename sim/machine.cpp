/*
 * Builds the one simulated machine behind the firmware tables that a driver receives. Table
 * functions carry no machine argument, so they find the object through a process-wide pointer,
 * which the constructor sets and the destructor clears. LoadDriver runs the driver's entry point
 * on those tables, and a call to Exit comes back to it by longjmp. Tests can arm failures by
 * service name; asking for one also counts the call, which is what the armed numbers refer to.
 */
#include "sim/machine.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "entry/startup.h"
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
// Has no status to return, because Machine::Exit leaves by longjmp or abort.
EFI_STATUS EFIAPI ExitEntry(EFI_HANDLE Image, EFI_STATUS Status, UINTN, CHAR16*) {
  Machine::Current().Exit(Image, Status);
}
EFI_STATUS EFIAPI GetVariableEntry(const CHAR16* Name, const EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize,
                                   VOID* Data) {
  return Machine::Current().GetVariable(Name, Guid, Attributes, DataSize, Data);
}

// Reads GUID and interface pairs up to a null GUID, then installs them on one handle. A null
// *Handle asks for a new handle, which is stored back only on success.
EFI_STATUS EFIAPI InstallMultipleProtocolInterfacesEntry(EFI_HANDLE* Handle, ...) {
  std::vector<std::pair<const EFI_GUID*, VOID*>> Pairs;
  EFI_VA_LIST Arguments;
  EFI_VA_START(Arguments, Handle);
  for (;;) {
    const EFI_GUID* Guid = EFI_VA_ARG(Arguments, const EFI_GUID*);
    // The terminator has no interface after it, so the loop must stop before reading another
    // argument.
    if (Guid == nullptr) break;
    Pairs.emplace_back(Guid, EFI_VA_ARG(Arguments, VOID*));
  }
  EFI_VA_END(Arguments);

  Machine& M = Machine::Current();
  std::string Detail = std::to_string(Pairs.size()) + " pair(s)";
  if (auto Failure = M.InjectedFailure("InstallMultipleProtocolInterfaces")) {
    M.ScribbleOver(Handle);
    M.Trace("InstallMultipleProtocolInterfaces", Detail, *Failure);
    return *Failure;
  }
  if (Handle == nullptr || (*Handle != nullptr && !M.IsHandle(*Handle))) {
    M.Trace("InstallMultipleProtocolInterfaces", Detail, EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  // Looks at every pair before adding the first, so a GUID already on the handle is refused with
  // nothing installed and no handle created.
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

}  // namespace

// ---------------------------------------------------------------- helpers

std::string GuidToString(const EFI_GUID& G) {
  char Text[40];
  std::snprintf(Text, sizeof Text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2, G.Data3,
                G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return Text;
}

// Accepts only the plain 8-4-4-4-12 form without braces; anything else gives nullopt.
std::optional<EFI_GUID> GuidFromString(const std::string& Text) {
  if (Text.size() != 36 || Text[8] != '-' || Text[13] != '-' || Text[18] != '-' || Text[23] != '-') {
    return std::nullopt;
  }
  std::string Digits;
  for (size_t I = 0; I < Text.size(); ++I) {
    if (I == 8 || I == 13 || I == 18 || I == 23) continue;
    // Checking each digit here keeps std::stoull below from throwing or stopping early. The cast
    // is needed because isxdigit is undefined for negative char values.
    if (!std::isxdigit(static_cast<unsigned char>(Text[I]))) return std::nullopt;
    Digits += Text[I];
  }
  // Offsets count hex digits with the dashes removed: Data1 is at 0, Data2 at 8, Data3 at 12, and
  // the bytes of Data4 start at 16, two digits each.
  auto Field = [&](size_t Offset, size_t Length) { return std::stoull(Digits.substr(Offset, Length), nullptr, 16); };
  EFI_GUID G{};
  G.Data1 = static_cast<UINT32>(Field(0, 8));
  G.Data2 = static_cast<UINT16>(Field(8, 4));
  G.Data3 = static_cast<UINT16>(Field(12, 4));
  for (size_t I = 0; I < 8; ++I) G.Data4[I] = static_cast<UINT8>(Field(16 + 2 * I, 2));
  return G;
}

std::string PciLocation(unsigned Bus, unsigned Device, unsigned Function) {
  char Text[16];
  std::snprintf(Text, sizeof Text, "%02x:%02x.%x", Bus, Device, Function);
  return Text;
}

// Comparing raw bytes works because the 4 + 2 + 2 + 8 bytes of a GUID leave no padding.
bool operator==(const EFI_GUID& A, const EFI_GUID& B) { return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0; }

// Digits is a minimum width, not a limit: Hex(5, 4) gives 0x0005 and Hex(0x1A2B, 2) gives 0x1A2B.
std::string Hex(uint64_t Value, int Digits) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%0*llX", Digits, static_cast<unsigned long long>(Value));
  return Text;
}

// ---------------------------------------------------------------- machine

Machine::Machine() : Legacy_(kLegacySize, 0) {
  // The table functions can serve only one object, so a second live machine aborts instead of
  // taking over the first one's calls.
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
  // Models go first, while the pool and the current-machine pointer still exist for their
  // destructors. Blocks not marked freed are released next, and the pointer is cleared last so
  // that another machine can be built.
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
  // Treats everything after the header as an array of function pointers and fills it with the
  // reporting stub. The modelled services must be assigned afterwards, or the fill would overwrite
  // them.
  EFI_UNUSED_SERVICE* Slots = reinterpret_cast<EFI_UNUSED_SERVICE*>(&Boot_.RaiseTPL);
  size_t SlotCount = (sizeof(Boot_) - sizeof(Boot_.Hdr)) / sizeof(EFI_UNUSED_SERVICE);
  for (size_t I = 0; I < SlotCount; ++I) Slots[I] = Unmodelled;
  // This member lies inside the filled range but is not a service, so the stub is taken out again.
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
  // Exited holds a value only when the driver called Exit; otherwise the entry point's own return
  // value is the status.
  std::optional<EFI_STATUS> Exited = RunCatchingExit([&] { Returned = ImageEntryPoint(ImageHandle_, &System_); });
  Result.Exited = Exited.has_value();
  Result.Status = Exited ? *Exited : Returned;
  return Result;
}

// Runs Body and returns the status passed to Exit, or nullopt when Body returns normally. Since
// longjmp does not unwind, frames between here and Exit must not depend on destructors being run.
std::optional<EFI_STATUS> Machine::RunCatchingExit(const std::function<void()>& Body) {
  std::jmp_buf Target;
  // Saving the previous target lets these calls nest: an inner Exit ends only the inner Body, and
  // both ways out restore the outer target.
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

// Uses the first handle that carries the protocol; the result is null while none does, for example
// before the driver has installed it.
EFI_LEGACY_BIOS_PLATFORM_PROTOCOL* Machine::Platform() {
  auto Handles = HandlesWith(EFI_LEGACY_BIOS_PLATFORM_PROTOCOL_GUID);
  if (Handles.empty()) return nullptr;
  return static_cast<EFI_LEGACY_BIOS_PLATFORM_PROTOCOL*>(
      InterfaceOf(Handles.front(), EFI_LEGACY_BIOS_PLATFORM_PROTOCOL_GUID));
}

void Machine::Exit(EFI_HANDLE Image, EFI_STATUS Status) {
  Trace("Exit", "image " + std::string(Image == ImageHandle_ ? "self" : "other") + " status " + Hex(Status), Status);
  // A wrong handle is only reported; if the violation handler returns, the exit goes ahead.
  if (Image != ImageHandle_) Violation("Exit called with a handle that is not the image's");
  if (ExitTarget_ == nullptr) {
    Violation("Exit called while no image is being started");
    // There is no frame to jump back to, so this stops even when a handler took the violation.
    std::abort();
  }
  // The status travels in a member because longjmp passes only an int, here a nonzero one to mark
  // the second return from setjmp.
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

// Nth counts from now, not from the start: after three calls, Nth = 2 fails the fifth.
void Machine::FailNth(const std::string& Service, uint64_t Nth, EFI_STATUS Status) {
  FailureRule Rule;
  Rule.Service = Service;
  Rule.Nth = CallCounts_[Service] + Nth;
  Rule.Status = Status;
  Failures_.push_back(Rule);
}

// The limit itself still passes: with 0x1000, a size of 0x1001 fails. Unlike a numbered rule, this
// one stays armed after it matches.
void Machine::FailAbove(const std::string& Service, uint64_t Size, EFI_STATUS Status) {
  FailureRule Rule;
  Rule.Service = Service;
  Rule.SizeAbove = Size;
  Rule.Status = Status;
  Failures_.push_back(Rule);
}

void Machine::ScribbleAndFailNth(const std::string& Service, uint64_t Nth, EFI_STATUS Status) {
  FailNth(Service, Nth, Status);
  // Relies on FailNth having just appended its rule at the end.
  Failures_.back().Scribble = true;
}

// Each service should ask once per call, because asking advances the count even when nothing
// fails. Rules are tried in the order they were added, and the first match decides.
std::optional<EFI_STATUS> Machine::InjectedFailure(const std::string& Service, uint64_t Size) {
  uint64_t Call = ++CallCounts_[Service];
  // Cleared on each query, so scribbling applies only to the failure returned last.
  Scribbling_ = false;
  for (auto It = Failures_.begin(); It != Failures_.end(); ++It) {
    if (It->Service != Service) continue;
    if (It->SizeAbove && Size > *It->SizeAbove) return It->Status;
    if (It->Nth != 0 && It->Nth == Call) {
      // The values are copied out before erase destroys the rule, which makes a numbered failure
      // happen once.
      EFI_STATUS Status = It->Status;
      Scribbling_ = It->Scribble;
      Failures_.erase(It);
      return Status;
    }
  }
  return std::nullopt;
}

// Does nothing unless the last failure asked for scribbling, so failure paths can call it
// unconditionally, with null outputs too.
void Machine::Scribble(void* Output, size_t Bytes) const {
  if (Scribbling_ && Output != nullptr) std::memset(Output, kScribble, Bytes);
}

}  // namespace sim
