// Firmware volumes holding files with sections, each published as a
// Framework EFI_FIRMWARE_VOLUME_PROTOCOL on its own handle (volumes get
// their handles in the order added).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "sim/machine.h"
#include "uefi/firmware_volume.h"

namespace sim {

class BoardField;

struct FirmwareSection {
  uint8_t Type = EFI_SECTION_RAW;
  std::vector<uint8_t> Data;
};

struct FirmwareFile {
  EFI_GUID Name{};
  std::vector<FirmwareSection> Sections;
  // Marks an interrupt hook module, so that the legacy BIOS lets the
  // platform hook the vector the module names (see LegacyBios).
  bool HookModule = false;
};

class FirmwareVolume {
 public:
  FirmwareVolume(Machine& Owner, std::string Name);
  FirmwareVolume(const FirmwareVolume&) = delete;
  FirmwareVolume& operator=(const FirmwareVolume&) = delete;

  const std::string& Name() const { return Name_; }
  EFI_HANDLE Handle() const { return Handle_; }
  EFI_FIRMWARE_VOLUME_PROTOCOL* Protocol() { return &Instance_.Protocol; }

  // A file with one raw section.
  FirmwareFile& AddRawFile(const EFI_GUID& Name, std::vector<uint8_t> Data, bool HookModule = false);
  FirmwareFile& AddFile(FirmwareFile File);
  const std::deque<FirmwareFile>& Files() const { return Files_; }

 private:
  struct Instance {
    EFI_FIRMWARE_VOLUME_PROTOCOL Protocol;
    FirmwareVolume* Owner;
  };
  static FirmwareVolume& Of(EFI_FIRMWARE_VOLUME_PROTOCOL* This);
  static EFI_STATUS EFIAPI GetVolumeAttributes(EFI_FIRMWARE_VOLUME_PROTOCOL* This,
                                               FRAMEWORK_EFI_FV_ATTRIBUTES* Attributes);
  static EFI_STATUS EFIAPI SetVolumeAttributes(EFI_FIRMWARE_VOLUME_PROTOCOL* This,
                                               FRAMEWORK_EFI_FV_ATTRIBUTES* Attributes);
  static EFI_STATUS EFIAPI ReadFile(EFI_FIRMWARE_VOLUME_PROTOCOL* This, const EFI_GUID* NameGuid, VOID** Buffer,
                                    UINTN* BufferSize, EFI_FV_FILETYPE* FoundType,
                                    EFI_FV_FILE_ATTRIBUTES* FileAttributes, UINT32* AuthenticationStatus);
  static EFI_STATUS EFIAPI ReadSection(EFI_FIRMWARE_VOLUME_PROTOCOL* This, const EFI_GUID* NameGuid,
                                       EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID** Buffer,
                                       UINTN* BufferSize, UINT32* AuthenticationStatus);
  static EFI_STATUS EFIAPI WriteFile(EFI_FIRMWARE_VOLUME_PROTOCOL* This, UINT32 NumberOfFiles,
                                     EFI_FV_WRITE_POLICY WritePolicy, VOID* FileData);
  static EFI_STATUS EFIAPI GetNextFile(EFI_FIRMWARE_VOLUME_PROTOCOL* This, VOID* Key, EFI_FV_FILETYPE* FileType,
                                       EFI_GUID* NameGuid, EFI_FV_FILE_ATTRIBUTES* Attributes, UINTN* Size);
  EFI_STATUS Unsupported(const std::string& Member);

  Machine* Machine_;
  std::string Name_;
  Instance Instance_{};
  EFI_HANDLE Handle_ = nullptr;
  std::deque<FirmwareFile> Files_;
};

// Every volume of a machine, in handle order.
class FirmwareVolumes {
 public:
  explicit FirmwareVolumes(Machine& Owner) : Machine_(&Owner) {}
  FirmwareVolume& Add(const std::string& Name);
  std::deque<FirmwareVolume>& All() { return Volumes_; }
  // The interrupt vectors that the hook-module files of all volumes name.
  std::vector<uint16_t> HookModuleVectors() const;

 private:
  Machine* Machine_;
  std::deque<FirmwareVolume> Volumes_;
};

// The machine's volume list, attached on first use.
FirmwareVolumes& VolumesOf(Machine& M);
// A new volume on its own handle.
FirmwareVolume& AddFirmwareVolume(Machine& M, const std::string& Name);

// Board section "firmware_volumes":
//   [{"name": "main", "files": [{"guid": "...", "raw": "hex" | {"file": "..."},
//     "hook_module": true, "comment": "..."}]}]
void LoadFirmwareVolumesSection(Machine& M, const BoardField& Section);

}  // namespace sim
