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
constexpr UINTN PCI_MAX_BUS = 256;
constexpr UINT8 PCI_MAX_DEVICE = 32;
constexpr UINT8 PCI_MAX_FUNCTION = 8;
constexpr UINT8 PINS_PER_DEVICE = 4;
constexpr UINT8 ROUTING_DEVICE_SHIFT = 3;  // a routing row's Device is device x 8

// Link values: PIRQ A-D are 0x60-0x63, E-H are 0x68-0x6B; inputs 16 to 23.
constexpr UINT8 LINK_BASE = 0x50;
constexpr UINT8 LINK_UPPER_GROUP = 0x68;
constexpr UINT8 LINK_UPPER_GAP = 4;

EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* LocateRootBridge(void) {
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* RootBridge = nullptr;
  LocateMpRootBridge(&RootBridge);
  return RootBridge;
}

// Reads that fail leave the preset all-ones value, which reads as absent.
UINT32 ReadConfig(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* RootBridge, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT8 Bus,
                  UINT8 Device, UINT8 Function, UINT32 Register) {
  UINT32 Value = PCI_ABSENT;
  RootBridge->Pci.Read(RootBridge, Width, EFI_PCI_ADDRESS(Bus, Device, Function, Register), 1, &Value);
  return Width == EfiPciWidthUint8 ? (Value & 0xFF) : Width == EfiPciWidthUint16 ? (Value & 0xFFFF) : Value;
}

// What the writer has learnt of each device's presence, one bit per (bus,
// device): a row's device is often met again behind a bridge, and its
// register is read only once. Forgotten when the writer starts.
struct DEVICE_PRESENCE {
  UINT8 Known[PCI_MAX_BUS * PCI_MAX_DEVICE / 8];
  UINT8 Present[PCI_MAX_BUS * PCI_MAX_DEVICE / 8];
};
CSM_MODULE_DATA constinit DEVICE_PRESENCE DevicePresence = {};

