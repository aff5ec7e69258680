// The MP table's entry writers and the module data they share. A base-entry
// writer takes the cursor, the entry count and the budget; an extended-entry
// writer takes the cursor and the budget. Each puts its entries in through
// WriteMpEntry, which tests the budget, copies, advances, counts and spends.
#pragma once

#include "uefi/legacy_irq.h"
#include "uefi/mp_table.h"
#include "ports/ports.h"
#include "uefi/pci.h"

// The one I/O APIC of the board; its id is the port's, never read. A
// constant in the image, the machine's port on the host.
#if defined(CSM_HOST_BUILD)
#define MP_IO_APIC_ID (BoardPort().IoApicId)
#define MP_IO_APIC_ADDRESS (BoardPort().IoApicAddress)
#else
inline constexpr UINT8 MP_IO_APIC_ID = BUILD_PORT.IoApicId;
inline constexpr UINT32 MP_IO_APIC_ADDRESS = BUILD_PORT.IoApicAddress;
#endif
inline constexpr UINT32 MP_LOCAL_APIC_ADDRESS = 0xFEE00000;
// The local APIC id that names every local APIC.
inline constexpr UINT8 MP_ALL_LOCAL_APICS = 0xFF;
// Placeholder of a template byte each build fills in, and the ISA bus id
// while it is not known.
inline constexpr UINT8 MP_PLACEHOLDER = 0xFF;
// MP bus ids are one byte; a PCI bus's id is its bus number.
inline constexpr UINTN MP_BUS_ID_COUNT = 256;

// ---- Builder (mp_builder.cpp).
// The budget rule: Size more bytes may be written. Writers that must test it
// before they read what an entry will hold ask it first.
inline bool MpEntryFits(UINTN Budget, UINTN Size) { return Size <= Budget; }
// Copies Size bytes of Count entries to the cursor when they fit the budget,
// advances the cursor, adds Count to the entry count (null for extended
// entries, which are not counted) and spends Size; EFI_OUT_OF_RESOURCES with
// nothing changed when they do not fit.
EFI_STATUS WriteMpEntry(UINT8** Cursor, UINTN* EntryCount, UINTN* Budget, const VOID* Entry, UINTN Size,
                        UINTN Count = 1);
// The structure's physical address below 1 MiB, or null; it is reached only
// through the HAL's legacy-memory calls.
VOID* FindMpFloatingPointer(void);
EFI_STATUS BuildMpEntries(UINT8** Cursor, UINTN Budget, UINTN* EntryCount, UINTN* BaseLength,
                          UINTN* ExtendedLength);
// The last table assembled (header and entries in one boot-services pool
// block handed to the caller, never freed) and its size; set by each build.
extern VOID* MpConfigTable;
extern UINTN MpConfigTableSize;

// ---- Processors (mp_processors.cpp).
EFI_STATUS AddProcessorEntries(UINT8** Cursor, UINTN* EntryCount, UINTN* Budget);

// ---- Buses (mp_buses.cpp). Rebuilt by every build's bus pass and read by
// the later writers of the same build.
EFI_STATUS AddBusEntries(UINT8** Cursor, UINTN* EntryCount, UINTN* Budget);
// What has each MP bus id: no bus, the PCI bus of that number (one that
// holds a device), or an ISA bus.
enum : UINT8 { MP_BUS_NONE = 0, MP_BUS_PCI = 1, MP_BUS_ISA = 2 };
extern UINT8 MpBusIds[MP_BUS_ID_COUNT];
// MP bus id of the first ISA bus: 0xFF while the bus pass runs or after it
// failed; else one above the highest PCI bus, or the lowest free id.
extern UINT8 IsaBusId;
// Whether a PCI bus has a bus entry, and so interrupt entries may name it.
inline bool PciBusDeclared(UINT8 Bus) { return MpBusIds[Bus] == MP_BUS_PCI; }

// ---- The I/O APIC (mp_io_apic.cpp), ISA interrupts (mp_isa_interrupts.cpp)
// and local interrupts (mp_local_interrupts.cpp). The ISA and local templates
// are completed in place: raised ISA flags stay, the source bus id is each
// build's ISA bus. The I/O APIC template is constant; each build writes a
// copy with the version it reads (on the host the machine's port sets its
// id and address).
EFI_STATUS AddIoApicEntry(UINT8** Cursor, UINTN* EntryCount, UINTN* Budget);
extern CSM_PORT_CONST MP_IO_APIC_ENTRY IoApicEntryTemplate;
EFI_STATUS AddIoInterruptEntries(UINT8** Cursor, UINTN* EntryCount, UINTN* Budget);
extern MP_IO_INTERRUPT_ENTRY IsaInterruptTemplate[16];
EFI_STATUS AddLocalInterruptEntries(UINT8** Cursor, UINTN* EntryCount, UINTN* Budget);
extern MP_LOCAL_INTERRUPT_ENTRY LocalInterruptTemplate[2];

// ---- PCI interrupts and the bridge walk (mp_pci_interrupts.cpp).
// The second half of AddIoInterruptEntries; InterruptStart is where that
// writer's first entry went, RootBridge the one it located.
EFI_STATUS AddPciInterruptEntries(UINT8** Cursor, UINTN* EntryCount, UINTN* Budget, const UINT8* InterruptStart,
                                  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* RootBridge);
// One walk started from a routing row: the writer's cursor, entry count and
// budget, where its first interrupt entry went (for the duplicate check), the
// root bridge it reads through, the status of the first read that failed
// and the buses it has entered, one bit per bus number. Kept out of each
// level's frame, so that deep walks stay small.
struct BRIDGE_WALK {
  UINT8** Cursor;
  UINTN* EntryCount;
  UINTN* Budget;
  const UINT8* InterruptStart;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* RootBridge;
  EFI_STATUS ReadStatus;
  UINT8 EnteredBuses[MP_BUS_ID_COUNT / 8];
};
// ParentLinks: the link values of INTA to INTD of the device above Device
// (or of the routing row that names it), INTA in the low byte.
EFI_STATUS AddBridgeInterruptEntries(BRIDGE_WALK* Walk, UINT32 ParentLinks, UINT8 Bus, UINT8 Device, UINTN Depth);
EFI_STATUS CheckDuplicateInterruptEntry(const UINT8* InterruptStart, const UINT8* Cursor, UINT8 BusId, UINT8 Pin,
                                        UINT8 Device, UINT8 Intin);
// The I/O APIC input of a routing link value (0x60-0x63 and 0x68-0x6B).
UINT8 LinkToIntin(UINT8 Link);
// Levels of bridges the walk descends below the device of a routing row.
inline constexpr UINTN MP_MAX_BRIDGE_DEPTH = 32;

// ---- Extended entries (mp_extended.cpp).
EFI_STATUS AddAddressSpaceMappingEntries(UINT8** Cursor, UINTN* Budget);
EFI_STATUS AddBusHierarchyEntry(UINT8** Cursor, UINTN* Budget);
EFI_STATUS AddCompatBusModifierEntries(UINT8** Cursor, UINTN* Budget);
// The two fixed mapping and modifier templates are read only; the bus id of
// the hierarchy template names the ISA bus of each build.
extern const MP_ADDRESS_SPACE_MAPPING_ENTRY AddressSpaceMappingTemplate[2];
extern MP_BUS_HIERARCHY_ENTRY BusHierarchyTemplate;
extern const MP_COMPAT_BUS_MODIFIER_ENTRY CompatBusModifierTemplate[2];
