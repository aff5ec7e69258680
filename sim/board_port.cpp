/*
 * Turns the port section of a board into the tables the driver reads, and traces a PCI pin through
 * those tables to a PIRQ line. LoadPortSection finds a built-in port by name or builds a
 * CarriedPort, then passes it to UsePort, which records it in the machine's PortChoice and hands
 * it to UseBoardPort; PortOf reads that record back. The choice has to come before the driver is
 * loaded, since UsePort refuses a later one. WiredLineOf combines the port's rows with the bridge
 * registers in the machine's PCI functions, so its answer follows the bus numbers held there at
 * the time of the call.
 */
#include "sim/board_port.h"

#include <set>

#include "sim/board.h"

namespace sim {

namespace {

// The machine's choice, kept with its models; a carried port's tables too.
struct PortChoice {
  const BOARD_PORT* Port = &BUILD_PORT;
  // Empty for a built-in port. For a carried one it owns the tables that Port points into.
  std::shared_ptr<CarriedPort> Carried;
};

constexpr uint8_t kBridgeLayout = 0x01;
// Drops bit 7 of the header type, the multi-function flag, so that 0x81 still counts as a bridge.
constexpr uint8_t kLayoutMask = 0x7F;
// Levels of bridges followed up from a function; deeper is a loop.
constexpr int kMaxBridgeLevels = 256;

bool IsBridge(const PciFunction& F) {
  return (F.Config[0x0E] & kLayoutMask) == kBridgeLayout;
}

// The bridge of the machine whose secondary bus is Bus, or null.
const PciFunction* BridgeTo(Machine& M, uint8_t Bus) {
  for (const PciFunction& F : M.PciFunctions()) {
    // Offset 0x19 is the secondary bus number of a bridge header; other header layouts use that
    // byte differently, hence the IsBridge test first. If several bridges claim the bus, the first
    // in the machine's list wins.
    if (IsBridge(F) && F.Config[0x19] == Bus) return &F;
  }
  return nullptr;
}

// The row of the port that describes device Device of bus Bus on this
// machine: a row whose placeholder stands for the secondary bus of the bridge
// that carries it, or a row naming the bus itself.
const EFI_LEGACY_IRQ_ROUTING_ENTRY* RowFor(Machine& M, const BOARD_PORT& Port, uint8_t Bus, uint8_t Device) {
  for (UINTN I = 0; I < Port.RowCount; ++I) {
    const EFI_LEGACY_IRQ_ROUTING_ENTRY& Row = Port.Rows[I];
    // Row.Device holds the device number in its upper five bits and the function in the lower
    // three, so 0xE8 is device 0x1D.
    if ((Row.Device >> 3) != Device) continue;
    bool Placeholder = Row.Bus >= Port.FirstPlaceholder && Row.Bus <= Port.LastPlaceholder;
    if (!Placeholder) {
      if (Row.Bus == Bus) return &Row;
      continue;
    }
    for (UINTN B = 0; B < Port.BridgeCount; ++B) {
      const BRIDGE_BUS_ENTRY& Bridge = Port.Bridges[B];
      if (Bridge.Placeholder != Row.Bus) continue;
      const PciFunction* F = M.FindPci(Bridge.Bus, Bridge.Device, Bridge.Function);
      // The placeholder stands for Bus only if the listed function exists, is a bridge and
      // currently has Bus as its secondary bus. Otherwise the search goes on, as a later row may
      // still match.
      if (F != nullptr && IsBridge(*F) && F->Config[0x19] == Bus) return &Row;
    }
  }
  return nullptr;
}

uint8_t ByteOf(const BoardField& F, uint64_t Max = 0xFF) { return static_cast<uint8_t>(F.Uint(Max)); }

std::array<uint8_t, 3> LocationOf(const BoardField& F) {
  auto Location = ParsePciLocation(F.String());
  if (!Location) F.Fail("a PCI location \"bb:dd.f\" in hex (device up to 1f, function up to 7)");
  return *Location;
}

// The MP table header takes 8 and 12 characters; shorter ids are padded.
std::string Padded(const std::string& Text, size_t Width) {
  return Text.size() >= Width ? Text : Text + std::string(Width - Text.size(), ' ');
}

std::shared_ptr<CarriedPort> ReadCarriedPort(const BoardField& S) {
  // "comment" is accepted here and in the nested objects but not read, so a board can carry notes.
  S.Only({"name", "router", "compatible_router", "pci_only_irqs", "placeholders", "rows", "bridges",
          "irq_priorities", "sci_select", "io_apic", "oem_id", "product_id", "comment"});
  auto P = std::make_shared<CarriedPort>();
  P->Name = S["name"].String();
  if (P->Name.empty()) S["name"].Fail("a port name");
  BOARD_PORT& Port = P->Port;

  // Bus, device and function come in that order. For "00:1f.0" the packed device and function byte
  // is 0x1F << 3 | 0 = 0xF8.
  auto [RouterBus, RouterDevice, RouterFunction] = LocationOf(S["router"]);
  Port.RouterBus = RouterBus;
  Port.RouterDevFun = static_cast<uint8_t>(RouterDevice << 3 | RouterFunction);
  if (auto C = S.Optional("compatible_router")) {
    C->Only({"vendor", "device", "comment"});
    Port.CompatibleVid = static_cast<UINT16>((*C)["vendor"].Uint(0xFFFF));
    Port.CompatibleDid = static_cast<UINT16>((*C)["device"].Uint(0xFFFF));
  }
  Port.PciOnlyIrq = static_cast<UINT16>(S.UintOr("pci_only_irqs", 0, 0xFFFF));

  // No placeholders unless the port says which bus numbers are.
  Port.FirstPlaceholder = 0xFF;
  // First above last makes an empty range: no bus number is both at least 0xFF and at most 0, so
  // RowFor takes each row's bus literally.
  Port.LastPlaceholder = 0x00;
  if (auto H = S.Optional("placeholders")) {
    H->Only({"first", "last", "comment"});
    Port.FirstPlaceholder = ByteOf((*H)["first"]);
    Port.LastPlaceholder = ByteOf((*H)["last"]);
    if (Port.LastPlaceholder < Port.FirstPlaceholder) (*H)["last"].Fail("a bus number no lower than first");
  }

  BoardField Rows = S["rows"];
  if (Rows.Size() == 0 || Rows.Size() > PORT_MAX_ROWS) {
    Rows.Fail("from 1 to " + std::to_string(PORT_MAX_ROWS) + " rows (one placeholder mark bit per row)");
  }
  for (size_t I = 0; I < Rows.Size(); ++I) {
    BoardField R = Rows.At(I);
    R.Only({"bus", "device", "function", "links", "irqs", "slot", "comment"});
    EFI_LEGACY_IRQ_ROUTING_ENTRY Row{};
    Row.Bus = ByteOf(R["bus"]);
    Row.Device = static_cast<uint8_t>(ByteOf(R["device"], 0x1F) << 3 | R.UintOr("function", 0, 7));
    BoardField Links = R["links"];
    if (Links.Size() != 4) Links.Fail("four link values, INTA to INTD (0: not connected)");
    BoardField Irqs = R["irqs"];
    // A single bitmap applies to all four pins; an array gives each pin its own.
    bool PerPin = Irqs.Json().is_array();
    if (PerPin && Irqs.Size() != 4) Irqs.Fail("one IRQ bitmap, or four (INTA to INTD)");
    for (size_t Pin = 0; Pin < 4; ++Pin) {
      uint8_t Link = ByteOf(Links.At(Pin));
      // PirqOfLink knows no line for 0, so an unconnected pin has to be let through separately.
      if (Link != 0 && !PirqOfLink(Link)) Links.At(Pin).Fail("0 or a link value 0x60-0x63, 0x68-0x6B");
      Row.PirqEntry[Pin].Pirq = Link;
      Row.PirqEntry[Pin].IrqMask = static_cast<UINT16>((PerPin ? Irqs.At(Pin) : Irqs).Uint(0xFFFF));
    }
    Row.Slot = ByteOf(R["slot"]);
    P->Rows.push_back(Row);
  }

  std::set<uint8_t> Placeholders;
  if (auto Bridges = S.Optional("bridges")) {
    for (size_t I = 0; I < Bridges->Size(); ++I) {
      BoardField B = Bridges->At(I);
      B.Only({"placeholder", "location", "comment"});
      BRIDGE_BUS_ENTRY Entry{};
      Entry.Placeholder = ByteOf(B["placeholder"]);
      // When "placeholders" is left out the range is empty, so any bridge entry is rejected here.
      if (Entry.Placeholder < Port.FirstPlaceholder || Entry.Placeholder > Port.LastPlaceholder) {
        B["placeholder"].Fail("a bus number within \"placeholders\"");
      }
      if (!Placeholders.insert(Entry.Placeholder).second) B["placeholder"].Fail("a placeholder no other bridge has");
      auto [Bus, Device, Function] = LocationOf(B["location"]);
      Entry.Bus = Bus;
      Entry.Device = Device;
      Entry.Function = Function;
      P->Bridges.push_back(Entry);
    }
  }

  if (auto Priorities = S.Optional("irq_priorities")) {
    if (Priorities->Size() > PORT_MAX_IRQ_PRIORITIES) {
      Priorities->Fail("at most " + std::to_string(PORT_MAX_IRQ_PRIORITIES) + " IRQs");
    }
    for (size_t I = 0; I < Priorities->Size(); ++I) P->IrqPriorities.push_back(ByteOf(Priorities->At(I), 15));
  }

  // Without a select register the board has no SCI: base 0xFF plus a masked
  // value of 0 is what the driver takes for none.
  Port.SciIrqBase = 0xFF;
  if (auto Sci = S.Optional("sci_select")) {
    Sci->Only({"location", "register", "mask", "irq_base", "last", "comment"});
    auto [Bus, Device, Function] = LocationOf((*Sci)["location"]);
    // Only this block sets the select address and mask; without it they keep the zeros of the
    // value-initialised Port.
    Port.SciSelectAddress = EFI_PCI_ADDRESS(Bus, Device, Function, ByteOf((*Sci)["register"]));
    Port.SciSelectMask = ByteOf((*Sci)["mask"]);
    Port.SciIrqBase = ByteOf((*Sci)["irq_base"], 15);
    Port.SciSelectLast = ByteOf((*Sci)["last"]);
  }

  BoardField IoApic = S["io_apic"];
  IoApic.Only({"id", "address", "comment"});
  Port.IoApicId = ByteOf(IoApic["id"]);
  Port.IoApicAddress = static_cast<UINT32>(IoApic.UintOr("address", 0xFEC00000, 0xFFFFFFFF));

  P->OemId = Padded(S.Optional("oem_id") ? S["oem_id"].String() : "", 8);
  P->ProductId = Padded(S.Optional("product_id") ? S["product_id"].String() : "", 12);

  // The pointers are taken last, because adding to a vector or reassigning a string could move its
  // storage. They point into this one CarriedPort, which is why it is shared by pointer: a copy's
  // Port would still refer to the original's tables.
  Port.Name = P->Name.c_str();
  Port.Rows = P->Rows.data();
  Port.RowCount = P->Rows.size();
  Port.Bridges = P->Bridges.data();
  Port.BridgeCount = P->Bridges.size();
  Port.IrqPriorities = P->IrqPriorities.data();
  Port.IrqPriorityCount = P->IrqPriorities.size();
  Port.OemId = P->OemId.c_str();
  Port.ProductId = P->ProductId.c_str();
  return P;
}

}  // namespace

const BOARD_PORT* FindBuiltinPort(const std::string& Name) {
  for (const BOARD_PORT* Port : AllBoardPorts) {
    // The match is exact, including case.
    if (Name == Port->Name) return Port;
  }
  return nullptr;
}

std::string BuiltinPortNames() {
  std::string Names;
  for (const BOARD_PORT* Port : AllBoardPorts) Names += (Names.empty() ? "" : ", ") + std::string(Port->Name);
  return Names;
}

const BOARD_PORT& PortOf(Machine& M) {
  PortChoice* Choice = M.Find<PortChoice>();
  // A machine for which no port was chosen has no PortChoice, and gets the build's port.
  return Choice != nullptr ? *Choice->Port : BUILD_PORT;
}

void UsePort(Machine& M, const BOARD_PORT& Port) {
  // The driver's module data is set up before its entry point runs; later,
  // it would wipe what the driver did with it.
  if (M.Platform() != nullptr) {
    M.Violation("the board port was chosen after the driver was loaded");
    return;
  }
  PortChoice* Choice = M.Find<PortChoice>();
  // A second choice before loading reuses the record, so the last port chosen is the one in force.
  if (Choice == nullptr) Choice = &M.Attach<PortChoice>();
  Choice->Port = &Port;
  UseBoardPort(Port);
}

void LoadPortSection(Machine& M, const BoardField& Section) {
  if (Section.Json().is_string()) {
    const BOARD_PORT* Port = FindBuiltinPort(Section.String());
    if (Port == nullptr) Section.Fail("the name of a built-in port (" + BuiltinPortNames() + ") or a port object");
    UsePort(M, *Port);
    return;
  }
  // The CarriedPort is on the heap, so the address given to UsePort stays valid when ownership
  // then moves into PortChoice.
  std::shared_ptr<CarriedPort> Carried = ReadCarriedPort(Section);
  UsePort(M, Carried->Port);
  M.Find<PortChoice>()->Carried = std::move(Carried);
}

// The two link ranges are not adjacent but map to consecutive indexes: 0x62 gives 2, and 0x6A
// gives 0x6A - 0x68 + 4 = 6.
std::optional<uint8_t> PirqOfLink(uint8_t Link) {
  if (Link >= 0x60 && Link <= 0x63) return static_cast<uint8_t>(Link - 0x60);
  if (Link >= 0x68 && Link <= 0x6B) return static_cast<uint8_t>(Link - 0x68 + 4);
  return std::nullopt;
}

// Climbs from the device towards the root until a row answers. For example, INTB (pin 1) of device
// 3 on bus 2, with no row there and the bridge to bus 2 at 00:1e.0, becomes pin (1 + 3) mod 4 = 0
// of device 0x1E on bus 0, and that device's row is tried next.
std::optional<WiredLine> WiredLineOf(Machine& M, const BOARD_PORT& Port, uint8_t Bus, uint8_t Device, uint8_t Pin) {
  WiredLine Line;
  Line.OwnRow = true;
  for (int Level = 0; Level < kMaxBridgeLevels; ++Level) {
    if (const EFI_LEGACY_IRQ_ROUTING_ENTRY* Row = RowFor(M, Port, Bus, Device)) {
      Line.Link = Row->PirqEntry[Pin].Pirq;
      auto Pirq = PirqOfLink(Line.Link);
      // A row that leaves the pin unconnected settles the matter; the search does not go on to the
      // bridge above.
      if (!Pirq) return std::nullopt;
      Line.Pirq = *Pirq;
      Line.RowBus = Bus;
      Line.RowDevice = Device;
      Line.RowPin = Pin;
      return Line;
    }
    // Bus 0 ends the climb without a lookup, as a bridge whose secondary bus register reads 0
    // would otherwise pass for its parent.
    const PciFunction* Bridge = Bus == 0 ? nullptr : BridgeTo(M, Bus);
    if (Bridge == nullptr) return std::nullopt;
    // The standard rotation: a device's pin reaches the bridge's as
    // (pin + device) mod 4.
    Pin = static_cast<uint8_t>((Pin + Device) % 4);
    // Bus and Device change only after the rotation, which needs the number of the device below
    // the bridge.
    Bus = Bridge->Bus;
    Device = Bridge->Device;
    Line.OwnRow = false;
  }
  // Reached when the level limit runs out, as with bridges whose bus numbers lead back to each
  // other.
  return std::nullopt;
}

}  // namespace sim
