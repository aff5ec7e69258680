// The legacy region as a legacy-BIOS driver keeps it on q35: the MCH's PAM
// registers switch the F-segment from flash to RAM and back, and blocks of
// it are handed out the way Legacy16GetTableAddress grants them.
#include "firmware_check.h"
#include "uefi/csm.h"

namespace {

// PAM0 (MCH 00:00.0, 0x90) bits 5:4 decide the F-segment: 00 reads flash,
// 01 reads RAM (writes go to flash), 11 reads and writes RAM.
constexpr UINT8 kPam0 = 0x90;
constexpr UINT8 kPamFSegmentMask = 0x30;
constexpr UINT8 kPamReadRam = 0x10;
constexpr UINT8 kPamReadWriteRam = 0x30;

// Layout: the Compatibility16 table at the segment's start, the MP floating
// pointer behind it, grants from 0xF1000 up to the far-call entry at F000:A000.
constexpr UINT32 kCompatibility16Table = F_SEGMENT;
constexpr UINT32 kFloatingPointer = F_SEGMENT + 0x80;
constexpr UINT32 kGrantStart = F_SEGMENT + 0x1000;
constexpr UINT32 kFarCallEntry = F_SEGMENT + 0xA000;
constexpr UINT8 kFarReturn = 0xCB;

// The EBDA: the last KiB below 640 KiB, its page taken from the memory map.
constexpr UINT32 kEbdaPage = 0x9F000;
constexpr UINT32 kEbda = 0x9FC00;
constexpr UINT32 kBdaEbdaSegment = 0x40E;
constexpr UINT32 kBdaBaseMemoryKib = 0x413;

UINT32 NextGrant = kGrantStart;

volatile UINT8* At(UINT32 Address) { return reinterpret_cast<volatile UINT8*>(static_cast<UINTN>(Address)); }
void Put16(UINT32 Address, UINT16 Value) {
  At(Address)[0] = static_cast<UINT8>(Value);
  At(Address)[1] = static_cast<UINT8>(Value >> 8);
}

void SetPam(UINT8 Mode) {
  UINT8 Value = PciRead8(0, 0, 0, kPam0);
  PciWrite8(0, 0, 0, kPam0, static_cast<UINT8>((Value & ~kPamFSegmentMask) | Mode));
}

void PlaceEbda() {
  EFI_PHYSICAL_ADDRESS Page = kEbdaPage;
  EFI_STATUS Status = Boot->AllocatePages(AllocateAddress, EfiReservedMemoryType, 1, &Page);
  Report("ebda-page", Status);
  if (EFI_ERROR(Status)) return;
  ZeroMemory(reinterpret_cast<VOID*>(static_cast<UINTN>(kEbda)), 0x400);
  *At(kEbda) = 1;  // its size in KiB
  Put16(kBdaEbdaSegment, static_cast<UINT16>(kEbda >> 4));
  Put16(kBdaBaseMemoryKib, static_cast<UINT16>(kEbda >> 10));
}

}  // namespace

bool UnlockLegacyRegion() {
  Report("pam0-before", PciRead8(0, 0, 0, kPam0));
  SetPam(kPamReadWriteRam);
  // The segment holds only if it is RAM now.
  *At(F_SEGMENT) = 0xA5;
  if (*At(F_SEGMENT) != 0xA5) return false;
  ZeroMemory(reinterpret_cast<VOID*>(static_cast<UINTN>(F_SEGMENT)), F_SEGMENT_END - F_SEGMENT);

  EFI_COMPATIBILITY16_TABLE* Table = Compatibility16Table();
  Table->Signature = EFI_COMPATIBILITY16_TABLE_SIGNATURE;
  Table->TableLength = sizeof(EFI_COMPATIBILITY16_TABLE);
  Table->EfiMajorRevision = 0;
  Table->EfiMinorRevision = 98;
  Table->Compatibility16CallSegment = static_cast<UINT16>(F_SEGMENT >> 4);
  Table->Compatibility16CallOffset = static_cast<UINT16>(kFarCallEntry - F_SEGMENT);
  Table->TableChecksum = static_cast<UINT8>(0x100 - ByteSum(Table, sizeof *Table));
  *At(kFarCallEntry) = kFarReturn;

  // "_MP_", no table yet, length 1, revision 1.4, default configuration 0.
  const UINT8 Pointer[16] = {'_', 'M', 'P', '_', 0, 0, 0, 0, 1, 4, 0, 0, 0, 0, 0, 0};
  CopyBytes(reinterpret_cast<VOID*>(static_cast<UINTN>(kFloatingPointer)), Pointer, sizeof Pointer);
  *At(kFloatingPointer + 10) = static_cast<UINT8>(0x100 - ByteSum(Pointer, sizeof Pointer));
  PlaceEbda();
  return true;
}

void LockLegacyRegion() {
  SetPam(kPamReadRam);
  Report("pam0-after", PciRead8(0, 0, 0, kPam0));
}

UINT32 AllocateLegacyRegion(UINT32 Size, UINT32 Alignment) {
  if (Alignment < 16) Alignment = 16;
  UINT32 Address = (NextGrant + Alignment - 1) & ~(Alignment - 1);
  if (Size == 0 || Address > kFarCallEntry || Size > kFarCallEntry - Address) return 0;
  NextGrant = Address + Size;
  return Address;
}

EFI_COMPATIBILITY16_TABLE* Compatibility16Table() {
  return reinterpret_cast<EFI_COMPATIBILITY16_TABLE*>(static_cast<UINTN>(kCompatibility16Table));
}

UINT32 FloatingPointerAddress() { return kFloatingPointer; }
