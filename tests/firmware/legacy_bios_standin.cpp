// The legacy-BIOS protocol with the private instance fields the driver
// reads: option ROMs judged from each device's real ROM image, table space
// granted in the F-segment, ROM installs recorded, and the video BIOS calls
// answered from a modelled display state.
#include "firmware_check.h"
#include "uefi/csm.h"
#include "uefi/pci.h"

LEGACY_BIOS_RECORD LegacyBiosRecord;

namespace {

// Private fields at fixed offsets from the interface pointer.
constexpr UINTN kPrivateTablePointer = 0xAD;
constexpr UINTN kPrivateFarCallSegment = 0xE5;
constexpr UINTN kPrivateFarCallOffset = 0xE7;
constexpr UINTN kPrivateSystemSetting = 0xCFF;
constexpr UINTN kInstanceSize = 0x1000;

alignas(16) UINT8 Instance[kInstanceSize];

// Legacy16 statuses in AX: the EFI status's code with bit 15 as the error bit.
constexpr UINT16 kLegacy16Unsupported = 0x8003;
constexpr UINT16 kLegacy16OutOfResources = 0x8009;

// Option ROM images (PCI Firmware Specification): the 55AAh header points
// at 0x18 to the "PCIR" data structure, which gives the image length in
// 512-byte units at 0x10, the code type at 0x14 (0 = PC-AT) and the
// last-image indicator in bit 7 of 0x15.
constexpr UINT16 kRomSignature = 0xAA55;
constexpr UINT32 kPcirSignature = 0x52494350;
constexpr UINT8 kCodeTypePcAt = 0;

// The video BIOS: INT 10h AH=00h/0Fh and VBE 4F02h/4F03h. The display
// starts in the VBE mode the firmware's graphics console runs in.
constexpr UINT8 kVideoInterrupt = 0x10;
constexpr UINT16 kVbeSuccess = 0x004F;
constexpr UINT16 kVbeFailed = 0x014F;
constexpr UINT16 kVbeModeMask = 0x3FFF;
constexpr UINT16 kFirstVbeMode = 0x100;
constexpr UINT16 kLastVbeMode = 0x11B;
constexpr UINT8 kLastLegacyMode = 0x13;
// What AH=0Fh reports while a VBE mode is set: no standard VGA mode.
constexpr UINT8 kNoLegacyMode = 0x62;

UINT16 Read16(const UINT8* P) { return static_cast<UINT16>(P[0] | P[1] << 8); }
UINT32 Read32(const UINT8* P) { return static_cast<UINT32>(Read16(P) | Read16(P + 2) << 16); }

BOOLEAN EFIAPI Int86(EFI_LEGACY_BIOS_PROTOCOL*, UINT8 BiosInt, EFI_IA32_REGISTER_SET* Regs) {
  ++LegacyBiosRecord.Int86Calls;
  if (Regs == nullptr || BiosInt != kVideoInterrupt) return TRUE;
  UINT16& Mode = LegacyBiosRecord.VideoMode;
  if (Regs->X.AX == 0x4F03) {
    Regs->X.BX = Mode;
    Regs->X.AX = kVbeSuccess;
  } else if (Regs->X.AX == 0x4F02) {
    UINT16 Wanted = Regs->X.BX & kVbeModeMask;
    bool Known = (Wanted >= kFirstVbeMode && Wanted <= kLastVbeMode) || Wanted <= kLastLegacyMode;
    if (Known) Mode = Wanted;
    Regs->X.AX = Known ? kVbeSuccess : kVbeFailed;
  } else if (Regs->H.AH == 0x0F) {
    Regs->H.AL = Mode < kFirstVbeMode ? static_cast<UINT8>(Mode) : kNoLegacyMode;
    Regs->H.AH = 80;  // columns
    Regs->H.BH = 0;   // page
  } else if (Regs->H.AH == 0x00) {
    UINT8 Wanted = Regs->H.AL & 0x7F;
    if (Wanted > kLastLegacyMode) return TRUE;
    Mode = Wanted;
    Regs->H.AL = 0x30;  // the mode was set
  } else {
    return TRUE;
  }
  return FALSE;
}

BOOLEAN EFIAPI FarCall86(EFI_LEGACY_BIOS_PROTOCOL*, UINT16 Segment, UINT16 Offset, EFI_IA32_REGISTER_SET* Regs,
                         VOID* Stack, UINTN StackSize) {
  if (Regs == nullptr || (Stack == nullptr) != (StackSize == 0)) return TRUE;
  if (Segment != Read16(Instance + kPrivateFarCallSegment) || Offset != Read16(Instance + kPrivateFarCallOffset)) {
    return TRUE;  // not the 16-bit BIOS's entry: nothing there to run
  }
  if (Regs->X.AX != Legacy16GetTableAddress) {
    Regs->X.AX = kLegacy16Unsupported;
    return FALSE;
  }
  // DX names the alignment by its lowest set bit; only the F-segment is kept here.
  UINT32 Alignment = Regs->X.DX == 0 ? 1 : (Regs->X.DX & (~static_cast<UINT32>(Regs->X.DX) + 1));
  UINT32 Address = (Regs->X.BX & LEGACY16_REGION_F0000) != 0 ? AllocateLegacyRegion(Regs->X.CX, Alignment) : 0;
  if (Address == 0) {
    Regs->X.AX = kLegacy16OutOfResources;
    return FALSE;
  }
  ++LegacyBiosRecord.TableGrants;
  Regs->X.AX = 0;
  Regs->X.DS = static_cast<UINT16>(F_SEGMENT >> 4);
  Regs->X.BX = static_cast<UINT16>(Address - F_SEGMENT);
  return FALSE;
}

EFI_STATUS EFIAPI CheckPciRom(EFI_LEGACY_BIOS_PROTOCOL*, EFI_HANDLE PciHandle, VOID** RomImage, UINTN* RomSize,
                              UINTN* Flags) {
  VOID* Interface = nullptr;
  if (PciHandle == nullptr || EFI_ERROR(Boot->HandleProtocol(PciHandle, &EFI_PCI_IO_PROTOCOL_GUID, &Interface))) {
    return EFI_INVALID_PARAMETER;
  }
  auto* PciIo = static_cast<EFI_PCI_IO_PROTOCOL*>(Interface);
  const auto* Rom = static_cast<const UINT8*>(PciIo->RomImage);
  UINT64 Size = Rom == nullptr ? 0 : PciIo->RomSize;
  UINTN Found = 0;
  const UINT8* Legacy = nullptr;
  UINTN LegacySize = 0;
  for (UINT64 Image = 0; Image + 0x1A <= Size;) {
    const UINT8* Header = Rom + Image;
    if (Read16(Header) != kRomSignature) break;
    Found |= LEGACY_ROM_FLAG_PRESENT;
    UINT16 Pcir = Read16(Header + 0x18);
    if (Image + Pcir + 0x18 > Size || Read32(Header + Pcir) != kPcirSignature) break;
    UINT64 Length = static_cast<UINT64>(Read16(Header + Pcir + 0x10)) * 512;
    if (Header[Pcir + 0x14] == kCodeTypePcAt && Legacy == nullptr) {
      Found |= LEGACY_ROM_FLAG_VALID_LEGACY;
      Legacy = Header;
      LegacySize = Length;
    }
    if ((Header[Pcir + 0x15] & 0x80) != 0 || Length == 0) break;
    Image += Length;
  }
  if (Flags != nullptr) *Flags = Found;
  if (RomImage != nullptr) *RomImage = const_cast<UINT8*>(Legacy);
  if (RomSize != nullptr) *RomSize = LegacySize;
  // Only a legacy image is a success; the flags say why not.
  return Legacy != nullptr ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// Nothing runs in real mode here: the install is recorded and reported.
EFI_STATUS EFIAPI InstallPciRom(EFI_LEGACY_BIOS_PROTOCOL*, EFI_HANDLE, VOID** RomImage, UINTN* Flags, UINT8* DiskStart,
                                UINT8* DiskEnd, VOID** RomShadowAddress, UINT32* ShadowedRomSize) {
  if (RomImage == nullptr || *RomImage == nullptr) return EFI_INVALID_PARAMETER;
  const auto* Header = static_cast<const UINT8*>(*RomImage);
  if (Read16(Header) != kRomSignature) return EFI_UNSUPPORTED;
  ++LegacyBiosRecord.InstalledRoms;
  LegacyBiosRecord.InstalledRomSize += static_cast<UINTN>(Header[2]) * 512;
  if (Flags != nullptr) *Flags = 0;
  if (DiskStart != nullptr) *DiskStart = 0;
  if (DiskEnd != nullptr) *DiskEnd = 0;
  if (RomShadowAddress != nullptr) *RomShadowAddress = nullptr;
  if (ShadowedRomSize != nullptr) *ShadowedRomSize = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LegacyBoot(EFI_LEGACY_BIOS_PROTOCOL*, BBS_BBS_DEVICE_PATH*, UINT32, VOID*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UpdateKeyboardLedStatus(EFI_LEGACY_BIOS_PROTOCOL*, UINT8) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI GetBbsInfo(EFI_LEGACY_BIOS_PROTOCOL*, UINT16*, HDD_INFO**, UINT16*, BBS_TABLE**) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ShadowAllLegacyOproms(EFI_LEGACY_BIOS_PROTOCOL*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI PrepareToBootEfi(EFI_LEGACY_BIOS_PROTOCOL*, UINT16*, BBS_TABLE**) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI GetLegacyRegion(EFI_LEGACY_BIOS_PROTOCOL*, UINTN Size, UINTN Region, UINTN Alignment,
                                  VOID** Address) {
  if (Address == nullptr || Size > 0xFFFF || Alignment > 0x8000) return EFI_INVALID_PARAMETER;
  UINT32 Granted = (Region & LEGACY16_REGION_F0000) != 0
                       ? AllocateLegacyRegion(static_cast<UINT32>(Size), static_cast<UINT32>(Alignment))
                       : 0;
  if (Granted == 0) return EFI_OUT_OF_RESOURCES;
  *Address = reinterpret_cast<VOID*>(static_cast<UINTN>(Granted));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CopyLegacyRegion(EFI_LEGACY_BIOS_PROTOCOL*, UINTN Size, VOID* Destination, VOID* Source) {
  auto To = reinterpret_cast<UINTN>(Destination);
  if (Source == nullptr || To < F_SEGMENT || To > F_SEGMENT_END || Size > F_SEGMENT_END - To) {
    return EFI_INVALID_PARAMETER;
  }
  CopyBytes(Destination, Source, Size);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BootUnconventionalDevice(EFI_LEGACY_BIOS_PROTOCOL*, UINT32, UINTN, VOID*, VOID*) {
  return EFI_UNSUPPORTED;
}

}  // namespace

EFI_LEGACY_BIOS_PROTOCOL* InstallLegacyBiosStandIn() {
  ZeroMemory(Instance, sizeof Instance);
  LegacyBiosRecord = LEGACY_BIOS_RECORD{0, 0x0118, 0, 0, 0};
  auto* Protocol = reinterpret_cast<EFI_LEGACY_BIOS_PROTOCOL*>(Instance);
  *Protocol = EFI_LEGACY_BIOS_PROTOCOL{Int86,          FarCall86,        CheckPciRom,
                                       InstallPciRom,  LegacyBoot,       UpdateKeyboardLedStatus,
                                       GetBbsInfo,     ShadowAllLegacyOproms, PrepareToBootEfi,
                                       GetLegacyRegion, CopyLegacyRegion, BootUnconventionalDevice};
  auto Table = reinterpret_cast<UINTN>(Compatibility16Table());
  for (UINTN I = 0; I < 8; ++I) Instance[kPrivateTablePointer + I] = static_cast<UINT8>(Table >> (8 * I));
  UINT16 Segment = Compatibility16Table()->Compatibility16CallSegment;
  UINT16 Offset = Compatibility16Table()->Compatibility16CallOffset;
  Instance[kPrivateFarCallSegment] = static_cast<UINT8>(Segment);
  Instance[kPrivateFarCallSegment + 1] = static_cast<UINT8>(Segment >> 8);
  Instance[kPrivateFarCallOffset] = static_cast<UINT8>(Offset);
  Instance[kPrivateFarCallOffset + 1] = static_cast<UINT8>(Offset >> 8);
  return InstallOnNewHandle(EFI_LEGACY_BIOS_PROTOCOL_GUID, Protocol) != nullptr ? Protocol : nullptr;
}

UINT8 LegacyBiosSystemSetting() { return Instance[kPrivateSystemSetting]; }
