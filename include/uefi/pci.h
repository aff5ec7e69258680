// PCI protocols of UEFI 2.x: EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL (section 14.2),
// EFI_PCI_IO_PROTOCOL (section 14.4), and the ACPI QWORD address space
// descriptor that the root bridge's Configuration returns (ACPI 6.4.3.5.1).
#pragma once

#include "uefi/base.h"

// EFI_GUID holds the first three groups as integers and the last eight bytes as an array. In
// memory on a little-endian machine this GUID therefore starts BB 7E 70 2F, while 9A 38 and what
// follows stay in written order.
inline constexpr EFI_GUID EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID = {
    0x2F707EBB, 0x4A1A, 0x11D4, {0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID = {
    0x4CF5B200, 0x68B8, 0x4CA5, {0x9E, 0xEC, 0xB2, 0x3E, 0x3F, 0x50, 0x02, 0x9A}};

// The values run from 0 without gaps and carry two facts: the low two bits are the element size as
// a shift, the bits above them the mode. EfiPciWidthFifoUint32 is 6, so 6 & 3 = 2 gives 4-byte
// elements and 6 >> 2 = 1 gives the FIFO mode. A new enumerator in the middle would change what
// the firmware does.
typedef enum {
  EfiPciWidthUint8,
  EfiPciWidthUint16,
  EfiPciWidthUint32,
  EfiPciWidthUint64,
  EfiPciWidthFifoUint8,
  EfiPciWidthFifoUint16,
  EfiPciWidthFifoUint32,
  EfiPciWidthFifoUint64,
  EfiPciWidthFillUint8,
  EfiPciWidthFillUint16,
  EfiPciWidthFillUint32,
  EfiPciWidthFillUint64,
  EfiPciWidthMaximum
} EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH;

// Numbered like the root bridge widths but a separate type, so C++ rejects a width of one protocol
// passed to the other without a cast.
typedef enum {
  EfiPciIoWidthUint8,
  EfiPciIoWidthUint16,
  EfiPciIoWidthUint32,
  EfiPciIoWidthUint64,
  EfiPciIoWidthFifoUint8,
  EfiPciIoWidthFifoUint16,
  EfiPciIoWidthFifoUint32,
  EfiPciIoWidthFifoUint64,
  EfiPciIoWidthFillUint8,
  EfiPciIoWidthFillUint16,
  EfiPciIoWidthFillUint32,
  EfiPciIoWidthFillUint64,
  EfiPciIoWidthMaximum
} EFI_PCI_IO_PROTOCOL_WIDTH;

// Get and Supported answer through the Result argument. Set replaces the attributes as a whole,
// while Enable and Disable change just the bits given.
typedef enum {
  EfiPciIoAttributeOperationGet,
  EfiPciIoAttributeOperationSet,
  EfiPciIoAttributeOperationEnable,
  EfiPciIoAttributeOperationDisable,
  EfiPciIoAttributeOperationSupported,
  EfiPciIoAttributeOperationMaximum
} EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION;

// Single bits, so both channels can be asked for in one call: 0x20 | 0x40 = 0x60.
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_IDE_PRIMARY_IO = 0x0020;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_IDE_SECONDARY_IO = 0x0040;

// Root bridge configuration addresses: bus 31-24, device 23-16,
// function 15-8, register 7-0.
constexpr UINT64 EFI_PCI_ADDRESS(UINT64 Bus, UINT64 Device, UINT64 Function, UINT64 Register) {
  // Nothing is masked, so each argument must fit its eight bits: a Register of 0x100 would read as
  // function 1. Device 0x1F, register 0x44 on bus 0 gives 0x001F0044. The UINT64 parameters keep a
  // bus of 0x80 or more from being shifted into the sign bit of an int.
  return (Bus << 24) | (Device << 16) | (Function << 8) | Register;
}

struct EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL;
// Count is in elements of Width, not bytes: EfiPciWidthUint32 with a Count of 4 moves 16 bytes,
// and Buffer must hold them. For the Pci pair, Address is built with EFI_PCI_ADDRESS.
typedef EFI_STATUS(EFIAPI* EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_IO_MEM)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This,
                                                                  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                                                                  UINT64 Address, UINTN Count, VOID* Buffer);
typedef struct {
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_IO_MEM Read;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_IO_MEM Write;
} EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS;
// Resources receives the start of a packed descriptor list that has no count; a reader walks it
// until Desc is ACPI_END_TAG_DESCRIPTOR.
typedef EFI_STATUS(EFIAPI* EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_CONFIGURATION)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This,
                                                                         VOID** Resources);
// Holds the place of one pointer. A member of this type needs its real signature before it can be
// called.
typedef VOID(EFIAPI* EFI_PCI_UNUSED_MEMBER)(VOID);

