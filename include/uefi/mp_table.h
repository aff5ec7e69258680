// MultiProcessor Specification 1.4 structures: the floating pointer
// structure (section 4.1), the configuration table header (4.2), the base
// entries (4.3) and the extended entries (5.2 to 5.4).
#pragma once

#include "uefi/base.h"

// Lays out the tables that tell an operating system about processors, buses, APICs and interrupt
// wiring. A reader finds the floating pointer by its signature, follows PhysicalAddressPointer to
// the configuration header, and walks EntryCount base entries behind it, then any extended
// entries. The first byte of each entry is its type. Base entries carry no length, so the type
// must also give the step: 20 bytes for a processor, 8 for the others; extended entries state
// theirs in EntryLength.
inline constexpr UINT32 MP_FLOATING_POINTER_SIGNATURE = 0x5F504D5F;  // "_MP_" read as a little-endian word
inline constexpr UINT32 MP_CONFIG_TABLE_SIGNATURE = 0x504D4350;      // "PCMP" read as a little-endian word
// Holds just the minor digit of the revision: 4 stands for 1.4.
inline constexpr UINT8 MP_SPEC_REVISION_1_4 = 4;

// Entry types of the base table and of the extended table.
inline constexpr UINT8 MP_ENTRY_PROCESSOR = 0;
inline constexpr UINT8 MP_ENTRY_BUS = 1;
inline constexpr UINT8 MP_ENTRY_IO_APIC = 2;
inline constexpr UINT8 MP_ENTRY_IO_INTERRUPT = 3;
inline constexpr UINT8 MP_ENTRY_LOCAL_INTERRUPT = 4;
// Extended types start at 0x80 and belong behind the base table; they are not included in
// EntryCount.
inline constexpr UINT8 MP_ENTRY_ADDRESS_SPACE_MAPPING = 0x80;
inline constexpr UINT8 MP_ENTRY_BUS_HIERARCHY = 0x81;
inline constexpr UINT8 MP_ENTRY_COMPAT_BUS_MODIFIER = 0x82;

// Processor entry CPU flags.
inline constexpr UINT8 MP_CPU_FLAG_ENABLED = 0x01;
// Combined with the enabled bit, so a working boot processor has 0x01 | 0x02 = 0x03.
inline constexpr UINT8 MP_CPU_FLAG_BSP = 0x02;
// I/O APIC entry flags.
inline constexpr UINT8 MP_IO_APIC_FLAG_USABLE = 0x01;
// Interrupt types of I/O and local interrupt entries.
inline constexpr UINT8 MP_INT_TYPE_INT = 0;
inline constexpr UINT8 MP_INT_TYPE_NMI = 1;
inline constexpr UINT8 MP_INT_TYPE_SMI = 2;
// Marks a line driven by an 8259-type controller, which supplies the vector itself instead of the
// APIC entry.
inline constexpr UINT8 MP_INT_TYPE_EXTINT = 3;
// Interrupt entry flags: polarity in bits 1-0, trigger mode in bits 3-2.
inline constexpr UINT16 MP_INT_FLAGS_HIGH_EDGE = 0x0005;
// 0x000F is binary 11 11, level-triggered and active low, the usual PCI setting. 0x0005 is 01 01,
// edge-triggered and active high, as on ISA. A zero field means the setting follows the source
// bus.
inline constexpr UINT16 MP_INT_FLAGS_LOW_LEVEL = 0x000F;
// Address types of the address space mapping entry.
inline constexpr UINT8 MP_ADDRESS_TYPE_IO = 0;
inline constexpr UINT8 MP_ADDRESS_TYPE_MEMORY = 1;
inline constexpr UINT8 MP_ADDRESS_TYPE_PREFETCH = 2;
// Bus hierarchy bus information: subtractive decode.
inline constexpr UINT8 MP_BUS_INFO_SUBTRACTIVE = 0x01;
// Predefined range lists of the compatibility bus address space modifier.
inline constexpr UINT32 MP_RANGE_LIST_ISA_IO = 0;
inline constexpr UINT32 MP_RANGE_LIST_VGA_IO = 1;

#pragma pack(push, 1)
typedef struct {
  UINT32 Signature;  // "_MP_"
  UINT32 PhysicalAddressPointer;
  // The value 1 describes this 16-byte structure.
  UINT8 Length;  // in 16-byte paragraphs
  UINT8 SpecRevision;
  // Chosen so that all bytes of the structure add up to 0 modulo 256; compute it last, with this
  // field zero during the sum.
  UINT8 Checksum;
  // A zero first byte says that a configuration table is present; a nonzero one selects a default
  // configuration instead. Bit 7 of the second byte reports the IMCR.
  UINT8 FeatureBytes[5];
} MP_FLOATING_POINTER;

