// UEFI variables, read by the driver through the runtime GetVariable.

#include "sim/machine.h"

#include <cstring>

namespace sim {

void Machine::SetVariable(const std::u16string& Name, const EFI_GUID& Guid, std::vector<uint8_t> Data,
                          uint32_t Attributes) {
  // Name and GUID text together form the key, so one name may exist under several GUIDs. Setting
  // an existing pair replaces both data and attributes.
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
    // Data must be scribbled before DataSize is, because the caller's size bounds how much may be
    // written.
    if (DataSize != nullptr) Scribble(Data, *DataSize);
    ScribbleOver(Attributes, DataSize);
  } else if (Name == nullptr || Guid == nullptr || DataSize == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    auto It = Variables_.find({Key, GuidToString(*Guid)});
    if (It == Variables_.end()) {
      // A missing variable leaves the size and the attributes untouched.
      Status = EFI_NOT_FOUND;
    } else if (*DataSize < It->second.Data.size()) {
      *DataSize = It->second.Data.size();
      // This serves the usual two-step read: size 0 with a null Data on a 4-byte variable returns
      // 4 in DataSize, and the caller then allocates and asks again.
      Status = EFI_BUFFER_TOO_SMALL;
    } else if (Data == nullptr) {
      // Null Data is refused only once the size would have been enough.
      Status = EFI_INVALID_PARAMETER;
    } else {
      // An empty variable copies nothing (its vector holds no storage to copy from).
      if (!It->second.Data.empty()) std::memcpy(Data, It->second.Data.data(), It->second.Data.size());
      *DataSize = It->second.Data.size();
      if (Attributes != nullptr) *Attributes = It->second.Attributes;
    }
  }
  Trace("GetVariable", "\"" + Printable + "\"", Status);
  return Status;
}

}  // namespace sim
