/*
 * Answers the legacy BIOS protocol with static functions that find their model object through the
 * interface pointer. Each protocol call first ends a vector grant still open, then consults the
 * injected failures, and traces its outcome. Video interrupts, the table-address far call and the
 * two PCI ROM calls have behaviour of their own; the other members share one path that reports
 * EFI_UNSUPPORTED. The far-call entry is held twice, in the private bytes and in the 16-bit table,
 * and the two are set together.
 */
#include "sim/legacy_bios.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sim/board.h"
#include "sim/f_segment.h"
#include "sim/firmware_volume.h"
#include "sim/video_bios.h"

namespace sim {

namespace {

constexpr uint8_t kVideoInterrupt = 0x10;
constexpr uint16_t kUnsupportedFunction = 0x0003;
constexpr uint16_t kVectorCount = 256;
constexpr uint16_t kRomSignature = 0xAA55;
constexpr size_t kRomBlock = 512;
constexpr uint32_t kShadowArea = 0xC8000;

std::string RegisterText(const EFI_IA32_REGISTER_SET& Regs) {
  return "AX=" + Hex(Regs.X.AX, 4) + " BX=" + Hex(Regs.X.BX, 4) + " CX=" + Hex(Regs.X.CX, 4) +
         " DX=" + Hex(Regs.X.DX, 4);
}

// Puts the word together from bytes, low byte first, so the pointer needs no alignment; private
// offsets such as 0xE5 are odd. The bytes 55 AA read as 0xAA55.
uint16_t Read16(const uint8_t* P) { return static_cast<uint16_t>(P[0] | (P[1] << 8)); }
void Write16(uint8_t* P, uint16_t V) {
  P[0] = static_cast<uint8_t>(V);
  P[1] = static_cast<uint8_t>(V >> 8);
}

}  // namespace

// Zeroing has to come before the assignments, since it covers the whole instance including the
// owner pointer. The protocol is published last, when its functions, private bytes and tables are
// filled in.
LegacyBios::LegacyBios(Machine& Owner)
    : Machine_(&Owner),
      Instance_(std::make_unique<Instance>()),
      Table_(std::make_unique<EFI_COMPATIBILITY16_TABLE>()),
      BootTable_(std::make_unique<EFI_TO_COMPATIBILITY16_BOOT_TABLE>()) {
  std::memset(Instance_.get(), 0, sizeof(Instance));
  std::memset(Table_.get(), 0, sizeof(EFI_COMPATIBILITY16_TABLE));
  std::memset(BootTable_.get(), 0, sizeof(EFI_TO_COMPATIBILITY16_BOOT_TABLE));
  Instance_->Owner = this;
  EFI_LEGACY_BIOS_PROTOCOL& P = Instance_->Protocol;
  P.Int86 = Int86;
  P.FarCall86 = FarCall86;
  P.CheckPciRom = CheckPciRom;
  P.InstallPciRom = InstallPciRom;
  P.LegacyBoot = LegacyBoot;
  P.UpdateKeyboardLedStatus = UpdateKeyboardLedStatus;
  P.GetBbsInfo = GetBbsInfo;
  P.ShadowAllLegacyOproms = ShadowAllLegacyOproms;
  P.PrepareToBootEfi = PrepareToBootEfi;
  P.GetLegacyRegion = GetLegacyRegion;
  P.CopyLegacyRegion = CopyLegacyRegion;
  P.BootUnconventionalDevice = BootUnconventionalDevice;

  Table_->Signature = EFI_COMPATIBILITY16_TABLE_SIGNATURE;
  Table_->TableLength = sizeof(EFI_COMPATIBILITY16_TABLE);
  Table_->EfiMajorRevision = 0;
  Table_->EfiMinorRevision = 98;
  SetTablePointer(Table_.get());
  SetFarCallEntry(kDefaultFarCallSegment, kDefaultFarCallOffset);
  BootTable_->MajorVersion = 0;
  BootTable_->MinorVersion = 98;
  BootTable_->SioData.Flags = LEGACY_DEVICE_FLAG_A20_KYBD | LEGACY_DEVICE_FLAG_A20_PORT90;
  Handle_ = Owner.AddProtocol(nullptr, EFI_LEGACY_BIOS_PROTOCOL_GUID, &Instance_->Protocol);
}

// The cast holds because Protocol is the first member of Instance, so the interface pointer is
// also the address of the instance. Moving that member would break every entry point.
LegacyBios& LegacyBios::Of(EFI_LEGACY_BIOS_PROTOCOL* This) { return *reinterpret_cast<Instance*>(This)->Owner; }

// Stores the address as eight bytes, lowest first, because the field starts at an odd offset. For
// 0x12345678, the byte at 0xAD is 0x78 and the one at 0xAE is 0x56.
void LegacyBios::SetTablePointer(const void* Table) {
  auto Address = reinterpret_cast<uintptr_t>(Table);
  for (size_t I = 0; I < 8; ++I) *Private(kPrivateTablePointer + I) = static_cast<uint8_t>(Address >> (8 * I));
}

// Change the entry through here, so that the private copy, which FarCall86 compares against, and
// the table's copy stay equal.
void LegacyBios::SetFarCallEntry(uint16_t Segment, uint16_t Offset) {
  Write16(Private(kPrivateFarCallSegment), Segment);
  Write16(Private(kPrivateFarCallOffset), Offset);
  Table_->Compatibility16CallSegment = Segment;
  Table_->Compatibility16CallOffset = Offset;
}

uint16_t LegacyBios::FarCallSegment() { return Read16(Private(kPrivateFarCallSegment)); }
uint16_t LegacyBios::FarCallOffset() { return Read16(Private(kPrivateFarCallOffset)); }

// Every call into the legacy BIOS ends a placement that was under way.
void LegacyBios::EnterRealMode() {
  // An empty list means there is no grant to withdraw. Otherwise the shared grant name withdraws
  // the vectors together, and the list is emptied to match.
  if (GrantedVectors_.empty()) return;
  Machine_->RevokeLegacyWrites(kHookVectorGrant);
  GrantedVectors_.clear();
}

// The result is the carry flag, which stays clear even for a refusal: the caller has to look at
// AX, where 0 means that DS:BX holds the block. A forced answer returns before the allocator and
// the vector grants are reached.
bool LegacyBios::GetTableAddress(EFI_IA32_REGISTER_SET& Regs) {
  if (ForcedTableAddress) {
    Regs.X.AX = ForcedTableStatus;
    Regs.X.DS = ForcedTableAddress->first;
    Regs.X.BX = ForcedTableAddress->second;
    return false;
  }
  std::optional<uint32_t> Address;
  // BX is a mask of acceptable regions. A request without the F0000 bit leaves Address empty and
  // is refused just like a full segment.
  if (!RefuseTableAddress && (Regs.X.BX & LEGACY16_REGION_F0000) != 0) {
    // DX names the alignment by its lowest set bit.
    uint32_t Alignment = Regs.X.DX == 0 ? 1 : (Regs.X.DX & (~Regs.X.DX + 1u));
    // DX = 0x0030 gives an alignment of 0x10, and DX = 0 gives 1.
    Address = FSegmentOf(*Machine_).Allocate(Regs.X.CX, Alignment, "Legacy16GetTableAddress");
  }
  if (!Address) {
    Regs.X.AX = kRefused;
    return false;
  }
  // Splits the linear address into the segment's paragraph and an offset: 0xF8010 becomes DS =
  // 0xF000, BX = 0x8010.
  Regs.X.AX = 0;
  Regs.X.DS = static_cast<uint16_t>(FSegmentAllocator::kSegmentBase >> 4);
  Regs.X.BX = static_cast<uint16_t>(*Address - FSegmentAllocator::kSegmentBase);
  if (FirmwareVolumes* Volumes = Machine_->Find<FirmwareVolumes>()) {
    for (uint16_t Vector : Volumes->HookModuleVectors()) {
      // The real-mode table has 256 entries of four bytes, so larger numbers have no entry to
      // open. Vector 0x10 opens 0x40 to 0x43.
      if (Vector >= kVectorCount) continue;
      Machine_->GrantLegacyWrite(Vector * 4u, 4, kHookVectorGrant);
      GrantedVectors_.push_back(Vector);
    }
  }
  return false;
}

// Returns the carry flag, so TRUE means failure. Only interrupt 0x10 with a register set is
// modelled; other calls are violations.
BOOLEAN EFIAPI LegacyBios::Int86(EFI_LEGACY_BIOS_PROTOCOL* This, UINT8 BiosInt, EFI_IA32_REGISTER_SET* Regs) {
  LegacyBios& Self = Of(This);
  Machine& M = *Self.Machine_;
  // Comes before the failure check, so a call that is made to fail still ends the placement.
  Self.EnterRealMode();
  std::string Detail = "INT " + Hex(BiosInt, 2) + (Regs != nullptr ? " " + RegisterText(*Regs) : "");
  if (auto Failure = M.InjectedFailure("LegacyBios.Int86")) {
    M.ScribbleOver(Regs);
    M.Trace("LegacyBios.Int86", Detail + " -> carry", *Failure);
    return TRUE;
  }
  if (Regs == nullptr || BiosInt != kVideoInterrupt) {
    M.Trace("LegacyBios.Int86", Detail, EFI_UNSUPPORTED);
    M.Violation("Int86 for " + Detail + ", which the simulated legacy BIOS does not model");
    return TRUE;
  }
  // The registers are updated in place. Detail was built beforehand, so the trace line shows them
  // both before and after the call.
  bool Carry = VideoBiosOf(M).Call(*Regs);
  M.Trace("LegacyBios.Int86", Detail + " -> " + RegisterText(*Regs) + (Carry ? " carry" : ""),
          Carry ? EFI_DEVICE_ERROR : EFI_SUCCESS);
  return Carry ? TRUE : FALSE;
}

BOOLEAN EFIAPI LegacyBios::FarCall86(EFI_LEGACY_BIOS_PROTOCOL* This, UINT16 Segment, UINT16 Offset,
                                     EFI_IA32_REGISTER_SET* Regs, VOID* Stack, UINTN StackSize) {
  LegacyBios& Self = Of(This);
  Machine& M = *Self.Machine_;
  Self.EnterRealMode();
  std::string Detail = Hex(Segment, 4) + ":" + Hex(Offset, 4) + (Regs != nullptr ? " " + RegisterText(*Regs) : "") +
                       " stack " + std::to_string(StackSize);
  if (auto Failure = M.InjectedFailure("LegacyBios.FarCall86")) {
    M.ScribbleOver(Regs);
    M.Trace("LegacyBios.FarCall86", Detail + " -> carry", *Failure);
    return TRUE;
  }
  // The target must match the current private entry, and the stack pointer and size must agree:
  // either a pointer with a nonzero size, or null with 0.
  if (Regs == nullptr || Segment != Self.FarCallSegment() || Offset != Self.FarCallOffset() ||
      (Stack == nullptr) != (StackSize == 0)) {
    M.Trace("LegacyBios.FarCall86", Detail, EFI_INVALID_PARAMETER);
    M.Violation("FarCall86 to " + Detail + ", which is not the 16-bit BIOS's far-call entry");
    return TRUE;
  }
  // The call itself worked, so carry stays clear and only AX tells the caller that the function is
  // unknown.
  if (Regs->X.AX != Legacy16GetTableAddress) {
    Regs->X.AX = kUnsupportedFunction;
    M.Trace("LegacyBios.FarCall86", Detail + " -> unsupported function", EFI_UNSUPPORTED);
    return FALSE;
  }
  bool Carry = Self.GetTableAddress(*Regs);
  M.Trace("LegacyBios.FarCall86",
          Detail + " -> AX=" + Hex(Regs->X.AX, 4) + " DS:BX=" + Hex(Regs->X.DS, 4) + ":" + Hex(Regs->X.BX, 4),
          Regs->X.AX == 0 ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES);
  return Carry ? TRUE : FALSE;
}

// Reports what kind of ROM the function has, never an image: the pointer comes back null and the
// size 0 even for a legacy ROM. Each output may be null.
EFI_STATUS EFIAPI LegacyBios::CheckPciRom(EFI_LEGACY_BIOS_PROTOCOL* This, EFI_HANDLE PciHandle, VOID** RomImage,
                                          UINTN* RomSize, UINTN* Flags) {
  LegacyBios& Self = Of(This);
  Machine& M = *Self.Machine_;
  Self.EnterRealMode();
  PciFunction* F = M.PciByHandle(PciHandle);
  char Where[16] = "not a device";
  if (F != nullptr) std::snprintf(Where, sizeof Where, "%02x:%02x.%x", F->Bus, F->Device, F->Function);
  if (auto Failure = M.InjectedFailure("LegacyBios.CheckPciRom")) {
    M.ScribbleOver(RomImage, RomSize, Flags);
    M.Trace("LegacyBios.CheckPciRom", Where, *Failure);
    return *Failure;
  }
  if (F == nullptr) {
    M.Trace("LegacyBios.CheckPciRom", Where, EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  UINTN Value = F->Rom == RomKind::Legacy      ? LEGACY_ROM_FLAG_PRESENT | LEGACY_ROM_FLAG_VALID_LEGACY
                : F->Rom == RomKind::NonLegacy ? LEGACY_ROM_FLAG_PRESENT
                                               : 0;
  if (Flags != nullptr) *Flags = Value;
  if (RomImage != nullptr) *RomImage = nullptr;
  if (RomSize != nullptr) *RomSize = 0;
  // Like the firmware's: only a legacy ROM is a success; the flags say why not.
  EFI_STATUS Status = F->Rom == RomKind::Legacy ? EFI_SUCCESS : EFI_UNSUPPORTED;
  M.Trace("LegacyBios.CheckPciRom", std::string(Where) + " flags " + std::to_string(Value), Status);
  return Status;
}

// Runs no ROM code. It records the device handle, the incoming image pointer and a copy of the
// bytes for later inspection.
EFI_STATUS EFIAPI LegacyBios::InstallPciRom(EFI_LEGACY_BIOS_PROTOCOL* This, EFI_HANDLE PciHandle, VOID** RomImage,
                                            UINTN* Flags, UINT8*, UINT8*, VOID**, UINT32*) {
  LegacyBios& Self = Of(This);
  Machine& M = *Self.Machine_;
  Self.EnterRealMode();
  if (auto Failure = M.InjectedFailure("LegacyBios.InstallPciRom")) {
    M.ScribbleOver(RomImage, Flags);
    M.Trace("LegacyBios.InstallPciRom", "", *Failure);
    return *Failure;
  }
  if (RomImage == nullptr || *RomImage == nullptr) {
    M.Trace("LegacyBios.InstallPciRom", "no image", EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  // Takes the incoming pointer now, because the caller's variable may be overwritten further down.
  InstallPciRomCall Call{PciHandle, *RomImage, {}};
  // The image's size: the pool block it lives in, or else its ROM header.
  const auto* Bytes = static_cast<const uint8_t*>(*RomImage);
  size_t Size = 0;
  // A live pool block counts with its full allocated size, whatever the ROM header says.
  if (const PoolBlock* Block = M.Block(*RomImage); Block != nullptr && !Block->Freed) {
    Size = Block->Size;
  } else if (Read16(Bytes) == kRomSignature) {
    // Byte 2 of the header counts 512-byte blocks, so 0x80 means 65536 bytes. With neither a block
    // nor the signature the size stays 0 and the copy is empty.
    Size = Bytes[2] * kRomBlock;
  }
  Call.Bytes.assign(Bytes, Bytes + Size);
  Self.InstallCalls_.push_back(std::move(Call));
  if (Flags != nullptr) *Flags = 0;
  if (Self.ReplaceRomImagePointer) *RomImage = M.Legacy() + kShadowArea;
  M.Trace("LegacyBios.InstallPciRom", std::string(PciHandle == nullptr ? "no device" : "device") + " image " +
                                          Hex(Size) + " bytes", EFI_SUCCESS);
  return EFI_SUCCESS;
}

// Common path of the members without a model. It still ends the placement and counts the call
// under the member's name, so an injected failure can replace the usual EFI_UNSUPPORTED.
EFI_STATUS LegacyBios::Unsupported(const std::string& Member) {
  EnterRealMode();
  std::string Service = "LegacyBios." + Member;
  EFI_STATUS Status = Machine_->InjectedFailure(Service).value_or(EFI_UNSUPPORTED);
  Machine_->Trace(Service, "", Status);
  return Status;
}

EFI_STATUS EFIAPI LegacyBios::LegacyBoot(EFI_LEGACY_BIOS_PROTOCOL* This, BBS_BBS_DEVICE_PATH*, UINT32, VOID*) {
  return Of(This).Unsupported("LegacyBoot");
}
EFI_STATUS EFIAPI LegacyBios::UpdateKeyboardLedStatus(EFI_LEGACY_BIOS_PROTOCOL* This, UINT8) {
  return Of(This).Unsupported("UpdateKeyboardLedStatus");
}
EFI_STATUS EFIAPI LegacyBios::GetBbsInfo(EFI_LEGACY_BIOS_PROTOCOL* This, UINT16*, HDD_INFO**, UINT16*, BBS_TABLE**) {
  return Of(This).Unsupported("GetBbsInfo");
}
EFI_STATUS EFIAPI LegacyBios::ShadowAllLegacyOproms(EFI_LEGACY_BIOS_PROTOCOL* This) {
  return Of(This).Unsupported("ShadowAllLegacyOproms");
}
EFI_STATUS EFIAPI LegacyBios::PrepareToBootEfi(EFI_LEGACY_BIOS_PROTOCOL* This, UINT16*, BBS_TABLE**) {
  return Of(This).Unsupported("PrepareToBootEfi");
}
EFI_STATUS EFIAPI LegacyBios::GetLegacyRegion(EFI_LEGACY_BIOS_PROTOCOL* This, UINTN, UINTN, UINTN, VOID**) {
  return Of(This).Unsupported("GetLegacyRegion");
}
EFI_STATUS EFIAPI LegacyBios::CopyLegacyRegion(EFI_LEGACY_BIOS_PROTOCOL* This, UINTN, VOID*, VOID*) {
  return Of(This).Unsupported("CopyLegacyRegion");
}
EFI_STATUS EFIAPI LegacyBios::BootUnconventionalDevice(EFI_LEGACY_BIOS_PROTOCOL* This, UINT32, UINTN, VOID*, VOID*) {
  return Of(This).Unsupported("BootUnconventionalDevice");
}

// A second call returns the existing model, so its settings and recorded calls survive. The video
// BIOS and the F-segment allocator are set up first, since the calls above use them.
LegacyBios& AttachLegacyBios(Machine& M) {
  if (LegacyBios* Existing = M.Find<LegacyBios>()) return *Existing;
  VideoBiosOf(M);
  FSegmentOf(M);
  return M.Attach<LegacyBios>(M);
}

void LoadLegacyBiosSection(Machine& M, const BoardField& Section) {
  Section.Only({"far_call", "setting_byte", "sio_flags", "f_segment_free", "refuse_table_address", "comment"});
  LegacyBios& Bios = AttachLegacyBios(M);
  if (auto FarCall = Section.Optional("far_call")) {
    unsigned Segment = 0, Offset = 0;
    char Tail = 0;
    std::string Text = FarCall->String();
    // The extra %c catches trailing text: "F000:A000" converts two items and passes, while
    // "F000:A000x" converts three and is rejected.
    if (std::sscanf(Text.c_str(), "%4x:%4x%c", &Segment, &Offset, &Tail) != 2) {
      FarCall->Fail("a real-mode address \"SSSS:OOOO\" in hex");
    }
    Bios.SetFarCallEntry(static_cast<uint16_t>(Segment), static_cast<uint16_t>(Offset));
  }
  *Bios.Private(LegacyBios::kPrivateSystemSetting) = static_cast<uint8_t>(Section.UintOr("setting_byte", 0, 0xFF));
  if (Section.Has("sio_flags")) Bios.BootTable().SioData.Flags = static_cast<uint32_t>(Section["sio_flags"].Uint(0xFFFFFFFF));
  if (auto Free = Section.Optional("f_segment_free")) {
    Free->Only({"base", "length"});
    uint64_t Base = (*Free)["base"].Uint(0xFFFFF);
    uint64_t Length = (*Free)["length"].Uint(0x10000);
    // Base + Length is the exclusive end, so a window may reach exactly to kSegmentEnd. Base
    // 0xF8000 with length 0x6000 ends at 0xFE000. The limits on both reads keep the 64-bit sum
    // from wrapping.
    if (Base < FSegmentAllocator::kSegmentBase || Base + Length > FSegmentAllocator::kSegmentEnd) {
      Free->Fail("a window inside the F-segment (0xF0000 to 0xFFFFF)");
    }
    FSegmentOf(M).SetFree(static_cast<uint32_t>(Base), static_cast<uint32_t>(Length));
  }
  if (Section.Has("refuse_table_address")) Bios.RefuseTableAddress = Section["refuse_table_address"].Bool();
}

}  // namespace sim
