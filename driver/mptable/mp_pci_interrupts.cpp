// PCI interrupt entries: one per connected pin of every routing row whose bus
// has an MP bus id, then the devices behind PCI-to-PCI bridges below those
// rows, wired by the standard rotation of pins across a bridge.
#include "entry/startup.h"
#include "lib/helpers.h"
#include "lib/module_data.h"
#include "mptable/mp_writers.h"
#include "routing/pci_bridge.h"
#include "routing/routing_data.h"
#include "uefi/pci.h"

namespace {

constexpr UINT32 PCI_VENDOR_DEVICE_REGISTER = 0x00;
constexpr UINT32 PCI_CLASS_REGISTER = 0x0A;  // subclass, then base class
constexpr UINT16 PCI_CLASS_PCI_TO_PCI_BRIDGE = 0x0604;
constexpr UINT32 PCI_ABSENT = 0xFFFFFFFF;
constexpr UINT8 PCI_MAX_DEVICE = 32;
constexpr UINT8 PCI_MAX_FUNCTION = 8;
constexpr UINT8 PINS_PER_DEVICE = 4;
constexpr UINT8 ROUTING_DEVICE_SHIFT = 3;  // a routing row's Device is device x 8

// Link values: PIRQ A-D are 0x60-0x63, E-H are 0x68-0x6B; inputs 16 to 23.
constexpr UINT8 LINK_BASE = 0x50;
constexpr UINT8 LINK_UPPER_GROUP = 0x68;
constexpr UINT8 LINK_UPPER_GAP = 4;

// A read that fails would drop its device and everything behind it from a
// table reported as complete: the walk keeps its status, which fails the
// build, and from then on every read answers all ones (absent) unread.
UINT32 ReadConfig(BRIDGE_WALK* Walk, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT8 Bus, UINT8 Device,
                  UINT8 Function, UINT32 Register) {
  UINT32 Value = PCI_ABSENT;
  if (!EFI_ERROR(Walk->ReadStatus)) {
    Walk->ReadStatus = Walk->RootBridge->Pci.Read(Walk->RootBridge, Width,
                                                  EFI_PCI_ADDRESS(Bus, Device, Function, Register), 1, &Value);
  }
  if (EFI_ERROR(Walk->ReadStatus)) return PCI_ABSENT;
  return Width == EfiPciWidthUint8 ? (Value & 0xFF) : Width == EfiPciWidthUint16 ? (Value & 0xFFFF) : Value;
}

bool DevicePresent(BRIDGE_WALK* Walk, UINT8 Bus, UINT8 Device) {
  return ReadConfig(Walk, EfiPciWidthUint32, Bus, Device, 0, PCI_VENDOR_DEVICE_REGISTER) != PCI_ABSENT;
}

// A row still holding its placeholder describes no device, whatever bus has
// the placeholder's number.
bool HasRoutingRow(UINT8 Bus, UINT8 Device) {
  for (const EFI_LEGACY_IRQ_ROUTING_ENTRY& Row : IrqRoutingTable) {
    if (!RowAwaitsBus(Row) && Row.Bus == Bus && (Row.Device >> ROUTING_DEVICE_SHIFT) == Device) return true;
  }
  return false;
}

bool AnyLinkConnected(const EFI_LEGACY_IRQ_ROUTING_ENTRY& Row) {
  for (const EFI_LEGACY_PIRQ_ENTRY& Pin : Row.PirqEntry) {
    if (Pin.Pirq != 0) return true;
  }
  return false;
}

// Enters Bus for the walk; false when the walk has been there already.
bool EnterBus(BRIDGE_WALK* Walk, UINT8 Bus) {
  UINT8 Bit = static_cast<UINT8>(1u << (Bus % 8));
  if ((Walk->EnteredBuses[Bus / 8] & Bit) != 0) return false;
  Walk->EnteredBuses[Bus / 8] |= Bit;
  return true;
}

// ---- The duplicate filter. The duplicate rule asks whether an entry is
// among the 8-byte entries written since InterruptStart; scanning them for
// every walk entry makes the build quadratic. One bit per (bus id, device
// and pin) says whether an entry the rule can match has that source; only
// when it is set are the entries scanned for the input too. Every entry
// from InterruptStart on is marked as it is written (the ISA entries when
// the PCI entries start), and all bits are cleared when they are done.
constexpr UINT8 SOURCE_IRQ_MASK = 0x7F;  // device in bits 6-2, pin in 1-0

struct INTERRUPT_SOURCES {
  const UINT8* Start;  // InterruptStart of the build it holds, null between builds
  UINT8 Seen[256 * (SOURCE_IRQ_MASK + 1) / 8];
};
CSM_MODULE_DATA constinit INTERRUPT_SOURCES InterruptSources = {};

bool CanMatch(const MP_IO_INTERRUPT_ENTRY& Entry) {
  return Entry.EntryType == MP_ENTRY_IO_INTERRUPT && Entry.InterruptType == MP_INT_TYPE_INT &&
         (Entry.Flags & MP_INT_FLAGS_LOW_LEVEL) == MP_INT_FLAGS_LOW_LEVEL && Entry.DestinationApicId == MP_IO_APIC_ID;
}

UINTN SourceOf(UINT8 BusId, UINT8 SourceIrq) { return static_cast<UINTN>(BusId) << 7 | (SourceIrq & SOURCE_IRQ_MASK); }

void MarkSource(const MP_IO_INTERRUPT_ENTRY& Entry) {
  UINTN Source = SourceOf(Entry.SourceBusId, Entry.SourceBusIrq);
  InterruptSources.Seen[Source / 8] = static_cast<UINT8>(InterruptSources.Seen[Source / 8] | 1u << (Source % 8));
}

EFI_STATUS WritePciEntry(UINT8** Cursor, UINTN* EntryCount, UINTN* Budget, UINT8 BusId, UINT8 Device, UINT8 Pin,
                         UINT8 Intin) {
  const MP_IO_INTERRUPT_ENTRY Entry = {MP_ENTRY_IO_INTERRUPT,
                                       MP_INT_TYPE_INT,
                                       MP_INT_FLAGS_LOW_LEVEL,
                                       BusId,
                                       static_cast<UINT8>(Device * PINS_PER_DEVICE + Pin),
                                       MP_IO_APIC_ID,
                                       Intin};
  EFI_STATUS Status = WriteMpEntry(Cursor, EntryCount, Budget, &Entry, sizeof(Entry));
  if (!EFI_ERROR(Status)) MarkSource(Entry);
  return Status;
}

// The bridge rotation: pin Pin of device Device on a bridge's secondary bus
// is wired to the line of pin (Device + Pin) modulo 4 of the bridge's device.
UINT8 SwizzledPin(UINT8 Device, UINT8 Pin) { return static_cast<UINT8>((Device + Pin) % PINS_PER_DEVICE); }

// The walk carries a device's four link values in one word, INTA in the low
// byte: a level's frame then holds no routing row.
UINT8 LinkOfPin(UINT32 Links, UINT8 Pin) { return static_cast<UINT8>(Links >> (8 * Pin)); }

}  // namespace