struct EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL {
  EFI_HANDLE ParentHandle;
  EFI_PCI_UNUSED_MEMBER PollMem;
  EFI_PCI_UNUSED_MEMBER PollIo;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS Pci;
  EFI_PCI_UNUSED_MEMBER CopyMem;
  EFI_PCI_UNUSED_MEMBER Map;
  EFI_PCI_UNUSED_MEMBER Unmap;
  EFI_PCI_UNUSED_MEMBER AllocateBuffer;
  EFI_PCI_UNUSED_MEMBER FreeBuffer;
  EFI_PCI_UNUSED_MEMBER Flush;
  EFI_PCI_UNUSED_MEMBER GetAttributes;
  EFI_PCI_UNUSED_MEMBER SetAttributes;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_CONFIGURATION Configuration;
  UINT32 SegmentNumber;
};
// 8 for the handle, 2 * 8 for the polls and 2 * 16 for the Mem and Io pairs make 56.
static_assert(offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, Pci) == 56);
static_assert(offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, Configuration) == 136);
// Configuration ends at 144; the 4-byte SegmentNumber and 4 bytes of tail padding make 152.
static_assert(sizeof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL) == 152);

struct EFI_PCI_IO_PROTOCOL;
// Offset is a plain register offset, with no bus or device in it, because each protocol instance
// stands for one PCI function.
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_CONFIG)(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                       UINT32 Offset, UINTN Count, VOID* Buffer);
typedef struct {
  EFI_PCI_IO_PROTOCOL_CONFIG Read;
  EFI_PCI_IO_PROTOCOL_CONFIG Write;
} EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS;
// Keeps the 16 bytes of a Read and Write pair, so that Pci stays at offset 48.
typedef struct {
  EFI_PCI_UNUSED_MEMBER Read;
  EFI_PCI_UNUSED_MEMBER Write;
} EFI_PCI_IO_PROTOCOL_UNUSED_ACCESS;
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_GET_LOCATION)(EFI_PCI_IO_PROTOCOL* This, UINTN* SegmentNumber,
                                                             UINTN* BusNumber, UINTN* DeviceNumber,
                                                             UINTN* FunctionNumber);
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_ATTRIBUTES)(EFI_PCI_IO_PROTOCOL* This,
                                                           EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                                           UINT64 Attributes, UINT64* Result);

struct EFI_PCI_IO_PROTOCOL {
  EFI_PCI_UNUSED_MEMBER PollMem;
  EFI_PCI_UNUSED_MEMBER PollIo;
  EFI_PCI_IO_PROTOCOL_UNUSED_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_UNUSED_ACCESS Io;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  EFI_PCI_UNUSED_MEMBER CopyMem;
  EFI_PCI_UNUSED_MEMBER Map;
  EFI_PCI_UNUSED_MEMBER Unmap;
  EFI_PCI_UNUSED_MEMBER AllocateBuffer;
  EFI_PCI_UNUSED_MEMBER FreeBuffer;
  EFI_PCI_UNUSED_MEMBER Flush;
  EFI_PCI_IO_PROTOCOL_GET_LOCATION GetLocation;
  EFI_PCI_IO_PROTOCOL_ATTRIBUTES Attributes;
  EFI_PCI_UNUSED_MEMBER GetBarAttributes;
  EFI_PCI_UNUSED_MEMBER SetBarAttributes;
  UINT64 RomSize;
  VOID* RomImage;
};
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 48);
// Pci ends at 64, and the six pointers from CopyMem to Flush bring GetLocation to 112.
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 112);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Attributes) == 120);
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 160);

// ACPI 6.4.3.5.1 QWORD Address Space Descriptor and 6.4.2.9 End Tag.
inline constexpr UINT8 ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR = 0x8A;
// A small item: the low three bits of the tag, 1 here, are the number of bytes after it, which is
// the Checksum. The QWORD descriptor has bit 7 set instead and carries a 16-bit Len.
inline constexpr UINT8 ACPI_END_TAG_DESCRIPTOR = 0x79;
inline constexpr UINT8 ACPI_ADDRESS_SPACE_TYPE_MEM = 0;
inline constexpr UINT8 ACPI_ADDRESS_SPACE_TYPE_IO = 1;
inline constexpr UINT8 ACPI_ADDRESS_SPACE_TYPE_BUS = 2;

#pragma pack(push, 1)
// Len counts the bytes after itself, so a full descriptor has 46 - 3 = 43 and the next one starts
// at Len + 3. Without the packing, Len would move to offset 2 and the 64-bit fields to multiples
// of 8.
typedef struct {
  UINT8 Desc;
  UINT16 Len;
  UINT8 ResType;
  UINT8 GenFlag;
  UINT8 SpecificFlag;
  UINT64 AddrSpaceGranularity;
  UINT64 AddrRangeMin;
  UINT64 AddrRangeMax;
  UINT64 AddrTranslationOffset;
  UINT64 AddrLen;
} EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR;
typedef struct {
  UINT8 Desc;
  UINT8 Checksum;
} EFI_ACPI_END_TAG_DESCRIPTOR;
#pragma pack(pop)
// 1 + 2 + 3 * 1 + 5 * 8 = 46, with no padding.
static_assert(sizeof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR) == 46);
static_assert(offsetof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR, ResType) == 3);
static_assert(offsetof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR, SpecificFlag) == 5);
static_assert(offsetof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR, AddrRangeMin) == 14);
static_assert(offsetof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR, AddrLen) == 38);
