// Data structures of the Compatibility Support Module specification 0.98:
// the BBS table, HDD_INFO, the EFI-to-Compatibility16 boot table, the
// Compatibility16 table and the BBS device path. All packed, as published.
#pragma once

#include "uefi/base.h"
#include "uefi/system_table.h"

#pragma pack(push, 1)

// CSM 0.98, EFI_COMPATIBILITY16_TABLE. The signature's bytes in memory are
// 'I', 'F', 'E', '$' (the published 32-bit signature built from those four).
inline constexpr UINT32 EFI_COMPATIBILITY16_TABLE_SIGNATURE = 0x24454649;
// With packing on, each field starts where the previous one ends. OemRevision ends at byte 34 and
// E820Pointer begins there; natural alignment would push it to 36 and shift the fields after it.
// Addresses are UINT32 although pointers in this build take 8 bytes, so their targets must lie
// below 4 GiB.
struct EFI_COMPATIBILITY16_TABLE {
  UINT32 Signature;
  UINT8 TableChecksum;
  UINT8 TableLength;
  UINT8 EfiMajorRevision;
  UINT8 EfiMinorRevision;
  UINT8 TableMajorRevision;
  UINT8 TableMinorRevision;
  UINT16 Reserved;
  // Real-mode entry point, segment times 16 plus offset: 0xF000 and 0x1234 give 0xF1234. The
  // segment is stored first, the reverse of an x86 far pointer in memory, so the pair can't be
  // loaded as one 32-bit far pointer without swapping the halves.
  UINT16 Compatibility16CallSegment;
  UINT16 Compatibility16CallOffset;
  UINT16 PnPInstallationCheckSegment;
  UINT16 PnPInstallationCheckOffset;
  UINT32 EfiSystemTable;
  UINT32 OemIdStringPointer;
  UINT32 AcpiRsdPtrPointer;
  UINT16 OemRevision;
  UINT32 E820Pointer;
  UINT32 E820Length;
  UINT32 IrqRoutingTablePointer;
  UINT32 IrqRoutingTableLength;
  UINT32 MpTablePtr;
  UINT32 MpTableLength;
  UINT16 OemIntSegment;
  UINT16 OemIntOffset;
  UINT16 Oem32Segment;
  UINT16 Oem32Offset;
  UINT16 Oem16Segment;
  UINT16 Oem16Offset;
  UINT16 TpmSegment;
  UINT16 TpmOffset;
  UINT32 IbvPointer;
  UINT32 PciExpressBase;
  UINT8 LastPciBus;
  UINT32 UmaAddress;
  UINT32 UmaSize;
  UINT32 HiPermanentMemoryAddress;
  UINT32 HiPermanentMemorySize;
};
// These stop the build if a field is resized, inserted or loses its packing, since 16-bit code
// reads the table by fixed offsets.
static_assert(offsetof(EFI_COMPATIBILITY16_TABLE, Compatibility16CallSegment) == 12);
static_assert(offsetof(EFI_COMPATIBILITY16_TABLE, Compatibility16CallOffset) == 14);
static_assert(offsetof(EFI_COMPATIBILITY16_TABLE, OemIntSegment) == 58);
static_assert(offsetof(EFI_COMPATIBILITY16_TABLE, OemIntOffset) == 60);
static_assert(offsetof(EFI_COMPATIBILITY16_TABLE, LastPciBus) == 82);
static_assert(sizeof(EFI_COMPATIBILITY16_TABLE) == 99);

// CSM 0.98, Compatibility16 functions, called through the far-call
// entry with the function number in AX.
inline constexpr UINT16 Legacy16GetTableAddress = 0x0006;
// Legacy16GetTableAddress BX: where the block may lie.
inline constexpr UINT16 LEGACY16_REGION_F0000 = 0x0001;
// A separate bit from the F0000 one, so 0x0003 names both regions.
inline constexpr UINT16 LEGACY16_REGION_E0000 = 0x0002;

