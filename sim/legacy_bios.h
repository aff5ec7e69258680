// The firmware's legacy-BIOS driver as the platform driver meets it: an
// EFI_LEGACY_BIOS_PROTOCOL whose private instance carries, at the offsets
// below, the Compatibility16 table address, the 16-bit far-call entry and
// the "System" setting byte; Int86 backed by the video BIOS; FarCall86
// answering Legacy16GetTableAddress from the F-segment allocator;
// CheckPciRom from each function's RomKind; InstallPciRom recorded.
//
// Writes to the vector table: when FarCall86 grants a block through
// Legacy16GetTableAddress, the entries of the vectors named by the
// hook-module files of the firmware volumes become writable, and stay so
// until the next call into this model (real mode running again ends the
// placement). Any other vector-table write is a violation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine.h"
#include "uefi/csm.h"
#include "uefi/legacy_bios.h"

namespace sim {

class BoardField;

struct InstallPciRomCall {
  EFI_HANDLE PciHandle;
  const void* Image;           // *RomImage as it came in
  std::vector<uint8_t> Bytes;  // the image as it was at the call
};

class LegacyBios {
 public:
  // The private layout of the legacy-BIOS driver this model stands for:
  // byte offsets from the protocol interface pointer.
  static constexpr size_t kPrivateTablePointer = 0xAD;
  static constexpr size_t kPrivateFarCallSegment = 0xE5;
  static constexpr size_t kPrivateFarCallOffset = 0xE7;
  static constexpr size_t kPrivateSystemSetting = 0xCFF;
  static constexpr size_t kInstanceSize = 0x1000;

  static constexpr uint16_t kDefaultFarCallSegment = 0xF000;
  static constexpr uint16_t kDefaultFarCallOffset = 0xA000;
  // AX of a refused Legacy16GetTableAddress.
  static constexpr uint16_t kRefused = 0x0009;
  static constexpr const char* kHookVectorGrant = "hook vectors";

  explicit LegacyBios(Machine& Owner);
  LegacyBios(const LegacyBios&) = delete;
  LegacyBios& operator=(const LegacyBios&) = delete;

  EFI_LEGACY_BIOS_PROTOCOL* Protocol() { return &Instance_->Protocol; }
  EFI_HANDLE Handle() const { return Handle_; }

  // The 16-bit BIOS's table, which the private pointer names.
  EFI_COMPATIBILITY16_TABLE& Compatibility16Table() { return *Table_; }
  // The boot table the legacy-BIOS driver hands to PrepareToBoot, whose
  // HddInfo array it hands to GetPlatformHandle.
  EFI_TO_COMPATIBILITY16_BOOT_TABLE& BootTable() { return *BootTable_; }

  // The private fields, as the paired driver keeps them.
  uint8_t* Private(size_t Offset) { return reinterpret_cast<uint8_t*>(Instance_.get()) + Offset; }
  void SetTablePointer(const void* Table);
  void SetFarCallEntry(uint16_t Segment, uint16_t Offset);
  uint16_t FarCallSegment();
  uint16_t FarCallOffset();
  uint8_t SystemSetting() { return *Private(kPrivateSystemSetting); }

  // Legacy16GetTableAddress answers: refuse every request, or hand back a
  // fixed DS:BX without granting anything (a misbehaving 16-bit BIOS), with
  // the AX that goes with it.
  bool RefuseTableAddress = false;
  std::optional<std::pair<uint16_t, uint16_t>> ForcedTableAddress;
  uint16_t ForcedTableStatus = 0;
  // InstallPciRom hands back the shadowed image through RomImage.
  bool ReplaceRomImagePointer = false;

  const std::vector<InstallPciRomCall>& InstallPciRomCalls() const { return InstallCalls_; }
  const std::vector<uint16_t>& GrantedHookVectors() const { return GrantedVectors_; }