typedef struct {
  UINT32 Signature;  // "PCMP"
  // Counts the 44-byte header as well as the base entries. Two processors, one bus and one I/O
  // APIC give 44 + 2 * 20 + 8 + 8 = 100, with an EntryCount of 4.
  UINT16 BaseTableLength;
  UINT8 SpecRevision;
  // Covers BaseTableLength bytes, including the extended length and checksum fields of this
  // header, so those must be final before this one is computed.
  UINT8 Checksum;
  // Fixed-width text padded with spaces and without a terminating NUL, as is ProductId; string
  // functions would run past the end.
  CHAR8 OemId[8];
  CHAR8 ProductId[12];
  UINT32 OemTablePointer;
  UINT16 OemTableSize;
  UINT16 EntryCount;
  UINT32 LocalApicAddress;
  UINT16 ExtendedTableLength;
  // Covers the extended entries, which the base checksum leaves out.
  UINT8 ExtendedTableChecksum;
  UINT8 Reserved;
} MP_CONFIG_TABLE_HEADER;

typedef struct {
  UINT8 EntryType;
  UINT8 LocalApicId;
  UINT8 LocalApicVersion;
  UINT8 CpuFlags;
  UINT32 CpuSignature;
  UINT32 FeatureFlags;
  UINT32 Reserved[2];
} MP_PROCESSOR_ENTRY;

typedef struct {
  UINT8 EntryType;
  UINT8 BusId;
  // Six characters padded with spaces, such as "PCI" plus three blanks, with no room reserved for
  // a NUL.
  CHAR8 BusTypeString[6];
} MP_BUS_ENTRY;

typedef struct {
  UINT8 EntryType;
  UINT8 IoApicId;
  UINT8 IoApicVersion;
  UINT8 IoApicFlags;
  UINT32 IoApicAddress;
} MP_IO_APIC_ENTRY;

// Also the layout of the local interrupt entry (type 4), whose last two
// fields name a local APIC and its LINTIN.
typedef struct {
  UINT8 EntryType;
  UINT8 InterruptType;
  UINT16 Flags;
  UINT8 SourceBusId;
  // For a PCI source, bits 1-0 hold the interrupt pin (INTA is 0) and bits 6-2 the device number:
  // device 3, INTB is 3 * 4 + 1 = 0x0D. For ISA it is the plain IRQ number.
  UINT8 SourceBusIrq;
  // 0xFF addresses every APIC of the kind the entry refers to.
  UINT8 DestinationApicId;
  UINT8 DestinationInput;
} MP_IO_INTERRUPT_ENTRY;
// An alias, not a distinct type, so the compiler cannot tell the two apart; EntryType decides
// whether the destination is an I/O or a local APIC.
typedef MP_IO_INTERRUPT_ENTRY MP_LOCAL_INTERRUPT_ENTRY;

typedef struct {
  UINT8 EntryType;
  UINT8 EntryLength;
  UINT8 BusId;
  UINT8 AddressType;
  // Sits at offset 4, which packing makes possible. With natural alignment it would move to 8 and
  // the entry would grow from 20 to 24 bytes. Take care with pointers to this field, since they
  // may be misaligned.
  UINT64 AddressBase;
  UINT64 AddressLength;
} MP_ADDRESS_SPACE_MAPPING_ENTRY;

typedef struct {
  UINT8 EntryType;
  UINT8 EntryLength;
  UINT8 BusId;
  UINT8 BusInformation;
  // Names the BusId of the bus one level up, so the parent needs its own bus entry.
  UINT8 ParentBus;
  UINT8 Reserved[3];
} MP_BUS_HIERARCHY_ENTRY;

typedef struct {
  UINT8 EntryType;
  UINT8 EntryLength;
  UINT8 BusId;
  // Bit 0 picks the direction: 0 adds the predefined ranges to the bus's address space, 1
  // subtracts them.
  UINT8 AddressModifier;
  UINT32 PredefinedRangeList;
} MP_COMPAT_BUS_MODIFIER_ENTRY;
#pragma pack(pop)

// The checks from here on pin the packed layouts, since other software reads these bytes by fixed
// offset; a changed field width fails the build instead of shifting later fields.
static_assert(sizeof(MP_FLOATING_POINTER) == 16);
static_assert(offsetof(MP_FLOATING_POINTER, PhysicalAddressPointer) == 4);
static_assert(offsetof(MP_FLOATING_POINTER, Length) == 8);
static_assert(offsetof(MP_FLOATING_POINTER, SpecRevision) == 9);
static_assert(offsetof(MP_FLOATING_POINTER, Checksum) == 10);
static_assert(offsetof(MP_FLOATING_POINTER, FeatureBytes) == 11);

