// The handle database and the boot services that install, find and
// connect protocols on it.

#include "sim/machine.h"

#include <algorithm>
#include <cstring>

namespace sim {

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

void Machine::RemoveProtocol(const EFI_GUID& Guid, EFI_HANDLE Only) {
  for (auto& Record : Handles_) {
    if (Only != nullptr && Only != Record.get()) continue;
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
    ScribbleOver(Handle);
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
    ScribbleOver(Interface);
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
    ScribbleOver(Interface);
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
    ScribbleOver(Count, Buffer);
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

}  // namespace sim