// CSM 0.98, HDD_INFO: one per IDE channel.
inline constexpr UINT16 HDD_PRIMARY = 0x01;
inline constexpr UINT16 HDD_SECONDARY = 0x02;
inline constexpr UINTN ATAPI_IDENTIFY_BYTES = 512;
// Status is two bytes and Bus follows at 2 rather than 4, so the 32-bit fields are misaligned.
// Access them through the struct, or copy them out, instead of keeping a plain UINT32 pointer to
// them.
struct HDD_INFO {
  UINT16 Status;
  UINT32 Bus;
  UINT32 Device;
  UINT32 Function;
  UINT16 CommandBaseAddress;
  UINT16 ControlBaseAddress;
  UINT16 BusMasterAddress;
  UINT8 HddIrq;
  // One 512-byte block for each of the channel's two drives, at bytes 21 and 533. Both offsets are
  // odd, so 16-bit identify words need an unaligned read or a copy.
  UINT8 IdentifyDrive[2][ATAPI_IDENTIFY_BYTES];
};
static_assert(offsetof(HDD_INFO, Bus) == 2);
static_assert(offsetof(HDD_INFO, Device) == 6);
static_assert(offsetof(HDD_INFO, Function) == 10);
static_assert(offsetof(HDD_INFO, CommandBaseAddress) == 14);
static_assert(offsetof(HDD_INFO, ControlBaseAddress) == 16);
static_assert(offsetof(HDD_INFO, BusMasterAddress) == 18);
static_assert(offsetof(HDD_INFO, HddIrq) == 20);
static_assert(offsetof(HDD_INFO, IdentifyDrive) == 21);
static_assert(sizeof(HDD_INFO) == 1045);

// CSM 0.98: the boot table carries this many HDD_INFO records,
// two per controller (primary and secondary channel).
inline constexpr UINTN MAX_IDE_CONTROLLER = 8;

// CSM 0.98, BBS_TABLE and its special priorities and device types.
inline constexpr UINTN MAX_BBS_ENTRIES = 0x100;
// The four special priorities fill the top of the 16-bit range, so real boot positions must stay
// below 0xFFFC. An ascending sort puts them after the bootable entries.
inline constexpr UINT16 BBS_DO_NOT_BOOT_FROM = 0xFFFC;
inline constexpr UINT16 BBS_LOWEST_PRIORITY = 0xFFFD;
inline constexpr UINT16 BBS_UNPRIORITIZED_ENTRY = 0xFFFE;
inline constexpr UINT16 BBS_IGNORE_ENTRY = 0xFFFF;
// Device types are plain codes to compare for equality, not bits to test: BBS_CDROM, 3, is not
// floppy plus hard disk.
inline constexpr UINT16 BBS_FLOPPY = 0x01;
inline constexpr UINT16 BBS_HARDDISK = 0x02;
inline constexpr UINT16 BBS_CDROM = 0x03;
inline constexpr UINT16 BBS_PCMCIA = 0x04;
inline constexpr UINT16 BBS_USB = 0x05;
inline constexpr UINT16 BBS_EMBED_NETWORK = 0x06;
inline constexpr UINT16 BBS_BEV_DEVICE = 0x80;
inline constexpr UINT16 BBS_UNKNOWN = 0xFF;
// Entries lie back to back at a stride of 69 bytes, so entry 2 starts at 138 and a full table of
// MAX_BBS_ENTRIES takes 17664 bytes.
struct BBS_TABLE {
  UINT16 BootPriority;
  UINT32 Bus;
  UINT32 Device;
  UINT32 Function;
  UINT8 Class;
  UINT8 SubClass;
  // Far pointers here are offset first, then segment, the opposite of the pairs in
  // EFI_COMPATIBILITY16_TABLE.
  UINT16 MfgStringOffset;
  UINT16 MfgStringSegment;
  UINT16 DeviceType;
  UINT16 StatusFlags;
  UINT16 BootHandlerOffset;
  UINT16 BootHandlerSegment;
  UINT16 DescStringOffset;
  UINT16 DescStringSegment;
  UINT32 InitPerReserved;
  UINT32 AdditionalIrq13Handler;
  UINT32 AdditionalIrq18Handler;
  UINT32 AdditionalIrq19Handler;
  UINT32 AdditionalIrq40Handler;
  UINT8 AssignedDriveNumber;
  UINT32 AdditionalIrq41Handler;
  UINT32 AdditionalIrq46Handler;
  UINT32 IBV1;
  UINT32 IBV2;
};
static_assert(offsetof(BBS_TABLE, BootPriority) == 0);
static_assert(offsetof(BBS_TABLE, Class) == 14);
static_assert(offsetof(BBS_TABLE, SubClass) == 15);
static_assert(offsetof(BBS_TABLE, DeviceType) == 20);
static_assert(sizeof(BBS_TABLE) == 69);

