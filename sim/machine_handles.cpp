// The handle database and the boot services that install, find and
// connect protocols on it.

#include "sim/machine.h"

#include <algorithm>
#include <cstring>

namespace sim {

// Keeps the handle database and runs the protocol services on it. A handle is the address of its
// HandleRecord; HandleOrder_ gives its place in Handles_, and ProtocolHandles_ holds the places
// carrying each GUID, so adding and removing must change record and index together. The traced
// services ask InjectedFailure first, then check arguments, act, and trace the outcome.
size_t Machine::GuidHash::operator()(const EFI_GUID& Guid) const {
  uint64_t Halves[2];
  std::memcpy(Halves, &Guid, sizeof Halves);
  // Multiplying one half keeps GUIDs with two equal halves from all folding to zero.
  return std::hash<uint64_t>()(Halves[0] ^ (Halves[1] * 0x9E3779B97F4A7C15u));
}

EFI_HANDLE Machine::NewHandle() {
  Handles_.push_back(std::make_unique<HandleRecord>());
  // The record is held by unique_ptr, so its address, and with it the handle, survives growth of
  // Handles_. Places stay valid because no record is erased here.
  HandleOrder_.emplace(Handles_.back().get(), Handles_.size() - 1);
  return Handles_.back().get();
}

bool Machine::IsHandle(EFI_HANDLE Handle) const { return HandleOrder_.count(Handle) != 0; }

EFI_HANDLE Machine::AddProtocol(EFI_HANDLE Handle, const EFI_GUID& Guid, VOID* Interface) {
  if (Handle == nullptr) Handle = NewHandle();
  // Handle must come from NewHandle, as the cast is unchecked. A GUID already present is not
  // refused: the new instance goes behind the old one, and InterfaceOf keeps returning the first.
  static_cast<HandleRecord*>(Handle)->Protocols.emplace_back(Guid, Interface);
  ProtocolHandles_[Guid].insert(HandleOrder_.at(Handle));
  return Handle;
}

void Machine::RemoveProtocol(const EFI_GUID& Guid, EFI_HANDLE Only) {
  auto Carriers = ProtocolHandles_.find(Guid);
  if (Carriers == ProtocolHandles_.end()) return;
  std::set<size_t>& Places = Carriers->second;
  for (auto Place = Places.begin(); Place != Places.end();) {
    HandleRecord& Record = *Handles_[*Place];
    if (Only != nullptr && Only != &Record) {
      ++Place;
      continue;
    }
    auto& List = Record.Protocols;
    // Drops every instance of the GUID from the record, since the index holds a handle's place
    // once however many instances it has.
    List.erase(std::remove_if(List.begin(), List.end(), [&](const auto& P) { return P.first == Guid; }), List.end());
    // Taking the iterator from erase keeps the loop valid. The handle itself stays in the
    // database, even with no protocols left.
    Place = Places.erase(Place);
  }
}

std::vector<EFI_HANDLE> Machine::HandlesWith(const EFI_GUID& Guid) const {
  std::vector<EFI_HANDLE> Result;
  auto Carriers = ProtocolHandles_.find(Guid);
  if (Carriers == ProtocolHandles_.end()) return Result;
  Result.reserve(Carriers->second.size());
  // The set is sorted by place, so handles come in creation order: place 0 precedes place 3 even
  // if it got the protocol later.
  for (size_t Place : Carriers->second) Result.push_back(Handles_[Place].get());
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
  // An injected failure wins over the argument checks, so nothing is installed, and the handle
  // variable is overwritten only if the failure scribbles.
  if (auto Failure = InjectedFailure("InstallProtocolInterface")) {
    Status = *Failure;
    ScribbleOver(Handle);
  } else if (Handle == nullptr || Guid == nullptr || Type != EFI_NATIVE_INTERFACE ||
             (*Handle != nullptr && !IsHandle(*Handle))) {
    Status = EFI_INVALID_PARAMETER;
  } else if (*Handle != nullptr && InterfaceOf(*Handle, *Guid) != nullptr) {
    // A handle takes one instance of a protocol through this service, unlike AddProtocol. A null
    // *Handle skips this check and gets a new handle.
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
    // A valid handle without the protocol is told apart from a bad handle, and *Interface is left
    // as it was.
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
    auto Carriers = ProtocolHandles_.find(*Guid);
    // RemoveProtocol can leave an empty set behind, so a found GUID may still have no carriers;
    // begin() needs at least one. The lowest place, the oldest handle, wins.
    if (Carriers == ProtocolHandles_.end() || Carriers->second.empty()) {
      *Interface = nullptr;
      Status = EFI_NOT_FOUND;
    } else {
      *Interface = InterfaceOf(Handles_[*Carriers->second.begin()].get(), *Guid);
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
      // This search ignores Guid and includes handles that carry no protocol.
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
    // The array is entered as a pool block with the next serial, so it counts among the machine's
    // blocks. It bypasses AllocatePool, so failures set for that service do not hit it. Three
    // 8-byte handles make a 24-byte block.
    Pool_[Memory] = PoolBlock{EfiBootServicesData, Size, false, ++PoolSerial_};
    *Buffer = reinterpret_cast<EFI_HANDLE*>(Memory);
    *Count = Found.size();
  } else if (Count != nullptr && Buffer != nullptr) {
    *Count = 0;
    *Buffer = nullptr;
    // Scribbling has to follow the zero and null above, which would otherwise wipe out the
    // garbage.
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
    // Connecting only records the controller; a repeated call records it again.
    Connected_.push_back(Controller);
  }
  std::string Detail = "controller";
  // Handles that belong to no PCI function are traced without a location.
  if (PciFunction* F = PciByHandle(Controller)) Detail += " " + PciLocation(F->Bus, F->Device, F->Function);
  Trace("ConnectController", Detail, Status);
  return Status;
}

}  // namespace sim
