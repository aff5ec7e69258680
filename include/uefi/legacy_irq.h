// PCI IRQ routing structures handed out by the legacy BIOS platform protocol
// (CSM specification 0.98, GetRoutingTable; the $PIR layout is that of the
// PCI IRQ Routing Table Specification 1.0).
#pragma once

#include "uefi/base.h"

#pragma pack(push, 1)
typedef struct {
  UINT32 Signature;  // "$PIR"
  UINT8 MinorVersion;
  UINT8 MajorVersion;
  UINT16 TableSize;
  UINT8 Bus;
  UINT8 DevFun;
  UINT16 PciOnlyIrq;
  UINT16 CompatibleVid;
  UINT16 CompatibleDid;
  UINT32 Miniport;
  UINT8 Reserved[11];
  UINT8 Checksum;
} EFI_LEGACY_PIRQ_TABLE_HEADER;

typedef struct {
  UINT8 Pirq;
  UINT16 IrqMask;
} EFI_LEGACY_PIRQ_ENTRY;

typedef struct {
  UINT8 Bus;
  UINT8 Device;
  EFI_LEGACY_PIRQ_ENTRY PirqEntry[4];
  UINT8 Slot;
  UINT8 Reserved;
} EFI_LEGACY_IRQ_ROUTING_ENTRY;

typedef struct {
  UINT8 Irq;
  UINT8 Used;
} EFI_LEGACY_IRQ_PRIORITY_TABLE_ENTRY;
#pragma pack(pop)

inline constexpr UINT32 EFI_LEGACY_PIRQ_TABLE_SIGNATURE = 0x52495024;  // "$PIR" read as a little-endian word

static_assert(sizeof(EFI_LEGACY_PIRQ_TABLE_HEADER) == 32);
static_assert(offsetof(EFI_LEGACY_PIRQ_TABLE_HEADER, TableSize) == 6);
static_assert(offsetof(EFI_LEGACY_PIRQ_TABLE_HEADER, Bus) == 8);
static_assert(offsetof(EFI_LEGACY_PIRQ_TABLE_HEADER, DevFun) == 9);
static_assert(offsetof(EFI_LEGACY_PIRQ_TABLE_HEADER, CompatibleVid) == 12);
static_assert(offsetof(EFI_LEGACY_PIRQ_TABLE_HEADER, Miniport) == 16);
static_assert(offsetof(EFI_LEGACY_PIRQ_TABLE_HEADER, Checksum) == 31);
static_assert(sizeof(EFI_LEGACY_PIRQ_ENTRY) == 3);
static_assert(sizeof(EFI_LEGACY_IRQ_ROUTING_ENTRY) == 16);
static_assert(offsetof(EFI_LEGACY_IRQ_ROUTING_ENTRY, PirqEntry) == 2);
static_assert(offsetof(EFI_LEGACY_IRQ_ROUTING_ENTRY, Slot) == 14);
static_assert(sizeof(EFI_LEGACY_IRQ_PRIORITY_TABLE_ENTRY) == 2);