static_assert(sizeof(MP_CONFIG_TABLE_HEADER) == 44);
static_assert(offsetof(MP_CONFIG_TABLE_HEADER, BaseTableLength) == 4);
static_assert(offsetof(MP_CONFIG_TABLE_HEADER, SpecRevision) == 6);
static_assert(offsetof(MP_CONFIG_TABLE_HEADER, Checksum) == 7);
static_assert(offsetof(MP_CONFIG_TABLE_HEADER, OemId) == 8);
static_assert(offsetof(MP_CONFIG_TABLE_HEADER, ProductId) == 16);
static_assert(offsetof(MP_CONFIG_TABLE_HEADER, OemTablePointer) == 28);
static_assert(offsetof(MP_CONFIG_TABLE_HEADER, OemTableSize) == 32);
static_assert(offsetof(MP_CONFIG_TABLE_HEADER, EntryCount) == 34);
static_assert(offsetof(MP_CONFIG_TABLE_HEADER, LocalApicAddress) == 36);
static_assert(offsetof(MP_CONFIG_TABLE_HEADER, ExtendedTableLength) == 40);
static_assert(offsetof(MP_CONFIG_TABLE_HEADER, ExtendedTableChecksum) == 42);

// The one base entry that is not 8 bytes long, so a walk with a constant step would lose its place
// after it.
static_assert(sizeof(MP_PROCESSOR_ENTRY) == 20);
static_assert(offsetof(MP_PROCESSOR_ENTRY, LocalApicId) == 1);
static_assert(offsetof(MP_PROCESSOR_ENTRY, LocalApicVersion) == 2);
static_assert(offsetof(MP_PROCESSOR_ENTRY, CpuFlags) == 3);
static_assert(offsetof(MP_PROCESSOR_ENTRY, CpuSignature) == 4);
static_assert(offsetof(MP_PROCESSOR_ENTRY, FeatureFlags) == 8);

static_assert(sizeof(MP_BUS_ENTRY) == 8);
static_assert(offsetof(MP_BUS_ENTRY, BusTypeString) == 2);

static_assert(sizeof(MP_IO_APIC_ENTRY) == 8);
static_assert(offsetof(MP_IO_APIC_ENTRY, IoApicVersion) == 2);
static_assert(offsetof(MP_IO_APIC_ENTRY, IoApicFlags) == 3);
static_assert(offsetof(MP_IO_APIC_ENTRY, IoApicAddress) == 4);

static_assert(sizeof(MP_IO_INTERRUPT_ENTRY) == 8);
static_assert(offsetof(MP_IO_INTERRUPT_ENTRY, InterruptType) == 1);
static_assert(offsetof(MP_IO_INTERRUPT_ENTRY, Flags) == 2);
static_assert(offsetof(MP_IO_INTERRUPT_ENTRY, SourceBusId) == 4);
static_assert(offsetof(MP_IO_INTERRUPT_ENTRY, SourceBusIrq) == 5);
static_assert(offsetof(MP_IO_INTERRUPT_ENTRY, DestinationApicId) == 6);
static_assert(offsetof(MP_IO_INTERRUPT_ENTRY, DestinationInput) == 7);

// 4 bytes of small fields plus two 8-byte values; EntryLength must hold this 20 for a reader to
// reach the next extended entry.
static_assert(sizeof(MP_ADDRESS_SPACE_MAPPING_ENTRY) == 20);
static_assert(offsetof(MP_ADDRESS_SPACE_MAPPING_ENTRY, EntryLength) == 1);
static_assert(offsetof(MP_ADDRESS_SPACE_MAPPING_ENTRY, BusId) == 2);
static_assert(offsetof(MP_ADDRESS_SPACE_MAPPING_ENTRY, AddressType) == 3);
static_assert(offsetof(MP_ADDRESS_SPACE_MAPPING_ENTRY, AddressBase) == 4);
static_assert(offsetof(MP_ADDRESS_SPACE_MAPPING_ENTRY, AddressLength) == 12);

static_assert(sizeof(MP_BUS_HIERARCHY_ENTRY) == 8);
static_assert(offsetof(MP_BUS_HIERARCHY_ENTRY, BusInformation) == 3);
static_assert(offsetof(MP_BUS_HIERARCHY_ENTRY, ParentBus) == 4);

static_assert(sizeof(MP_COMPAT_BUS_MODIFIER_ENTRY) == 8);
static_assert(offsetof(MP_COMPAT_BUS_MODIFIER_ENTRY, AddressModifier) == 3);
static_assert(offsetof(MP_COMPAT_BUS_MODIFIER_ENTRY, PredefinedRangeList) == 4);
