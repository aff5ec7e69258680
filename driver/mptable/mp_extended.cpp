// Extended entries: the address spaces of bus 0 (two fixed ranges and the
// root bridge's memory windows), the ISA bus hanging below bus 0 with
// subtractive decoding, and the ISA and VGA I/O ranges added to bus 0.
#include "entry/startup.h"
#include "lib/module_data.h"
#include "lib/unaligned.h"
#include "mptable/mp_writers.h"
#include "uefi/pci.h"

namespace {

// Type Specific Flags of a memory descriptor: cacheable and prefetchable.
constexpr UINT8 ACPI_MEMORY_PREFETCHABLE = 6;
// A root bridge reports a handful of windows; a list whose end tag does not
// come within this many descriptors is read no further.
constexpr UINTN MOST_ROOT_BRIDGE_DESCRIPTORS = 256;

constexpr MP_ADDRESS_SPACE_MAPPING_ENTRY Mapping(UINT8 AddressType, UINT64 Base, UINT64 Length) {
  return {MP_ENTRY_ADDRESS_SPACE_MAPPING, sizeof(MP_ADDRESS_SPACE_MAPPING_ENTRY), 0, AddressType, Base, Length};
}

constexpr MP_COMPAT_BUS_MODIFIER_ENTRY Modifier(UINT32 RangeList) {
  return {MP_ENTRY_COMPAT_BUS_MODIFIER, sizeof(MP_COMPAT_BUS_MODIFIER_ENTRY), 0, 0, RangeList};
}

}  // namespace

// clang-format off
constinit const MP_ADDRESS_SPACE_MAPPING_ENTRY AddressSpaceMappingTemplate[2] = {
    Mapping(MP_ADDRESS_TYPE_IO,     0x00000, 0x10000),
    Mapping(MP_ADDRESS_TYPE_MEMORY, 0xA0000, 0x20000),
};
// clang-format on
static_assert(sizeof(AddressSpaceMappingTemplate) == 40);

// Its bus id is the ISA bus of each build: an id kept from an earlier build
// may name no bus, or a PCI bus, by now.
CSM_MODULE_DATA constinit MP_BUS_HIERARCHY_ENTRY BusHierarchyTemplate = {
    MP_ENTRY_BUS_HIERARCHY, sizeof(MP_BUS_HIERARCHY_ENTRY), MP_PLACEHOLDER, MP_BUS_INFO_SUBTRACTIVE, 0, {0, 0, 0}};

constinit const MP_COMPAT_BUS_MODIFIER_ENTRY CompatBusModifierTemplate[2] = {Modifier(MP_RANGE_LIST_ISA_IO),
                                                                              Modifier(MP_RANGE_LIST_VGA_IO)};
static_assert(sizeof(CompatBusModifierTemplate) == 16);

EFI_STATUS AddAddressSpaceMappingEntries(UINT8** Cursor, UINTN* Budget) {
  EFI_STATUS Status =
      WriteMpEntry(Cursor, nullptr, Budget, AddressSpaceMappingTemplate, sizeof(AddressSpaceMappingTemplate));
  if (EFI_ERROR(Status)) return Status;

  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* RootBridge = nullptr;
  Status = BootServices->LocateProtocol(&EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, nullptr,
                                        reinterpret_cast<VOID**>(&RootBridge));
  if (EFI_ERROR(Status)) return Status;
  VOID* Resources = nullptr;
  Status = RootBridge->Configuration(RootBridge, &Resources);
  if (EFI_ERROR(Status)) return Status;

  const auto* Descriptor = static_cast<const UINT8*>(Resources);
  constexpr UINTN EntrySize = sizeof(MP_ADDRESS_SPACE_MAPPING_ENTRY);
  // Windows that give no entry spend no budget: the read is bounded on its
  // own, so that skipped descriptors never refuse a table that fits.
  for (UINTN Read = 0; *Descriptor != ACPI_END_TAG_DESCRIPTOR; ++Read) {
    // Tested for every descriptor, one that is then skipped too.
    if (!MpEntryFits(*Budget, EntrySize) || Read == MOST_ROOT_BRIDGE_DESCRIPTORS) return EFI_OUT_OF_RESOURCES;
    UINT64 Length = ReadUnaligned64(Descriptor + offsetof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR, AddrLen));
    UINT8 Type = Descriptor[offsetof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR, ResType)];
    if (Length != 0 && Type == ACPI_ADDRESS_SPACE_TYPE_MEM) {
      UINT8 AddressType = Descriptor[offsetof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR, SpecificFlag)] ==
                                  ACPI_MEMORY_PREFETCHABLE
                              ? MP_ADDRESS_TYPE_PREFETCH
                              : MP_ADDRESS_TYPE_MEMORY;
      MP_ADDRESS_SPACE_MAPPING_ENTRY Entry = Mapping(
          AddressType, ReadUnaligned64(Descriptor + offsetof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR, AddrRangeMin)), Length);
      WriteMpEntry(Cursor, nullptr, Budget, &Entry, EntrySize);
    }
    Descriptor += sizeof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR);
  }
  return EFI_SUCCESS;
}

EFI_STATUS AddBusHierarchyEntry(UINT8** Cursor, UINTN* Budget) {
  // Tested before the template is completed, which then stays as it was.
  if (!MpEntryFits(*Budget, sizeof(BusHierarchyTemplate))) return EFI_OUT_OF_RESOURCES;
  BusHierarchyTemplate.BusId = IsaBusId;
  return WriteMpEntry(Cursor, nullptr, Budget, &BusHierarchyTemplate, sizeof(BusHierarchyTemplate));
}

EFI_STATUS AddCompatBusModifierEntries(UINT8** Cursor, UINTN* Budget) {
  return WriteMpEntry(Cursor, nullptr, Budget, CompatBusModifierTemplate, sizeof(CompatBusModifierTemplate));
}
