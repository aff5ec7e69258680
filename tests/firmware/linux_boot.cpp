// Starts the Linux kernel's EFI stub from the boot volume with the firmware's
// own LoadImage/StartImage, the kernel file named by a file-path node behind
// the volume's device path so that the stub can load its initrd from there.
#include "firmware_check.h"
#include "uefi/device_path.h"
#include "uefi/loaded_image.h"

namespace {

constexpr CHAR16 kKernelPath[] = u"\\vmlinuz";
// acpi=off: processors, the I/O APIC and interrupt routing come from the MP
// table, and the PCI code looks for the $PIR.
constexpr CHAR16 kCommandLine[] =
    u"console=ttyS0 acpi=off apic=verbose pci=noacpi loglevel=8 panic=-1 initrd=\\initrd";

// A host that wants another command line (another interrupt mode) hands it
// over as the QEMU firmware-configuration file below.
constexpr char kCommandLineFile[] = "opt/csm/cmdline";
constexpr UINT16 kFwCfgSelector = 0x510;
constexpr UINT16 kFwCfgData = 0x511;
constexpr UINT16 kFwCfgFileDirectory = 0x19;
constexpr UINTN kFwCfgNameLength = 56;
constexpr UINTN kMaxCommandLine = 512;
CHAR16 HostCommandLine[kMaxCommandLine];

void OutWord(UINT16 Port, UINT16 Value) { __asm__ volatile("outw %0, %1" : : "a"(Value), "Nd"(Port)); }

UINT32 FwCfgBigEndian(UINTN Bytes) {
  UINT32 Value = 0;
  for (UINTN I = 0; I < Bytes; ++I) Value = Value << 8 | InByte(kFwCfgData);
  return Value;
}

// The size of the file's text copied into HostCommandLine, 0 when there is none.
UINTN ReadHostCommandLine() {
  OutWord(kFwCfgSelector, kFwCfgFileDirectory);
  UINT32 Files = FwCfgBigEndian(4);
  for (UINT32 F = 0; F < Files && F < 256; ++F) {
    UINT32 Size = FwCfgBigEndian(4);
    auto Select = static_cast<UINT16>(FwCfgBigEndian(2));
    FwCfgBigEndian(2);
    bool Match = true;
    for (UINTN I = 0; I < kFwCfgNameLength; ++I) {
      char C = static_cast<char>(InByte(kFwCfgData));
      if (I < sizeof kCommandLineFile && C != kCommandLineFile[I]) Match = false;
    }
    if (!Match) continue;
    OutWord(kFwCfgSelector, Select);
    UINTN Length = 0;
    for (UINT32 I = 0; I < Size && Length + 1 < kMaxCommandLine; ++I) {
      auto C = static_cast<char>(InByte(kFwCfgData));
      if (C != 0) HostCommandLine[Length++] = static_cast<CHAR16>(C);
    }
    HostCommandLine[Length] = 0;
    return Length;
  }
  return 0;
}

UINTN NodeLength(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  return static_cast<UINTN>(Node->Length[0]) | static_cast<UINTN>(Node->Length[1]) << 8;
}

// The device path of the volume, without its end node, then the file.
EFI_DEVICE_PATH_PROTOCOL* KernelDevicePath(EFI_HANDLE Volume) {
  VOID* Interface = nullptr;
  if (EFI_ERROR(Boot->HandleProtocol(Volume, &EFI_DEVICE_PATH_PROTOCOL_GUID, &Interface))) return nullptr;
  const auto* Start = static_cast<const UINT8*>(Interface);
  UINTN Prefix = 0;
  for (;;) {
    const auto* Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Start + Prefix);
    UINTN Length = NodeLength(Node);
    if (Node->Type == END_DEVICE_PATH_TYPE || Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) break;
    Prefix += Length;
  }
  UINTN FileNode = sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof kKernelPath;
  VOID* Buffer = nullptr;
  if (EFI_ERROR(Boot->AllocatePool(EfiBootServicesData, Prefix + FileNode + END_DEVICE_PATH_LENGTH, &Buffer))) {
    return nullptr;
  }
  auto* Out = static_cast<UINT8*>(Buffer);
  CopyBytes(Out, Start, Prefix);
  auto* File = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(Out + Prefix);
  File->Type = MEDIA_DEVICE_PATH;
  File->SubType = MEDIA_FILEPATH_DP;
  File->Length[0] = static_cast<UINT8>(FileNode);
  File->Length[1] = static_cast<UINT8>(FileNode >> 8);
  CopyBytes(Out + Prefix + sizeof(EFI_DEVICE_PATH_PROTOCOL), kKernelPath, sizeof kKernelPath);
  auto* End = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(Out + Prefix + FileNode);
  End->Type = END_DEVICE_PATH_TYPE;
  End->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  End->Length[0] = END_DEVICE_PATH_LENGTH;
  End->Length[1] = 0;
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(Out);
}

}  // namespace

EFI_STATUS StartLinux(EFI_HANDLE Image) {
  VOID* Interface = nullptr;
  EFI_STATUS Status = Boot->HandleProtocol(Image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Interface);
  if (EFI_ERROR(Status)) return Status;
  EFI_DEVICE_PATH_PROTOCOL* Path = KernelDevicePath(static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(Interface)->DeviceHandle);
  if (Path == nullptr) return EFI_NOT_FOUND;
  EFI_HANDLE Kernel = nullptr;
  Status = Boot->LoadImage(FALSE, Image, Path, nullptr, 0, &Kernel);
  Report("linux-load", Status);
  if (EFI_ERROR(Status)) return Status;
  Status = Boot->HandleProtocol(Kernel, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Interface);
  if (EFI_ERROR(Status)) return Status;
  auto* Loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(Interface);
  UINTN HostLength = ReadHostCommandLine();
  Report("linux-host-command-line", HostLength);
  Loaded->LoadOptions = HostLength != 0 ? HostCommandLine : const_cast<CHAR16*>(kCommandLine);
  Loaded->LoadOptionsSize = HostLength != 0 ? (HostLength + 1) * sizeof(CHAR16) : sizeof kCommandLine;
  Print("CSMTEST end");
  return Boot->StartImage(Kernel, nullptr, nullptr);
}
