// Candidate PCI devices by class, as GetPlatformHandle collects them.
#pragma once

#include "uefi/pci.h"

// One candidate device, with the ids read from its configuration header.
struct PCI_DEVICE_ENTRY {
  EFI_HANDLE Handle;
  UINT16 VendorId;
  UINT16 DeviceId;
  UINT16 SubsystemVendorId;
  UINT16 SubsystemId;
};
static_assert(sizeof(PCI_DEVICE_ENTRY) == 16);
static_assert(offsetof(PCI_DEVICE_ENTRY, VendorId) == 8);
static_assert(offsetof(PCI_DEVICE_ENTRY, SubsystemId) == 14);

// Room of the candidate list that each GetPlatformHandle mode fills.
inline constexpr UINT16 PCI_DEVICE_CANDIDATES = 64;

// The first 64 bytes of a configuration header.
inline constexpr UINTN PCI_HEADER_BYTES = 64;
inline constexpr UINTN PCI_HEADER_DWORDS = PCI_HEADER_BYTES / 4;
inline constexpr UINTN PCI_VENDOR_ID_OFFSET = 0x00;
inline constexpr UINTN PCI_DEVICE_ID_OFFSET = 0x02;
inline constexpr UINTN PCI_PROG_IF_OFFSET = 0x09;
inline constexpr UINTN PCI_SUBCLASS_OFFSET = 0x0A;
inline constexpr UINTN PCI_BASE_CLASS_OFFSET = 0x0B;
inline constexpr UINTN PCI_BAR0_OFFSET = 0x10;
inline constexpr UINTN PCI_SUBSYSTEM_VENDOR_ID_OFFSET = 0x2C;
inline constexpr UINTN PCI_SUBSYSTEM_ID_OFFSET = 0x2E;
inline constexpr UINTN PCI_INTERRUPT_LINE_OFFSET = 0x3C;

// Reads the first 64 configuration bytes of the device on Handle.
EFI_STATUS ReadPciHeader(EFI_HANDLE Handle, EFI_PCI_IO_PROTOCOL** PciIo, UINT8 (&Header)[PCI_HEADER_BYTES]);

// Appends every PCI device of class BaseClass/SubClass that passes the ROM
// rule behind the *DeviceCount records already at Entries, never more than
// Room records. With RomOptional a device is taken unless it has a ROM that
// is not a legacy ROM; without it only devices with a legacy ROM are taken.
EFI_STATUS FindPciDevicesByClass(UINT8 BaseClass, UINT8 SubClass, PCI_DEVICE_ENTRY* Entries, UINT16* DeviceCount,
                                 UINT8 RomOptional, UINT16 Room);