UINT8 LinkToIntin(UINT8 Link) {
  UINT8 Value = Link >= LINK_UPPER_GROUP ? static_cast<UINT8>(Link - LINK_UPPER_GAP) : Link;
  return static_cast<UINT8>(Value - LINK_BASE);
}

// Only entries from InterruptStart on can match: everything before them is
// processor, bus and I/O APIC entries, of other types. Each 8-byte entry is
// compared at its own start. When the filter holds these entries and has not
// seen the source, none can match; otherwise they are scanned.
EFI_STATUS CheckDuplicateInterruptEntry(const UINT8* InterruptStart, const UINT8* Cursor, UINT8 BusId, UINT8 Pin,
                                        UINT8 Device, UINT8 Intin) {
  auto SourceIrq = static_cast<UINT8>((Device * PINS_PER_DEVICE + Pin) & SOURCE_IRQ_MASK);
  const INTERRUPT_SOURCES& Sources = InterruptSources;
  UINTN Source = SourceOf(BusId, SourceIrq);
  if (Sources.Start == InterruptStart && (Sources.Seen[Source / 8] >> (Source % 8) & 1) == 0) {
    return EFI_SUCCESS;
  }
  constexpr UINTN EntrySize = sizeof(MP_IO_INTERRUPT_ENTRY);
  for (const UINT8* At = InterruptStart; At + EntrySize <= Cursor; At += EntrySize) {
    const auto& Entry = *reinterpret_cast<const MP_IO_INTERRUPT_ENTRY*>(At);
    if (CanMatch(Entry) && SourceOf(Entry.SourceBusId, Entry.SourceBusIrq) == Source &&
        Entry.DestinationInput == Intin) {
      return EFI_INVALID_PARAMETER;
    }
  }
  return EFI_SUCCESS;
}

