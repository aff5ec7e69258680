/*
 * Turns legacy memory, and optionally the run that produced it, into one ordered list of findings.
 * CheckRun collects what went wrong during the run and, if the driver started, has
 * ValidateLegacyMemory judge the memory; an image without a board goes through the same function
 * with fewer checks. There the $PIR and the MP table are decoded first, because the later steps
 * compare them with each other, with the board, with the routing decisions and with the consumer
 * models. Every step appends to the same vector, so the order of calls is the order of the report.
 * CountViolations and FindingsJson read the finished list.
 */
#include "tools/csmplat/judge/validate.h"

#include <algorithm>
#include <map>
#include <set>

#include "tools/csmplat/common/format.h"
#include "tools/csmplat/decode/mp_view.h"
#include "tools/csmplat/decode/pir_decoder.h"
#include "tools/csmplat/judge/consumers.h"
#include "tools/csmplat/play/handover.h"

namespace csmplat {

namespace {

constexpr uint8_t kFirstPciInput = 16;  // PIRQ index i arrives at I/O APIC input 16 + i
// Polarity is the low two bits of an entry's flags, trigger mode the next two, and each is
// compared under its own mask so that higher bits do not matter. 0x000F passes both tests; 0x000D
// is level-triggered but active-high and fails on polarity; 0x0000, "as the bus has it", fails
// both.
constexpr uint16_t kPolarityMask = 0x3, kTriggerMask = 0xC;
constexpr uint16_t kActiveLow = 0x3, kLevel = 0xC;

// What the $PIR and MP tables say about each other, in any image. An MP
// PCI bus id is the PCI bus number, as operating systems read it.
void CrossCheckTables(const MpTable& Mp, const PirTable& Pir, const BoardView* Board, std::vector<Finding>& Out) {
  std::set<uint8_t> PciIds, IsaIds;
  for (const MpBus& B : Mp.Buses) {
    // Types are compared with their padding to six characters, so a trimmed "PCI" would not match.
    // CheckRouting matches ISA and EISA by prefix instead.
    if (B.Type == "PCI   ") PciIds.insert(B.Id);
    if (B.Type == "ISA   " || B.Type == "EISA  ") IsaIds.insert(B.Id);
  }
  constexpr uint8_t kFixedInterrupt = 0;  // INT: the entries that route a source to an input
  std::set<std::pair<uint8_t, uint8_t>> Named;  // PCI bus, device: one finding each
  std::map<std::pair<uint8_t, uint8_t>, std::set<std::pair<uint8_t, uint8_t>>> Inputs;  // source -> inputs
  for (const MpInterrupt& E : Mp.IoInterrupts) {
    // NMI, SMI and ExtINT entries describe other signals. Counted here, an ExtINT entry with the
    // same bus and source IRQ as an INT entry could pass for one source routed to two inputs.
    if (E.InterruptType != kFixedInterrupt) continue;
    // Recorded before the PCI filter below, so ISA sources are checked for a second input too. The
    // inner set folds exact duplicates: the same entry listed twice still counts as one input.
    Inputs[{E.SourceBus, E.SourceIrq}].insert({E.DestinationId, E.DestinationInput});
    // A PCI source IRQ holds the pin in bits 0-1 and the device in bits 2-6; a value with bit 7
    // set does not fit that form and names no device.
    if (PciIds.count(E.SourceBus) == 0 || (E.SourceIrq & 0x80) != 0) continue;
    uint8_t Bus = E.SourceBus;
    // For example 0x7D: shifted right by two it gives device 0x1F, and its low two bits give pin
    // 1, INTB.
    uint8_t Device = static_cast<uint8_t>(E.SourceIrq >> 2);
    // An image does not show which bridges lead to a bus, and consumers
    // route a device behind a bridge through the bridge's row: there only
    // the root bus (id 0) is judged.
    if ((Board == nullptr && Bus != 0) || !Named.insert({Bus, Device}).second) continue;
    auto HasRow = [&](uint8_t B, uint8_t D) {
      return std::any_of(Pir.Slots.begin(), Pir.Slots.end(), [&](const PirSlot& S) { return S.Bus == B && S.Device() == D; });
    };
    bool Row = HasRow(Bus, Device);
    if (Board != nullptr) {
      uint8_t Behind = Bus;
      // Climbs one bridge at a time until a row is found or no bridge leads further up. A device
      // on bus 2 behind bridge 00:1E with secondary bus 2 is served by a row for bus 0, device
      // 0x1E. Bus numbers have 8 bits, so 256 steps cover any real chain, and the bound ends the
      // walk if the bridge data form a loop.
      for (unsigned Depth = 0; !Row && Depth < 256; ++Depth) {
        auto Bridge = std::find_if(Board->Functions.begin(), Board->Functions.end(), [&](const PciFunctionView& F) {
          // A bridge that gives its own bus as its secondary would lead the walk back to the same
          // bus, so it is not followed.
          return F.Bridge && F.Secondary == Behind && F.Bus != Behind;
        });
        if (Bridge == Board->Functions.end()) break;
        Row = HasRow(Bridge->Bus, Bridge->Device);
        Behind = Bridge->Bus;
      }
    }
    // In APIC mode the MP entry serves; only a PIC-mode consumer loses the
    // device, so this is advice rather than a broken table.
    if (!Row) {
      Out.push_back({Severity::Warning, "device " + PciName(Bus, Device, 0).substr(0, 5),
                     "has MP I/O interrupt entries (MP bus id " + std::to_string(E.SourceBus) +
                         ") but no $PIR slot entry, nor has a bridge above it: an operating system in PIC mode "
                         "cannot route it", "tables.device.no-pir-row"});
    }
  }
  for (const auto& [Source, To] : Inputs) {
    if (To.size() < 2) continue;
    std::string List;
    for (const auto& [Apic, Input] : To) {
      List += (List.empty() ? "" : ", ") + ("I/O APIC " + std::to_string(Apic) + " input " + std::to_string(Input));
    }
    std::string What = PciIds.count(Source.first) != 0 && (Source.second & 0x80) == 0
                           ? "dev " + Hex(Source.second >> 2, 2) + " " + PinName(Source.second & 3)
                           : "IRQ " + std::to_string(Source.second);
    Out.push_back({Severity::Violation, "MP I/O interrupt entries of bus " + std::to_string(Source.first) + " " + What,
                   "one source routed to " + std::to_string(To.size()) + " inputs: " + List, "tables.source.two-inputs"});
  }
  // The router is the bridge the ISA bus hangs from: on the bus its
  // hierarchy entry names, and (with the board known) an ISA bridge.
  std::string Router = PciName(Pir.RouterBus, Pir.RouterDevice(), Pir.RouterFunction());
  for (const MpBusHierarchy& H : Mp.BusHierarchies) {
    if (IsaIds.count(H.BusId) == 0) continue;
    // Bus ids are PCI bus numbers, so the parent id compares directly with the router's bus. A
    // parent not declared as a PCI bus says nothing about the router and is passed over.
    if (PciIds.count(H.ParentBus) != 0 && H.ParentBus != Pir.RouterBus) {
      Out.push_back({Severity::Violation, "$PIR router",
                     "router " + Router + " is not on PCI bus " + Hex(H.ParentBus, 2) + ", behind which the MP table puts ISA bus " +
                         std::to_string(H.BusId), "tables.router.not-behind-isa"});
    }
  }
  if (Board != nullptr && !IsaIds.empty()) {
    const PciFunctionView* F = Board->Find(Pir.RouterBus, Pir.RouterDevice(), Pir.RouterFunction());
    constexpr uint32_t kIsaBridgeClass = 0x0601;  // base class 06 (bridge), subclass 01 (ISA)
    // The shift drops the programming interface byte: 0x060100 becomes 0x0601. A router absent
    // from the board (F null) is not reported here, since ValidateLegacyMemory has done so before
    // calling.
    if (F != nullptr && (F->ClassCode >> 8) != kIsaBridgeClass) {
      Out.push_back({Severity::Violation, "$PIR router",
                     "router " + Router + " has class " + Hex(F->ClassCode, 6) +
                         ", not the ISA bridge (0x0601xx) the MP table's ISA bus sits behind", "tables.router.not-isa-bridge"});
    }
  }
}

// Holds each answered routing decision against both tables: the $PIR row must wire the pin to the
// same PIRQ, and the MP table needs a PCI entry for the pin and a level, active-low ISA entry for
// the IRQ. Either table may be missing; its half is then skipped and the other still runs.
void CheckRouting(const ValidationInput& In, const MpTable* Mp, const std::optional<PirTable>& Pir,
                  std::vector<Finding>& Out) {
  // Without a board or decisions there is no routing to compare, as with a bare image.
  if (In.Board == nullptr || In.Decisions == nullptr) return;
  std::vector<uint8_t> IsaIds;
  if (Mp != nullptr) {
    for (const MpBus& B : Mp->Buses) {
      if (B.Type.rfind("ISA", 0) == 0 || B.Type.rfind("EISA", 0) == 0) IsaIds.push_back(B.Id);
    }
  }
  std::set<std::pair<uint8_t, uint8_t>> Warned;
  for (const RoutingDecision& D : *In.Decisions) {
    if (!D.Answered) continue;
    std::string Where = PinName(D.Pin) + " of " + PciName(D.Bus, D.Device, D.Function) + " (" + PirqName(D.Pirq) +
                        ", IRQ " + std::to_string(D.Irq) + ")";
    if (Pir) {
      // The row must name the decision's own bus and device; unlike CrossCheckTables, no bridge
      // above is tried. The function plays no part, as a row covers the whole device.
      auto Row = std::find_if(Pir->Slots.begin(), Pir->Slots.end(), [&](const PirSlot& S) {
        return S.Bus == D.Bus && S.Device() == D.Device;
      });
      if (Row == Pir->Slots.end()) {
        Out.push_back({Severity::Violation, Where, "routed, but no $PIR slot entry names the device", "routing.pin.no-pir-row"});
      } else if (D.Pin < 4) {
        // The test on D.Pin keeps this index within the row's four pins.
        const PirLink& L = Row->Pins[D.Pin];
        auto Index = PirqOfLink(L.Link);
        // A link that maps to no PIRQ is taken as an unconnected pin.
        if (!Index) {
          Out.push_back({Severity::Violation, Where,
                         "routed, but its $PIR link is " + Hex(L.Link, 2) + ": the pin is not connected", "routing.pin.not-connected"});
        } else if (*Index != D.Pirq) {
          Out.push_back({Severity::Violation, Where, "routed to " + PirqName(D.Pirq) + ", but $PIR wires the pin to " +
                                                         PirqName(*Index), "routing.pin.other-line"});
        }
        // One warning per line and IRQ: every device on the line shares it.
        if (Index && D.Irq < 16 && (L.Bitmap & (1u << D.Irq)) == 0 && Warned.insert({D.Pirq, D.Irq}).second) {
          // Bit n of the bitmap stands for IRQ n, so IRQ 11 needs 0x0800; a bitmap of 0x0620
          // allows only 5, 9 and 10. The pair enters Warned only after the bitmap test fails, so a
          // device whose row allows the IRQ does not silence a later one whose row does not.
          Out.push_back({Severity::Warning, Where,
                         "IRQ " + std::to_string(D.Irq) + " is not in the $PIR IRQ bitmap " +
                             Hex(L.Bitmap, 4) + "; a consumer that honours the bitmap will not expect it", "routing.irq.not-in-bitmap"});
        }
      }
    }
    if (Mp == nullptr) continue;
    uint8_t BusId = D.Bus;
    // Device 0x1F with pin 1 gives 0x7D, the reverse of the split in CrossCheckTables. If its PIRQ
    // index is 2, the entry must lead to input 18.
    uint8_t SourceIrq = static_cast<uint8_t>(D.Device << 2 | D.Pin);
    uint8_t Input = static_cast<uint8_t>(kFirstPciInput + D.Pirq);
    bool Entry = std::any_of(Mp->IoInterrupts.begin(), Mp->IoInterrupts.end(), [&](const MpInterrupt& E) {
                   return E.SourceBus == BusId && E.SourceIrq == SourceIrq && E.DestinationInput == Input;
                 });
    if (!Entry) {
      Out.push_back({Severity::Violation, Where,
                     "an MP I/O interrupt entry from bus id " + std::to_string(BusId) + ", source IRQ " +
                         std::to_string(SourceIrq) + " (device " + std::to_string(D.Device) + " " + PinName(D.Pin) +
                         ") to I/O APIC input " + std::to_string(Input) + "; there is none", "routing.pin.no-mp-entry"});
    }
    // Keeps apart two faults: an entry for the IRQ with the wrong flags, and no entry at all.
    bool IsaSeen = false;
    for (const MpInterrupt& E : Mp->IoInterrupts) {
      if (std::find(IsaIds.begin(), IsaIds.end(), E.SourceBus) == IsaIds.end() || E.SourceIrq != D.Irq) continue;
      IsaSeen = true;
      if ((E.Flags & kPolarityMask) != kActiveLow || (E.Flags & kTriggerMask) != kLevel) {
        Out.push_back({Severity::Violation, "MP ISA interrupt entry of IRQ " + std::to_string(D.Irq),
                       "flags " + Hex(E.Flags, 4) + ", expected level-triggered and active-low (0x000F) since " +
                           Where + " shares the IRQ with PCI", "routing.isa.not-level-low"});
      }
    }
    // A table that declares no ISA or EISA bus is not asked for an ISA entry.
    if (!IsaSeen && !IsaIds.empty()) {
      Out.push_back({Severity::Violation, "MP ISA interrupt entries",
                     "an entry for IRQ " + std::to_string(D.Irq) + ", which " + Where + " is given; there is none", "routing.isa.no-entry"});
    }
  }
}

}  // namespace

// Knowing the board raises a missing $PIR from a warning to a violation, because an image alone
// does not show that one was due. Many messages state what was expected, followed by what was
// found.
std::vector<Finding> ValidateLegacyMemory(const ValidationInput& In) {
  std::vector<Finding> Out;
  bool Known = In.Board != nullptr;

  // $PIR: consumers take the first acceptable one on a 16-byte boundary of the F-segment.
  PirInMemory Found = ReadPirFromMemory(In.Legacy, In.Size, Out);
  // A table that was read but not accepted is treated as absent by every later check. It is not
  // reported as missing, because that test looks at the candidates.
  std::optional<PirTable> Pir = Found.Accepted ? Found.Table : std::nullopt;
  if (Found.Candidates.empty()) {
    Out.push_back({Known ? Severity::Violation : Severity::Warning, "$PIR",
                   "a \"$PIR\" table on a 16-byte boundary in 0xF0000-0xFFFFF; there is none", "pir.table.missing"});
  } else if (Pir && Known && In.Board->Find(Pir->RouterBus, Pir->RouterDevice(), Pir->RouterFunction()) == nullptr) {
    Out.push_back({Severity::Violation, "$PIR router",
                   "router location " + PciName(Pir->RouterBus, Pir->RouterDevice(), Pir->RouterFunction()) +
                       ", expected a function present on the board", "pir.router.absent"});
  }

  // MP: the floating pointer and the table it names.
  MpInMemory Mp = ReadMpFromMemory(In.Legacy, In.Size, Out, In.DumpStart);
  if (!Mp.FloatingPointerAddress) {
    // A missing pointer is a violation only if the board had one before.
    bool Expected = Known && In.Board->FloatingPointerBefore;
    Out.push_back({Expected ? Severity::Violation : Severity::Warning, "MP floating pointer",
                   Expected ? "the board's floating pointer structure; it is no longer found"
                            : "none where operating systems look for one: they will not see an MP table", "mp.fp.missing"});
  }
  if (Mp.Table && Known && In.Board->IoApicInputs) {
    std::map<uint8_t, size_t> Missing;  // input -> entries naming it
    for (const MpInterrupt& E : Mp.Table->IoInterrupts) {
      // Inputs count from 0, so with 24 redirection entries the last valid input is 23 and an
      // entry naming 24 is counted. The map yields one finding per input, in ascending order,
      // however many entries name it.
      if (E.DestinationInput >= *In.Board->IoApicInputs) ++Missing[E.DestinationInput];
    }
    for (auto [Input, Count] : Missing) {
      Out.push_back({Severity::Violation, "MP I/O interrupt entry to input " + std::to_string(Input),
                     "an input below " + std::to_string(*In.Board->IoApicInputs) +
                         ", the I/O APIC's redirection entries (" + std::to_string(Count) + " entries name it)", "mp.int.input-missing"});
    }
  }
  // Board fields the driver's table contradicts: an operating system goes
  // by the table, so it addresses an I/O APIC id the chip does not answer
  // to, or takes a processor's local APIC for one of version 0.
  if (Mp.Table && Known) {
    for (const MpIoApic& A : Mp.Table->IoApics) {
      // Only the entry at the board's own I/O APIC address is compared; an I/O APIC at another
      // address may carry any id.
      if (In.Board->IoApicId && A.Address == kBoardIoApicBase && A.Id != *In.Board->IoApicId) {
        Out.push_back({Severity::Warning, "I/O APIC " + std::to_string(A.Id),
                       "the MP table names id " + std::to_string(A.Id) + " for the I/O APIC at 0xFEC00000, whose id is " +
                           std::to_string(*In.Board->IoApicId) + " (the board's io_apic.id): operating systems will program it by the wrong id", "board.ioapic.id-contradicted"});
      }
    }
    size_t Unversioned = static_cast<size_t>(std::count_if(Mp.Table->Processors.begin(), Mp.Table->Processors.end(),
                                                           [](const MpProcessor& P) { return P.ApicVersion == 0; }));
    if (Unversioned != 0) {
      Out.push_back({Severity::Warning, "MP processor entries",
                     std::to_string(Unversioned) + " of " + std::to_string(Mp.Table->Processors.size()) +
                         " carry local APIC version 0: no apic_version record of the data hub reached the driver (it "
                         "takes the first one of the CPU data producer and never reads the hub's last record); "
                         "operating systems take version 0 for a discrete APIC", "board.lapic.version-zero"});
    }
  }
  // A dump with neither structure gives a legacy operating system nothing
  // to go by; that is not a clean image.
  if (!Known && Found.Candidates.empty() && !Mp.FloatingPointerAddress) {
    // Comes on top of the two warnings above, so that CountViolations is not zero for such an
    // image.
    Out.push_back({Severity::Violation, "image", "an MP floating pointer or a $PIR table; neither is there", "image.tables.none"});
  }
  if (Mp.Table && Pir) CrossCheckTables(*Mp.Table, *Pir, In.Board, Out);
  CheckRouting(In, Mp.Table ? &*Mp.Table : nullptr, Pir, Out);
  // A table no floating pointer names is still the board's: its faults are
  // named, so that they do not wait until a pointer is placed.
  if (In.BuiltMpTable && (!Mp.Table || Mp.Table->Address != *In.BuiltMpTable)) {
    std::vector<Finding> Built;
    // Decoded into a separate list so that each finding can be given its location prefix before it
    // joins Out.
    DecodeMpTableAt(In.Legacy, In.Size, *In.BuiltMpTable, Built);
    for (Finding& F : Built) {
      F.Where = "MP table built at " + Hex(*In.BuiltMpTable, 5) + " (no floating pointer names it), " + F.Where;
      Out.push_back(F);
    }
  }
  // Only an accepted table is passed on as the specification's choice, whereas the checks above
  // use Mp.Table whenever one was decoded.
  ConsumerTables Tables = FindConsumerTables(In.Legacy, In.Size, In.DumpStart, Mp.Accepted ? Mp.Table : std::nullopt, Out);
  // Judging against the wiring needs both the board and its wiring; with either missing, the
  // consumers' answers are only compared with each other.
  std::vector<Finding> Consumers = Known && In.Wiring != nullptr ? JudgeConsumersOnBoard(*In.Board, *In.Wiring, Tables, Pir)
                                                                  : JudgeConsumersInImage(Tables, Pir);
  Out.insert(Out.end(), Consumers.begin(), Consumers.end());
  return Out;
}

// The result points into Run and owns none of it, so Run must outlive it and stay unchanged while
// it is in use.
ValidationInput RunValidationInput(const RunOutcome& Run) {
  ValidationInput In{Run.Memory.data(), Run.Memory.size(), &Run.Board, &Run.Decisions};
  In.Wiring = &Run.Wiring;
  In.BuiltMpTable = MpTableCopiedTo(Run.Report);
  return In;
}

std::vector<Finding> CheckRun(const RunOutcome& Run) {
  std::vector<Finding> Out;
  // The root cause first: what is wrong with a table that was never handed
  // over follows from that.
  for (const TableNotHandedOver& T : TablesNotHandedOver(Run.Report)) {
    Out.push_back({Severity::Violation, T.Call,
                   "returned " + T.Status + (T.Note.empty() ? "" : " (" + T.Note + ")") + ": " + T.Table +
                       " was not handed over, and what follows about it comes from that",
                   "run.table.not-handed-over"});
  }
  if (!Run.Loaded) {
    Out.push_back({Severity::Violation, "ImageEntryPoint", "the driver to start and install its protocol", "run.driver.not-started"});
  }
  Out.insert(Out.end(), Run.BoardFindings.begin(), Run.BoardFindings.end());
  for (const std::string& V : Run.Violations) Out.push_back({Severity::Violation, "simulated machine", V, "machine.access.refused"});
  Out.insert(Out.end(), Run.FlowFindings.begin(), Run.FlowFindings.end());
  // If the driver never started, its memory is not judged: tables it had no chance to write would
  // only add findings that follow from the one above.
  if (Run.Loaded) {
    std::vector<Finding> Memory = ValidateLegacyMemory(RunValidationInput(Run));
    Out.insert(Out.end(), Memory.begin(), Memory.end());
  }
  return Out;
}

// Warnings are left out, so a result of zero does not mean an empty list.
size_t CountViolations(const std::vector<Finding>& Findings) {
  return static_cast<size_t>(std::count_if(Findings.begin(), Findings.end(),
                                           [](const Finding& F) { return F.Level == Severity::Violation; }));
}

Json FindingsJson(const std::vector<Finding>& Findings) {
  // Created as an array so that an empty list is written as [] and not as null.
  Json J = Json::array();
  for (const Finding& F : Findings) {
    Json One = {{"severity", F.Level == Severity::Violation ? "violation" : "warning"},
                {"where", F.Where},
                {"message", F.Message}};
    // The key is left out when a finding has no rule, so readers must not rely on it being there.
    if (!F.Rule.empty()) One["rule"] = F.Rule;
    J.push_back(One);
  }
  return J;
}

}  // namespace csmplat