bool DevicePresent(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* RootBridge, UINT8 Bus, UINT8 Device) {
  UINTN Index = static_cast<UINTN>(Bus) * PCI_MAX_DEVICE + Device;
  auto Bit = static_cast<UINT8>(1u << (Index % 8));
  if ((DevicePresence.Known[Index / 8] & Bit) == 0) {
    DevicePresence.Known[Index / 8] |= Bit;
    if (ReadConfig(RootBridge, EfiPciWidthUint32, Bus, Device, 0, PCI_VENDOR_DEVICE_REGISTER) != PCI_ABSENT) {
      DevicePresence.Present[Index / 8] |= Bit;
    }
  }
  return (DevicePresence.Present[Index / 8] & Bit) != 0;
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

// ---- The duplicate index. The duplicate rule asks whether an entry is
// among the 8-byte entries written since InterruptStart; a scan makes the
// build quadratic, so the entries that can match are also kept in an
// open-addressed hash of their (bus id, device and pin, input), each slot
// holding an entry's number from InterruptStart plus one (0: empty).
// 8192 slots hold twice the entries the largest work budget (0x8000 bytes)
// has room for; a caller with a larger budget fills it, and the rule is then
// answered by the scan.
constexpr UINTN INDEX_SLOTS = 8192;
constexpr UINTN INDEX_LIMIT = INDEX_SLOTS / 2;
constexpr UINT8 SOURCE_IRQ_MASK = 0x7F;  // device in bits 6-2, pin in 1-0

struct INTERRUPT_INDEX {
  const UINT8* Start;  // InterruptStart of the build it holds
  const UINT8* End;    // the entries before End are all in it
  UINTN Count;
  bool Full;
  UINT16 Slots[INDEX_SLOTS];
};
// Emptied again by every build that filled it.
CSM_MODULE_DATA constinit INTERRUPT_INDEX InterruptIndex = {};

bool CanMatch(const MP_IO_INTERRUPT_ENTRY& Entry) {
  return Entry.EntryType == MP_ENTRY_IO_INTERRUPT && Entry.InterruptType == MP_INT_TYPE_INT &&
         (Entry.Flags & MP_INT_FLAGS_LOW_LEVEL) == MP_INT_FLAGS_LOW_LEVEL && Entry.DestinationApicId == MP_IO_APIC_ID;
}

bool Matches(const MP_IO_INTERRUPT_ENTRY& Entry, UINT8 BusId, UINT8 SourceIrq, UINT8 Intin) {
  return CanMatch(Entry) && Entry.SourceBusId == BusId && (Entry.SourceBusIrq & SOURCE_IRQ_MASK) == SourceIrq &&
         Entry.DestinationInput == Intin;
}

UINTN FirstSlot(UINT8 BusId, UINT8 SourceIrq, UINT8 Intin) {
  UINT32 Key = static_cast<UINT32>(BusId) << 16 | static_cast<UINT32>(SourceIrq) << 8 | Intin;
  return (Key * 2654435761u) >> 19 & (INDEX_SLOTS - 1);  // Fibonacci hashing, 13 bits
}

UINTN NextSlot(UINTN Slot) { return (Slot + 1) & (INDEX_SLOTS - 1); }

const MP_IO_INTERRUPT_ENTRY& EntryNumbered(UINTN Number) {
  return reinterpret_cast<const MP_IO_INTERRUPT_ENTRY*>(InterruptIndex.Start)[Number];
}

// Takes every entry from the index's End up to Cursor into it.
void IndexEntriesUpTo(const UINT8* Cursor) {
  INTERRUPT_INDEX& Index = InterruptIndex;
  for (; Index.End + sizeof(MP_IO_INTERRUPT_ENTRY) <= Cursor; Index.End += sizeof(MP_IO_INTERRUPT_ENTRY)) {
    const auto& Entry = *reinterpret_cast<const MP_IO_INTERRUPT_ENTRY*>(Index.End);
    if (Index.Full || !CanMatch(Entry)) continue;
    if (Index.Count == INDEX_LIMIT) {
      Index.Full = true;
      continue;
    }
    UINTN Slot = FirstSlot(Entry.SourceBusId, Entry.SourceBusIrq & SOURCE_IRQ_MASK, Entry.DestinationInput);
    while (Index.Slots[Slot] != 0) Slot = NextSlot(Slot);
    Index.Slots[Slot] = static_cast<UINT16>((Index.End - Index.Start) / sizeof(MP_IO_INTERRUPT_ENTRY) + 1);
    ++Index.Count;
  }
}

void StartIndex(const UINT8* InterruptStart) {
  InterruptIndex.Start = InterruptStart;
  InterruptIndex.End = InterruptStart;
  InterruptIndex.Count = 0;
  InterruptIndex.Full = false;
}

// Empties the slots the build filled, last entry first: an entry's probe run
// holds only entries taken before it, so each is still found when its turn
// comes.
void EmptyIndex(void) {
  INTERRUPT_INDEX& Index = InterruptIndex;
  for (const UINT8* At = Index.End; At > Index.Start && Index.Count != 0;) {
    At -= sizeof(MP_IO_INTERRUPT_ENTRY);
    const auto& Entry = *reinterpret_cast<const MP_IO_INTERRUPT_ENTRY*>(At);
    if (!CanMatch(Entry)) continue;
    auto Number = static_cast<UINT16>((At - Index.Start) / sizeof(MP_IO_INTERRUPT_ENTRY) + 1);
    UINTN Slot = FirstSlot(Entry.SourceBusId, Entry.SourceBusIrq & SOURCE_IRQ_MASK, Entry.DestinationInput);
    while (Index.Slots[Slot] != 0 && Index.Slots[Slot] != Number) Slot = NextSlot(Slot);
    if (Index.Slots[Slot] == Number) {
      Index.Slots[Slot] = 0;
      --Index.Count;
    }
  }
  StartIndex(nullptr);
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
  if (InterruptIndex.Start != nullptr) IndexEntriesUpTo(*Cursor);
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
// compared at its own start. The index answers when it holds exactly these
// entries; otherwise (another range, or an index that is full) they are
// scanned.
EFI_STATUS CheckDuplicateInterruptEntry(const UINT8* InterruptStart, const UINT8* Cursor, UINT8 BusId, UINT8 Pin,
                                        UINT8 Device, UINT8 Intin) {
  auto SourceIrq = static_cast<UINT8>((Device * PINS_PER_DEVICE + Pin) & SOURCE_IRQ_MASK);
  const INTERRUPT_INDEX& Index = InterruptIndex;
  if (Index.Start == InterruptStart && Index.End == Cursor && !Index.Full) {
    for (UINTN Slot = FirstSlot(BusId, SourceIrq, Intin); Index.Slots[Slot] != 0; Slot = NextSlot(Slot)) {
      if (Matches(EntryNumbered(Index.Slots[Slot] - 1u), BusId, SourceIrq, Intin)) return EFI_INVALID_PARAMETER;
    }
    return EFI_SUCCESS;
  }
  constexpr UINTN EntrySize = sizeof(MP_IO_INTERRUPT_ENTRY);
  for (const UINT8* At = InterruptStart; At + EntrySize <= Cursor; At += EntrySize) {
    if (Matches(*reinterpret_cast<const MP_IO_INTERRUPT_ENTRY*>(At), BusId, SourceIrq, Intin)) {
      return EFI_INVALID_PARAMETER;
    }
  }
  return EFI_SUCCESS;
}

// Returns EFI_SUCCESS, or EFI_OUT_OF_RESOURCES when an entry it has to write
// no longer fits the budget (then nothing more is walked, at any level).
EFI_STATUS AddBridgeInterruptEntries(BRIDGE_WALK* Walk, UINT32 ParentLinks, UINT8 Bus, UINT8 Device, UINTN Depth) {
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* RootBridge = Walk->RootBridge;
  for (UINT8 Function = 0; Function < PCI_MAX_FUNCTION; ++Function) {
    if (ReadConfig(RootBridge, EfiPciWidthUint16, Bus, Device, Function, PCI_CLASS_REGISTER) !=
        PCI_CLASS_PCI_TO_PCI_BRIDGE) {
      continue;
    }
    auto Secondary =
        static_cast<UINT8>(ReadConfig(RootBridge, EfiPciWidthUint8, Bus, Device, Function, PCI_SECONDARY_BUS_REGISTER));
    // A bus that two bridges claim would be walked once per path to it, and
    // the paths double at every level: each bus is entered once per walk.
    if (!EnterBus(Walk, Secondary)) continue;
    for (UINT8 Child = 0; Child < PCI_MAX_DEVICE; ++Child) {
      if (!DevicePresent(RootBridge, Secondary, Child)) continue;
      // The routing table covers this bus itself.
      if (HasRoutingRow(Secondary, Child)) return EFI_SUCCESS;

      // The links of the child's pins, which the devices below it inherit.
      UINT32 Links = 0;
      for (UINT8 Pin = 0; Pin < PINS_PER_DEVICE; ++Pin) {
        UINT8 Link = LinkOfPin(ParentLinks, SwizzledPin(Child, Pin));
        Links |= static_cast<UINT32>(Link) << (8 * Pin);
        UINT8 BusId = 0;
        if (Link == 0 || !FindMpBusId(Secondary, &BusId)) continue;
        UINT8 Intin = LinkToIntin(Link);
        if (EFI_ERROR(CheckDuplicateInterruptEntry(Walk->InterruptStart, *Walk->Cursor, BusId, Pin, Child, Intin))) {
          return EFI_SUCCESS;
        }
        EFI_STATUS Status = WritePciEntry(Walk->Cursor, Walk->EntryCount, Walk->Budget, BusId, Child, Pin, Intin);
        if (EFI_ERROR(Status)) return Status;
      }

      // A bridge whose secondary bus leads back up the walk would recurse for
      // ever. Real hierarchies are far shallower than the bound: a root port
      // and fifteen cascaded switches (two bridge levels each) still fit.
      if (Depth >= MP_MAX_BRIDGE_DEPTH) continue;
      EFI_STATUS Status = AddBridgeInterruptEntries(Walk, Links, Secondary, Child, Depth + 1);
      if (Status == EFI_OUT_OF_RESOURCES) return Status;
    }
  }
  return EFI_SUCCESS;
}

namespace {

EFI_STATUS AddIndexedPciInterruptEntries(UINT8** Cursor, UINTN* EntryCount, UINTN* Budget,
                                         const UINT8* InterruptStart) {
  for (const EFI_LEGACY_IRQ_ROUTING_ENTRY& Row : IrqRoutingTable) {
    for (UINT8 Pin = 0; Pin < PINS_PER_DEVICE; ++Pin) {
      // Tested before every pin, one that is not connected too.
      if (!MpEntryFits(*Budget, sizeof(MP_IO_INTERRUPT_ENTRY))) return EFI_OUT_OF_RESOURCES;
      UINT8 Link = Row.PirqEntry[Pin].Pirq;
      if (Link == 0) continue;
      UINT8 BusId = 0;
      if (RowAwaitsBus(Row) || !FindMpBusId(Row.Bus, &BusId)) break;
      WritePciEntry(Cursor, EntryCount, Budget, BusId, static_cast<UINT8>(Row.Device >> ROUTING_DEVICE_SHIFT), Pin,
                    LinkToIntin(Link));
    }
  }

  // Presence of a row's device is read through the root bridge; without one
  // the walk is left out and the rows' own entries stand.
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* RootBridge = LocateRootBridge();
  if (RootBridge == nullptr) return EFI_SUCCESS;
  for (const EFI_LEGACY_IRQ_ROUTING_ENTRY& Row : IrqRoutingTable) {
    // A row without a connected link would write nothing at any depth, and
    // a row still holding its placeholder names no device to start from.
    if (!AnyLinkConnected(Row) || RowAwaitsBus(Row)) continue;
    auto Device = static_cast<UINT8>(Row.Device >> ROUTING_DEVICE_SHIFT);
    if (!DevicePresent(RootBridge, Row.Bus, Device)) continue;
    BRIDGE_WALK Walk = {Cursor, EntryCount, Budget, InterruptStart, RootBridge, {}};
    UINT32 Links = 0;
    for (UINT8 Pin = 0; Pin < PINS_PER_DEVICE; ++Pin) Links |= static_cast<UINT32>(Row.PirqEntry[Pin].Pirq) << (8 * Pin);
    // A walk that ran out of budget would leave devices without entries: the
    // build fails like any other writer's.
    EFI_STATUS Status = AddBridgeInterruptEntries(&Walk, Links, Row.Bus, Device, 1);
    if (Status == EFI_OUT_OF_RESOURCES) return Status;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS AddPciInterruptEntries(UINT8** Cursor, UINTN* EntryCount, UINTN* Budget, const UINT8* InterruptStart) {
  DevicePresence = {};
  // The ISA entries before the cursor count for the duplicate rule too.
  StartIndex(InterruptStart);
  IndexEntriesUpTo(*Cursor);
  EFI_STATUS Status = AddIndexedPciInterruptEntries(Cursor, EntryCount, Budget, InterruptStart);
  EmptyIndex();
  return Status;
}
