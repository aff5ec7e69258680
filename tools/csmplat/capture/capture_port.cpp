/*
 * Builds the board file's "port" section, either by turning a $PIR routing table found in legacy
 * memory into rows, bridges, router and IRQ preferences, or by naming a built-in port. CapturePort
 * reads the first megabyte once and hands the same bytes to the $PIR search and, through
 * PortFromPir, to the MP table search that supplies I/O APIC data and ids. The pci section has to
 * be in the board beforehand, since bridges and route registers are looked up there.
 * WarnUnwiredPins comes last because it loads the finished board, port included, into a simulated
 * machine and asks that which pins are wired.
 */
#include "tools/csmplat/capture/capture_port.h"

#include <map>
#include <set>

#include "sim/board.h"
#include "sim/board_port.h"
#include "sim/input_file.h"
#include "sim/machine.h"
#include "tools/csmplat/common/format.h"
#include "tools/csmplat/decode/mp_decoder.h"
#include "tools/csmplat/decode/pir_decoder.h"

namespace csmplat {

namespace {

using Json = nlohmann::ordered_json;

// One megabyte, counted from address 0, so an offset into the bytes is also the physical address
// the decoders are given.
constexpr size_t kLegacySize = 0x100000;
// Placeholders are handed out downwards from here, one per bus-0 bridge
// whose secondary bus holds rows: bus numbers this high are rare.
constexpr unsigned kLastPlaceholder = 0xEF;
// 0xEF down to 0xD0 leaves room for 32 placeholders.
constexpr unsigned kFirstPossiblePlaceholder = 0xD0;
// The router's route registers: PIRQA-D, then PIRQE-H.
constexpr unsigned kRouteRegisters[] = {0x60, 0x61, 0x62, 0x63, 0x68, 0x69, 0x6A, 0x6B};
constexpr uint8_t kNotRouted = 0x80;
// Vendor id of the chipset family whose LPC bridge keeps its SCI select at 0x44.
constexpr unsigned kSciSelectVendor = 0x8086;
// The customary address of a PC's first I/O APIC, used when the MP table yields none.
constexpr uint32_t kAssumedIoApicAddress = 0xFEC00000;

struct Location {
  unsigned Bus = 0, Device = 0, Function = 0;
};

std::optional<Location> LocationOf(const Json& F) {
  auto L = sim::ParsePciLocation(F.value("location", ""));
  if (!L) return std::nullopt;
  return Location{(*L)[0], (*L)[1], (*L)[2]};
}

// A captured function's configuration byte, from its "config" runs.
std::optional<uint8_t> ConfigByte(const Json& F, unsigned Offset) {
  if (!F.contains("config")) return std::nullopt;
  for (auto& [Key, Value] : F["config"].items()) {
    unsigned Start = static_cast<unsigned>(std::stoul(Key, nullptr, 16));
    std::string Digits;
    for (char C : Value.get<std::string>()) {
      if (C != ' ') Digits += C;
    }
    // Two digits make a byte. With a run at "40" holding "01 02 03", offset 0x42 needs (2 * 2) + 2
    // = 6 digits, has them, and gives 0x03. Testing Offset >= Start first keeps the unsigned
    // subtraction from wrapping.
    if (Offset >= Start && (Offset - Start) * 2 + 2 <= Digits.size()) {
      return static_cast<uint8_t>(std::stoul(Digits.substr((Offset - Start) * 2, 2), nullptr, 16));
    }
  }
  // No run covers the offset. This stays distinct from a byte that was captured as zero.
  return std::nullopt;
}

// Matches the location as text, so Where has to be spelled as the capture spells it. The result
// points into Pci and lasts only as long as that array is left alone.
const Json* FunctionAt(const Json& Pci, const std::string& Where) {
  for (const Json& F : Pci) {
    if (F.value("location", "") == Where) return &F;
  }
  return nullptr;
}

std::optional<MpTable> MpTableIn(const std::vector<uint8_t>& Legacy) {
  std::vector<Finding> Ignored;
  for (uint32_t At : FindMpFloatingPointers(Legacy.data(), Legacy.size())) {
    // Rejected candidates are passed over; the first one accepted settles the search, even if it
    // leads to no table.
    if (MpFloatingPointerRejection(Legacy.data() + At)) continue;
    auto Pointer = DecodeMpFloatingPointer(Legacy.data() + At, At, Ignored);
    if (Pointer && Pointer->TablePointer != 0) return DecodeMpTableAt(Legacy.data(), Legacy.size(), Pointer->TablePointer, Ignored);
    break;
  }
  return std::nullopt;
}

// The IRQs for links nothing routed yet, in order: those the firmware routed
// the router's lines to (what it chose), then the rest that the rows allow,
// highest first.
Json IrqPreferences(const Json* Router, uint16_t Allowed) {
  Json List = Json::array();
  std::set<unsigned> Taken;
  if (Router != nullptr) {
    for (unsigned Register : kRouteRegisters) {
      auto Value = ConfigByte(*Router, Register);
      // Bit 7 set means the line is not routed. What remains must be an IRQ from 1 to 15.
      if (!Value || (*Value & kNotRouted) != 0 || *Value == 0 || *Value > 15) continue;
      if (Taken.insert(*Value).second) List.push_back(*Value);
    }
  }
  // Registers reading 0x0B, 0x0A, 0x0B, 0x80 give 11, 10; if Allowed is 0x0E00 (IRQs 9 to 11),
  // this loop then adds only 9. The firmware's own choices are kept even when Allowed lacks them.
  for (int Irq = 15; Irq > 0; --Irq) {
    if ((Allowed >> Irq & 1) && Taken.insert(static_cast<unsigned>(Irq)).second) List.push_back(Irq);
  }
  return List;
}

Json PortFromPir(const PirTable& Pir, const std::vector<uint8_t>& Legacy, Captured& Out) {
  // A reference into the board, as is Router below. ordered_json keeps an object's members in a
  // vector, so adding a key to the board can invalidate both; the caller stores the port only
  // after this function returns.
  const Json& Pci = Out.Board["pci"];
  // Bus-0 bridges by the secondary bus they lead to: rows behind one get a
  // placeholder, so that the port holds when buses are numbered otherwise.
  std::map<unsigned, std::string> BridgeTo;
  for (const Json& F : Pci) {
    auto L = LocationOf(F);
    // emplace keeps the first bridge if two report the same secondary bus.
    if (L && L->Bus == 0 && F.contains("bridge")) BridgeTo.emplace(F["bridge"]["secondary"].get<unsigned>(), F["location"]);
  }
  std::map<unsigned, unsigned> PlaceholderOf;  // secondary bus -> placeholder
  Json Bridges = Json::array();
  Json Rows = Json::array();
  uint16_t Allowed = 0;
  unsigned Next = kLastPlaceholder;
  for (const PirSlot& S : Pir.Slots) {
    unsigned Bus = S.Bus;
    auto Bridge = BridgeTo.find(S.Bus);
    // Rows on bus 0, rows on a bus no bus-0 bridge leads to, and rows met after the placeholders
    // run out keep the captured bus number.
    if (S.Bus != 0 && Bridge != BridgeTo.end() && Next >= kFirstPossiblePlaceholder) {
      // emplace returns the existing entry for a bus already seen, so rows on buses 2, 3, 2 get
      // 0xEF, 0xEE, 0xEF and only two bridges are written.
      auto [It, New] = PlaceholderOf.emplace(S.Bus, Next);
      if (New) {
        Bridges.push_back({{"placeholder", Hex(Next, 2)}, {"location", Bridge->second}, {"comment", "bus " + std::to_string(S.Bus) + " when captured"}});
        --Next;
      }
      Bus = It->second;
    }
    Json Links = Json::array(), Irqs = Json::array();
    bool SameIrqs = true;
    for (const PirLink& P : S.Pins) {
      Links.push_back(Hex(P.Link, 2));
      Irqs.push_back(Hex(P.Bitmap, 4));
      SameIrqs = SameIrqs && P.Bitmap == S.Pins[0].Bitmap;
      // Link 0 marks an unconnected pin, so its bitmap must not widen the set of usable IRQs.
      if (P.Link != 0) Allowed = static_cast<uint16_t>(Allowed | P.Bitmap);
    }
    Json Row = {{"bus", Hex(Bus, 2)}, {"device", Hex(S.Device(), 2)}};
    if ((S.DeviceByte & 7) != 0) Row["function"] = S.DeviceByte & 7;
    Row["links"] = Links;
    // One mask when all the pins agree, otherwise a list in pin order.
    Row["irqs"] = SameIrqs ? Irqs[0] : Irqs;
    Row["slot"] = S.Slot;
    Rows.push_back(Row);
  }

  std::string RouterAt = PciName(Pir.RouterBus, Pir.RouterDevice(), Pir.RouterFunction());
  // Null when the $PIR names a function that was not captured. The port then gets no
  // firmware-chosen IRQs and no SCI select.
  const Json* Router = FunctionAt(Pci, RouterAt);
  Json Port;
  Port["name"] = Out.Board.value("name", "captured");
  Port["router"] = RouterAt;
  Port["compatible_router"] = {{"vendor", Hex(Pir.CompatibleVendor, 4)}, {"device", Hex(Pir.CompatibleDevice, 4)}};
  Port["pci_only_irqs"] = Hex(Pir.PciOnlyIrqs, 4);
  // Next is already one below the last number handed out: after two bridges it is 0xED, so the
  // range is 0xEE to 0xEF.
  if (!PlaceholderOf.empty()) Port["placeholders"] = {{"first", Hex(Next + 1, 2)}, {"last", Hex(kLastPlaceholder, 2)}};
  Port["rows"] = Rows;
  if (!Bridges.empty()) Port["bridges"] = Bridges;
  Port["irq_priorities"] = IrqPreferences(Router, Allowed);
  Out.Notes.push_back("port: rows, router and compatible router from the $PIR at " + Hex(Pir.Address, 5) +
                      "; IRQ preferences from the router's route registers and the rows' bitmaps (assumed)");

  // The SCI select register is the chipset's; only the ACPI control byte of
  // that chipset family's LPC bridge is known here.
  if (Router != nullptr && Router->value("vendor", "") == Hex(kSciSelectVendor, 4) && Router->value("class", "") == "0x060100") {
    // Select values 0 to 2 stand for IRQs 9 to 11, the base plus the value.
    Port["sci_select"] = {{"location", RouterAt}, {"register", "0x44"}, {"mask", "0x07"}, {"irq_base", 9}, {"last", 2},
                          {"comment", "the LPC bridge's ACPI control byte (assumed from the router's vendor)"}};
  } else {
    Out.Notes.push_back("port: no SCI select register known for the router at " + RouterAt + ": none written");
  }

  std::optional<MpTable> Mp = MpTableIn(Legacy);
  Json IoApic;
  const Json& Captured = Out.Board["io_apic"];
  // The captured id wins over the MP table's, and the build's port is the last resort. The address
  // has no captured source, so it is settled separately below.
  if (Captured.contains("id")) {
    IoApic["id"] = Captured["id"];
  } else if (Mp && !Mp->IoApics.empty()) {
    IoApic["id"] = Mp->IoApics[0].Id;
  } else {
    IoApic["id"] = BUILD_PORT.IoApicId;
    Out.Notes.push_back("port: the I/O APIC id is not readable here: " + std::to_string(BUILD_PORT.IoApicId) + " assumed");
  }
  if (Mp && !Mp->IoApics.empty()) {
    IoApic["address"] = Hex(Mp->IoApics[0].Address, 8);
  } else {
    IoApic["address"] = Hex(kAssumedIoApicAddress, 8);
    Out.Notes.push_back("port: no MP table in memory: the I/O APIC at " + Hex(kAssumedIoApicAddress, 8) + " assumed");
  }
  Port["io_apic"] = IoApic;
  if (Mp) {
    Port["oem_id"] = Mp->OemId;
    Port["product_id"] = Mp->ProductId;
  }
  return Port;
}

// A note for every captured pin the port has no row for: wired only through
// a bridge's row, or not at all.
void WarnUnwiredPins(Captured& Out) {
  sim::Machine M;
  // Violations raised while loading are dropped here; only the pin lookup matters.
  M.OnViolation([](const std::string&) {});
  try {
    sim::LoadBoard(M, Out.Board.dump(), sim::BoardContext{"the captured board", ""});
  } catch (const sim::BoardError& Error) {
    // A board that does not load costs the pin check, not the capture: the reason becomes a note
    // and no warnings are added.
    Out.Notes.push_back(std::string("port: the captured board does not load, so its pins are not held to the port: ") +
                        Error.what());
    return;
  }
  const BOARD_PORT& Port = sim::PortOf(M);
  for (const sim::PciFunction& F : M.PciFunctions()) {
    uint8_t Pin = F.Config[0x3D];
    // The interrupt pin register holds 1 to 4 for INTA to INTD and 0 for no interrupt pin, while
    // WiredLineOf takes pins from 0.
    if (Pin < 1 || Pin > 4) continue;
    std::string Where = PciName(F.Bus, F.Device, F.Function) + " INT" + static_cast<char>('A' + Pin - 1);
    auto Line = sim::WiredLineOf(M, Port, F.Bus, F.Device, static_cast<uint8_t>(Pin - 1));
    if (!Line) {
      Out.Warnings.push_back(Where + ": no row in port " + Port.Name +
                             ", nor above it through its bridges: the port does not know its line");
    } else if (!Line->OwnRow) {
      Out.Warnings.push_back(Where + ": no row in port " + Port.Name + "; reached only through the row of " +
                             PciName(Line->RowBus, Line->RowDevice, 0).substr(0, 5) + " (INT" +
                             static_cast<char>('A' + Line->RowPin) + "), which TranslatePirq does not follow");
    }
  }
}

}  // namespace

void CapturePort(const CaptureSources& Sources, Captured& Out) {
  std::vector<uint8_t> Legacy;
  if (Sources.DevMem) {
    sim::InputFile File = sim::ReadInputFile(*Sources.DevMem, kLegacySize, true);
    // A partial read is discarded whole. Legacy then stays empty, which leads to the named port
    // below.
    if (File.Read() && File.Bytes.size() == kLegacySize) Legacy.assign(File.Bytes.begin(), File.Bytes.end());
  }
  std::optional<PirTable> Pir;
  if (!Legacy.empty()) {
    std::vector<Finding> Ignored;
    PirInMemory Found = ReadPirFromMemory(Legacy.data(), Legacy.size(), Ignored);
    if (Found.Accepted && Found.Table && !Found.Table->Slots.empty()) Pir = Found.Table;
  }
  // A port given by the user wins over the machine's own table.
  if (Pir && !Sources.Port) {
    Out.Board["port"] = PortFromPir(*Pir, Legacy, Out);
  } else {
    std::string Name = Sources.Port.value_or(BUILD_PORT.Name);
    // Checked before the name is stored, so a mistyped port stops the capture instead of producing
    // a board that names an unknown one.
    if (sim::FindBuiltinPort(Name) == nullptr) {
      throw sim::BoardError(Name, "", "the name of a built-in port (" + sim::BuiltinPortNames() + ")");
    }
    Out.Board["port"] = Name;
    if (!Pir) {
      Out.Notes.push_back("port: no $PIR in legacy memory, so the machine does not tell its wiring: the board names port " +
                          Name);
    }
  }
  WarnUnwiredPins(Out);
}

}  // namespace csmplat