// Returns EFI_SUCCESS; EFI_OUT_OF_RESOURCES when an entry it has to write no
// longer fits the budget, or the status of a configuration read that
// failed (then nothing more is walked, at any level).
EFI_STATUS AddBridgeInterruptEntries(BRIDGE_WALK* Walk, UINT32 ParentLinks, UINT8 Bus, UINT8 Device, UINTN Depth) {
  for (UINT8 Function = 0; Function < PCI_MAX_FUNCTION; ++Function) {
    if (ReadConfig(Walk, EfiPciWidthUint16, Bus, Device, Function, PCI_CLASS_REGISTER) != PCI_CLASS_PCI_TO_PCI_BRIDGE) {
      continue;
    }
    auto Secondary =
        static_cast<UINT8>(ReadConfig(Walk, EfiPciWidthUint8, Bus, Device, Function, PCI_SECONDARY_BUS_REGISTER));
    // A bus that two bridges claim would be walked once per path to it, and
    // the paths double at every level: each bus is entered once per walk.
    if (!EnterBus(Walk, Secondary)) continue;
    for (UINT8 Child = 0; Child < PCI_MAX_DEVICE; ++Child) {
      if (!DevicePresent(Walk, Secondary, Child)) continue;
      // The routing table covers this bus itself.
      if (HasRoutingRow(Secondary, Child)) return EFI_SUCCESS;

      // The links of the child's pins, which the devices below it inherit.
      UINT32 Links = 0;
      for (UINT8 Pin = 0; Pin < PINS_PER_DEVICE; ++Pin) {
        UINT8 Link = LinkOfPin(ParentLinks, SwizzledPin(Child, Pin));
        Links |= static_cast<UINT32>(Link) << (8 * Pin);
        if (Link == 0 || !PciBusDeclared(Secondary)) continue;
        UINT8 Intin = LinkToIntin(Link);
        if (EFI_ERROR(CheckDuplicateInterruptEntry(Walk->InterruptStart, *Walk->Cursor, Secondary, Pin, Child, Intin))) {
          return EFI_SUCCESS;
        }
        EFI_STATUS Status = WritePciEntry(Walk->Cursor, Walk->EntryCount, Walk->Budget, Secondary, Child, Pin, Intin);
        if (EFI_ERROR(Status)) return Status;
      }

      // A bridge whose secondary bus leads back up the walk would recurse for
      // ever. Real hierarchies are far shallower than the bound: a root port
      // and fifteen cascaded switches (two bridge levels each) still fit.
      if (Depth >= MP_MAX_BRIDGE_DEPTH) continue;
      EFI_STATUS Status = AddBridgeInterruptEntries(Walk, Links, Secondary, Child, Depth + 1);
      if (EFI_ERROR(Status)) return Status;
    }
  }
  return Walk->ReadStatus;
}

namespace {

EFI_STATUS AddFilteredPciInterruptEntries(UINT8** Cursor, UINTN* EntryCount, UINTN* Budget,
                                          const UINT8* InterruptStart, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* RootBridge) {
  for (const EFI_LEGACY_IRQ_ROUTING_ENTRY& Row : IrqRoutingTable) {
    for (UINT8 Pin = 0; Pin < PINS_PER_DEVICE; ++Pin) {
      // Tested before every pin, one that is not connected too.
      if (!MpEntryFits(*Budget, sizeof(MP_IO_INTERRUPT_ENTRY))) return EFI_OUT_OF_RESOURCES;
      UINT8 Link = Row.PirqEntry[Pin].Pirq;
      if (Link == 0) continue;
      if (RowAwaitsBus(Row) || !PciBusDeclared(Row.Bus)) break;
      WritePciEntry(Cursor, EntryCount, Budget, Row.Bus, static_cast<UINT8>(Row.Device >> ROUTING_DEVICE_SHIFT), Pin,
                    LinkToIntin(Link));
    }
  }

  for (const EFI_LEGACY_IRQ_ROUTING_ENTRY& Row : IrqRoutingTable) {
    // A row without a connected link would write nothing at any depth, and
    // a row still holding its placeholder names no device to start from.
    if (!AnyLinkConnected(Row) || RowAwaitsBus(Row)) continue;
    auto Device = static_cast<UINT8>(Row.Device >> ROUTING_DEVICE_SHIFT);
    BRIDGE_WALK Walk = {Cursor, EntryCount, Budget, InterruptStart, RootBridge, EFI_SUCCESS, {}};
    UINT32 Links = 0;
    for (UINT8 Pin = 0; Pin < PINS_PER_DEVICE; ++Pin) Links |= static_cast<UINT32>(Row.PirqEntry[Pin].Pirq) << (8 * Pin);
    // A walk that ran out of budget or could not read would leave devices
    // without entries: the build fails like any other writer's.
    EFI_STATUS Status =
        DevicePresent(&Walk, Row.Bus, Device) ? AddBridgeInterruptEntries(&Walk, Links, Row.Bus, Device, 1) : Walk.ReadStatus;
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS AddPciInterruptEntries(UINT8** Cursor, UINTN* EntryCount, UINTN* Budget, const UINT8* InterruptStart,
                                  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* RootBridge) {
  // The ISA entries before the cursor name the ISA bus, whose id no PCI bus
  // shares, so no walk entry can duplicate one: only PCI entries are marked.
  InterruptSources.Start = InterruptStart;
  EFI_STATUS Status = AddFilteredPciInterruptEntries(Cursor, EntryCount, Budget, InterruptStart, RootBridge);
  InterruptSources = {};
  return Status;
}