 private:
  struct Instance {
    EFI_LEGACY_BIOS_PROTOCOL Protocol;
    uint8_t Private[kInstanceSize - sizeof(EFI_LEGACY_BIOS_PROTOCOL)];
    LegacyBios* Owner;
  };
  static LegacyBios& Of(EFI_LEGACY_BIOS_PROTOCOL* This);
  void EnterRealMode();
  bool GetTableAddress(EFI_IA32_REGISTER_SET& Regs);

  static BOOLEAN EFIAPI Int86(EFI_LEGACY_BIOS_PROTOCOL* This, UINT8 BiosInt, EFI_IA32_REGISTER_SET* Regs);
  static BOOLEAN EFIAPI FarCall86(EFI_LEGACY_BIOS_PROTOCOL* This, UINT16 Segment, UINT16 Offset,
                                  EFI_IA32_REGISTER_SET* Regs, VOID* Stack, UINTN StackSize);
  static EFI_STATUS EFIAPI CheckPciRom(EFI_LEGACY_BIOS_PROTOCOL* This, EFI_HANDLE PciHandle, VOID** RomImage,
                                       UINTN* RomSize, UINTN* Flags);
  static EFI_STATUS EFIAPI InstallPciRom(EFI_LEGACY_BIOS_PROTOCOL* This, EFI_HANDLE PciHandle, VOID** RomImage,
                                         UINTN* Flags, UINT8* DiskStart, UINT8* DiskEnd, VOID** RomShadowAddress,
                                         UINT32* ShadowedRomSize);
  static EFI_STATUS EFIAPI LegacyBoot(EFI_LEGACY_BIOS_PROTOCOL* This, BBS_BBS_DEVICE_PATH*, UINT32, VOID*);
  static EFI_STATUS EFIAPI UpdateKeyboardLedStatus(EFI_LEGACY_BIOS_PROTOCOL* This, UINT8);
  static EFI_STATUS EFIAPI GetBbsInfo(EFI_LEGACY_BIOS_PROTOCOL* This, UINT16*, HDD_INFO**, UINT16*, BBS_TABLE**);
  static EFI_STATUS EFIAPI ShadowAllLegacyOproms(EFI_LEGACY_BIOS_PROTOCOL* This);
  static EFI_STATUS EFIAPI PrepareToBootEfi(EFI_LEGACY_BIOS_PROTOCOL* This, UINT16*, BBS_TABLE**);
  static EFI_STATUS EFIAPI GetLegacyRegion(EFI_LEGACY_BIOS_PROTOCOL* This, UINTN, UINTN, UINTN, VOID**);
  static EFI_STATUS EFIAPI CopyLegacyRegion(EFI_LEGACY_BIOS_PROTOCOL* This, UINTN, VOID*, VOID*);
  static EFI_STATUS EFIAPI BootUnconventionalDevice(EFI_LEGACY_BIOS_PROTOCOL* This, UINT32, UINTN, VOID*, VOID*);
  EFI_STATUS Unsupported(const std::string& Member);

  Machine* Machine_;
  std::unique_ptr<Instance> Instance_;
  std::unique_ptr<EFI_COMPATIBILITY16_TABLE> Table_;
  std::unique_ptr<EFI_TO_COMPATIBILITY16_BOOT_TABLE> BootTable_;
  EFI_HANDLE Handle_ = nullptr;
  std::vector<InstallPciRomCall> InstallCalls_;
  std::vector<uint16_t> GrantedVectors_;
};

// Gives the machine a legacy BIOS (with a video BIOS and an F-segment
// allocator) and publishes its protocol on a new handle; once per machine.
LegacyBios& AttachLegacyBios(Machine& M);

// Board section "legacy_bios":
//   {"far_call": "F000:A000", "setting_byte": "0x00", "sio_flags": "0x3",
//    "f_segment_free": {"base": "0xF8000", "length": "0x6000"},
//    "refuse_table_address": false}
// Without it the board has no legacy BIOS protocol.
void LoadLegacyBiosSection(Machine& M, const BoardField& Section);

}  // namespace sim
