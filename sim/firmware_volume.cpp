/*
 * Serves sections of in-memory firmware files through the Framework firmware volume protocol. The
 * board loader adds volumes to the machine's single volume list and fills each with raw-section
 * files; the protocol's ReadSection then looks files up by GUID. Reading a section and getting the
 * attributes are implemented, while the other calls share one path that answers EFI_UNSUPPORTED.
 * Separately, the list gathers the interrupt vectors named by files marked as hook modules.
 * Volumes and files sit in deques, so references to them stay valid as more are added.
 */
#include "sim/firmware_volume.h"

#include <algorithm>
#include <cstring>

#include "sim/board.h"

namespace sim {

FirmwareVolume::FirmwareVolume(Machine& Owner, std::string Name) : Machine_(&Owner), Name_(std::move(Name)) {
  Instance_.Owner = this;
  EFI_FIRMWARE_VOLUME_PROTOCOL& P = Instance_.Protocol;
  P.GetVolumeAttributes = GetVolumeAttributes;
  P.SetVolumeAttributes = SetVolumeAttributes;
  P.ReadFile = ReadFile;
  P.ReadSection = ReadSection;
  P.WriteFile = WriteFile;
  P.GetNextFile = GetNextFile;
  P.KeySize = 16;
  P.ParentHandle = nullptr;
  // Comes last, once the function table is filled in. The machine receives the address of a
  // member, so the volume must not move afterwards.
  Handle_ = Owner.AddProtocol(nullptr, EFI_FIRMWARE_VOLUME_PROTOCOL_GUID, &P);
}

FirmwareFile& FirmwareVolume::AddRawFile(const EFI_GUID& Name, std::vector<uint8_t> Data, bool HookModule) {
  FirmwareFile File;
  File.Name = Name;
  File.Sections.push_back({EFI_SECTION_RAW, std::move(Data)});
  File.HookModule = HookModule;
  return AddFile(std::move(File));
}

// The reference returned stays valid when further files are added, since a deque does not move its
// elements on push_back.
FirmwareFile& FirmwareVolume::AddFile(FirmwareFile File) {
  Files_.push_back(std::move(File));
  return Files_.back();
}

// Relies on Protocol being the first member of Instance, so that both have the same address.
FirmwareVolume& FirmwareVolume::Of(EFI_FIRMWARE_VOLUME_PROTOCOL* This) {
  return *reinterpret_cast<Instance*>(This)->Owner;
}

// An injected failure replaces the EFI_UNSUPPORTED answer, and the trace shows whichever was
// returned.
EFI_STATUS FirmwareVolume::Unsupported(const std::string& Member) {
  std::string Service = "FirmwareVolume." + Member;
  EFI_STATUS Status = Machine_->InjectedFailure(Service).value_or(EFI_UNSUPPORTED);
  Machine_->Trace(Service, Name_, Status);
  return Status;
}

EFI_STATUS EFIAPI FirmwareVolume::GetVolumeAttributes(EFI_FIRMWARE_VOLUME_PROTOCOL* This,
                                                      FRAMEWORK_EFI_FV_ATTRIBUTES* Attributes) {
  FirmwareVolume& Self = Of(This);
  EFI_STATUS Status = Self.Machine_->InjectedFailure("FirmwareVolume.GetVolumeAttributes").value_or(EFI_SUCCESS);
  // Has to precede the success branch, whose zero must be the last value written.
  Self.Machine_->ScribbleOver(Attributes);
  if (Status == EFI_SUCCESS) {
    if (Attributes == nullptr) {
      Status = EFI_INVALID_PARAMETER;
    } else {
      *Attributes = 0;
    }
  }
  Self.Machine_->Trace("FirmwareVolume.GetVolumeAttributes", Self.Name_, Status);
  return Status;
}

EFI_STATUS EFIAPI FirmwareVolume::SetVolumeAttributes(EFI_FIRMWARE_VOLUME_PROTOCOL* This,
                                                      FRAMEWORK_EFI_FV_ATTRIBUTES*) {
  return Of(This).Unsupported("SetVolumeAttributes");
}

EFI_STATUS EFIAPI FirmwareVolume::ReadFile(EFI_FIRMWARE_VOLUME_PROTOCOL* This, const EFI_GUID*, VOID**, UINTN*,
                                           EFI_FV_FILETYPE*, EFI_FV_FILE_ATTRIBUTES*, UINT32*) {
  return Of(This).Unsupported("ReadFile");
}

EFI_STATUS EFIAPI FirmwareVolume::WriteFile(EFI_FIRMWARE_VOLUME_PROTOCOL* This, UINT32, EFI_FV_WRITE_POLICY, VOID*) {
  return Of(This).Unsupported("WriteFile");
}

EFI_STATUS EFIAPI FirmwareVolume::GetNextFile(EFI_FIRMWARE_VOLUME_PROTOCOL* This, VOID*, EFI_FV_FILETYPE*, EFI_GUID*,
                                              EFI_FV_FILE_ATTRIBUTES*, UINTN*) {
  return Of(This).Unsupported("GetNextFile");
}

EFI_STATUS EFIAPI FirmwareVolume::ReadSection(EFI_FIRMWARE_VOLUME_PROTOCOL* This, const EFI_GUID* NameGuid,
                                              EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID** Buffer,
                                              UINTN* BufferSize, UINT32* AuthenticationStatus) {
  FirmwareVolume& Self = Of(This);
  Machine& M = *Self.Machine_;
  std::string Detail = Self.Name_ + " " + (NameGuid != nullptr ? GuidToString(*NameGuid) : "null GUID") +
                       " type " + Hex(SectionType, 2) + " instance " + std::to_string(SectionInstance);
  // Every exit goes through here, so each call leaves one trace entry with its final status.
  auto Finish = [&](EFI_STATUS Status) {
    M.Trace("FirmwareVolume.ReadSection", Detail, Status);
    return Status;
  };
  if (auto Failure = M.InjectedFailure("FirmwareVolume.ReadSection")) {
    // Into the caller's buffer when it gave one, else over the pointer.
    if (Buffer != nullptr && *Buffer != nullptr && BufferSize != nullptr) {
      // Must run before BufferSize itself is scribbled over below, because it needs the caller's
      // size.
      M.Scribble(*Buffer, *BufferSize);
    } else {
      M.ScribbleOver(Buffer);
    }
    M.ScribbleOver(BufferSize, AuthenticationStatus);
    return Finish(*Failure);
  }
  if (NameGuid == nullptr || Buffer == nullptr || BufferSize == nullptr) return Finish(EFI_INVALID_PARAMETER);

  const FirmwareSection* Found = nullptr;
  for (const FirmwareFile& File : Self.Files_) {
    if (!(File.Name == *NameGuid)) continue;
    UINTN Seen = 0;
    for (const FirmwareSection& Section : File.Sections) {
      // Seen advances only on sections of the wanted type, as the type test comes first. With raw,
      // other, raw in the file, raw instance 1 is the third section.
      if (Section.Type == SectionType && Seen++ == SectionInstance) {
        Found = &Section;
        break;
      }
    }
    // The first file with the name settles the search; a later file of the same name is not looked
    // at, even if the section was not found.
    break;
  }
  if (Found == nullptr) return Finish(EFI_NOT_FOUND);

  size_t Size = Found->Data.size();
  if (*Buffer == nullptr) {
    // The volume allocates; the block belongs to the caller.
    EFI_STATUS Status = M.AllocatePool(EfiBootServicesData, Size, Buffer);
    if (EFI_ERROR(Status)) return Finish(Status);
    std::copy(Found->Data.begin(), Found->Data.end(), static_cast<uint8_t*>(*Buffer));
    *BufferSize = Size;
    if (AuthenticationStatus != nullptr) *AuthenticationStatus = 0;
    return Finish(EFI_SUCCESS);
  }
  // Reads the caller's size before it is replaced by the full one. A 100-byte section and a
  // 64-byte buffer give 64 bytes copied, a size of 100 and EFI_WARN_BUFFER_TOO_SMALL, which is a
  // warning that EFI_ERROR does not catch.
  size_t Copied = std::min<size_t>(Size, *BufferSize);
  std::copy(Found->Data.begin(), Found->Data.begin() + static_cast<long>(Copied), static_cast<uint8_t*>(*Buffer));
  *BufferSize = Size;
  if (AuthenticationStatus != nullptr) *AuthenticationStatus = 0;
  return Finish(Copied < Size ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS);
}

// Builds the volume in place, which it needs because it cannot be copied and publishes its own
// address.
FirmwareVolume& FirmwareVolumes::Add(const std::string& Name) { return Volumes_.emplace_back(*Machine_, Name); }

// A module names its vector in the first two bytes of a raw section, low byte first: 76 00 means
// 0x0076. Shorter sections are passed over, and a vector named twice is listed once, in order of
// first appearance.
std::vector<uint16_t> FirmwareVolumes::HookModuleVectors() const {
  std::vector<uint16_t> Vectors;
  for (const FirmwareVolume& Volume : Volumes_) {
    for (const FirmwareFile& File : Volume.Files()) {
      if (!File.HookModule) continue;
      for (const FirmwareSection& Section : File.Sections) {
        if (Section.Type != EFI_SECTION_RAW || Section.Data.size() < 2) continue;
        auto Vector = static_cast<uint16_t>(Section.Data[0] | (Section.Data[1] << 8));
        if (std::find(Vectors.begin(), Vectors.end(), Vector) == Vectors.end()) Vectors.push_back(Vector);
      }
    }
  }
  return Vectors;
}

FirmwareVolumes& VolumesOf(Machine& M) {
  if (FirmwareVolumes* Existing = M.Find<FirmwareVolumes>()) return *Existing;
  return M.Attach<FirmwareVolumes>(M);
}

FirmwareVolume& AddFirmwareVolume(Machine& M, const std::string& Name) { return VolumesOf(M).Add(Name); }

// Volumes are added in the order of the board's list, which fixes the order of their handles. A
// file without hook_module counts as an ordinary one.
void LoadFirmwareVolumesSection(Machine& M, const BoardField& Section) {
  for (size_t I = 0; I < Section.Size(); ++I) {
    BoardField V = Section.At(I);
    V.Only({"name", "files", "comment"});
    FirmwareVolume& Volume = AddFirmwareVolume(M, V["name"].String());
    BoardField Files = V["files"];
    for (size_t F = 0; F < Files.Size(); ++F) {
      BoardField File = Files.At(F);
      File.Only({"guid", "raw", "hook_module", "comment"});
      bool Hook = File.Has("hook_module") && File["hook_module"].Bool();
      Volume.AddRawFile(File["guid"].Guid(), File["raw"].Bytes(), Hook);
    }
  }
}

}  // namespace sim