// CSM 0.98, DEVICE_PRODUCER_DATA_HEADER (the SIO data) and the
// LEGACY_DEVICE_FLAGS word at its end.
struct DEVICE_PRODUCER_SERIAL {
  UINT16 Address;
  UINT8 Irq;
  UINT8 Mode;
};
struct DEVICE_PRODUCER_PARALLEL {
  UINT16 Address;
  UINT8 Irq;
  UINT8 Dma;
  UINT8 Mode;
};
struct DEVICE_PRODUCER_FLOPPY {
  UINT16 Address;
  UINT8 Irq;
  UINT8 Dma;
  UINT8 NumberOfFloppy;
};
// Masks for single bits that may both be set, so test them with & rather than ==.
inline constexpr UINT32 LEGACY_DEVICE_FLAG_A20_KYBD = 0x00000001;
inline constexpr UINT32 LEGACY_DEVICE_FLAG_A20_PORT90 = 0x00000002;
struct DEVICE_PRODUCER_DATA_HEADER {
  DEVICE_PRODUCER_SERIAL Serial[4];
  DEVICE_PRODUCER_PARALLEL Parallel[3];
  DEVICE_PRODUCER_FLOPPY Floppy;
  UINT8 MousePresent;
  UINT32 Flags;  // LEGACY_DEVICE_FLAGS
};
// Four serial records of 4 bytes, three parallel of 5, one floppy of 5 and the mouse byte make 16
// + 15 + 5 + 1 = 37.
static_assert(offsetof(DEVICE_PRODUCER_DATA_HEADER, Flags) == 37);
static_assert(sizeof(DEVICE_PRODUCER_DATA_HEADER) == 41);

// CSM 0.98, EFI_TO_COMPATIBILITY16_BOOT_TABLE.
struct EFI_TO_COMPATIBILITY16_BOOT_TABLE {
  UINT16 MajorVersion;
  UINT16 MinorVersion;
  UINT32 AcpiTable;
  UINT32 SmbiosTable;
  UINT32 SmbiosTableLength;
  DEVICE_PRODUCER_DATA_HEADER SioData;
  UINT16 DevicePathType;
  UINT16 PciIrqMask;
  UINT32 NumberE820Entries;
  // Fixed array, present in full however many channels exist. Record i starts at 65 + i * 1045, so
  // the fields after it begin at 8425.
  HDD_INFO HddInfo[MAX_IDE_CONTROLLER];
  UINT32 NumberBbsEntries;
  // A 32-bit address, so the BBS_TABLE array must be placed below 4 GiB.
  UINT32 BbsTable;
  UINT32 SmmTable;
  UINT32 OsMemoryAbove1Mb;
  UINT32 UnconventionalDeviceTable;
};
static_assert(offsetof(EFI_TO_COMPATIBILITY16_BOOT_TABLE, SioData) == 16);
static_assert(offsetof(EFI_TO_COMPATIBILITY16_BOOT_TABLE, SioData) + offsetof(DEVICE_PRODUCER_DATA_HEADER, Flags) ==
              53);
static_assert(offsetof(EFI_TO_COMPATIBILITY16_BOOT_TABLE, HddInfo) == 65);
// The 65 bytes ahead of HddInfo, its eight records and five trailing UINT32 fields: 8445 in all.
static_assert(sizeof(EFI_TO_COMPATIBILITY16_BOOT_TABLE) == 65 + 8 * 1045 + 20);

// CSM 0.98, BBS_BBS_DEVICE_PATH (media device path type 5, BBS
// sub-type 1).
struct BBS_BBS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 DeviceType;
  UINT16 StatusFlag;
  // Start of a variable-length string whose terminator is already counted in sizeof. A node
  // holding "CD" takes 9 + 2 = 11 bytes, so step to the next node by the length in Header, not by
  // sizeof.
  CHAR8 String[1];
};
static_assert(offsetof(BBS_BBS_DEVICE_PATH, DeviceType) == 4);
static_assert(sizeof(BBS_BBS_DEVICE_PATH) == 9);

#pragma pack(pop)
