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

inline constexpr UINTN PCI_IO_BARS = 5;

struct PCI_CLASS {
  UINT8 BaseClass;
  UINT8 SubClass;
};

// One candidate with what the later steps of the same member call need from
// its configuration header and its PCI I/O interface, so that neither is
// fetched twice.
struct PCI_CANDIDATE {
  PCI_DEVICE_ENTRY Entry;
  EFI_PCI_IO_PROTOCOL* PciIo;
  UINT8 ClassRank;  // position of its class in the mode's search order
  UINT8 ProgIf;
  UINT8 InterruptLine;
  UINT16 IoBars[PCI_IO_BARS];  // low 16 bits of BAR0 to BAR4
};

struct PCI_CANDIDATES {
  PCI_CANDIDATE Entries[PCI_DEVICE_CANDIDATES];
  UINT16 Count;
};

// Collects, class by class in the order of Classes and by handle order within
// a class, every PCI device that passes the ROM rule, at most
// PCI_DEVICE_CANDIDATES of them. With RomOptional a device is taken unless it
// has a ROM that is not a legacy ROM; without it only devices with a legacy
// ROM are taken. One pass over the handles serves all the classes: the
// legacy BIOS is located once, and each device's interface and header are
// fetched once.
EFI_STATUS FindPciDevicesByClass(const PCI_CLASS* Classes, UINTN ClassCount, UINT8 RomOptional,
                                 PCI_CANDIDATES& List);
