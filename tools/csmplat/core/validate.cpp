/*
 * Judges legacy memory by what its consumers need and by what the board was told.
 * ValidateLegacyMemory reads the $PIR and MP tables, then lets CheckRouting compare them with the
 * recorded routing decisions. CheckRun puts the faults of the run itself in front of those
 * findings. The checks append to one list in order, and comparisons with the board are made only
 * when the caller supplies one.
 */
#include "tools/csmplat/core/validate.h"

#include <algorithm>
#include <map>
#include <set>

#include "sim/machine.h"
#include "tools/csmplat/core/mp_view.h"
#include "tools/csmplat/core/pir_decoder.h"

namespace csmplat {

namespace {

constexpr uint8_t kFirstPciInput = 16;  // PIRQ index i arrives at I/O APIC input 16 + i
// Polarity sits in bits 0-1 and trigger mode in bits 2-3. Both fields must hold 3, so flags of
// 0x000F pass, while 0, which leaves both to the bus's default, does not.
constexpr uint16_t kPolarityMask = 0x3, kTriggerMask = 0xC;
constexpr uint16_t kActiveLow = 0x3, kLevel = 0xC;

// PIRQ index of a $PIR link value: 0x60-0x63 are A-D, 0x68-0x6B are E-H.
std::optional<uint8_t> PirqIndexOfLink(uint8_t Link) {
  // Link 0x6A gives 0x6A - 0x68 + 4 = 6, which is PIRQG. Link 0 and the gap 0x64-0x67 give no
  // index.
  if (Link >= 0x60 && Link <= 0x63) return static_cast<uint8_t>(Link - 0x60);
  if (Link >= 0x68 && Link <= 0x6B) return static_cast<uint8_t>(Link - 0x68 + 4);
  return std::nullopt;
}

// The mask keeps the letter within A-D even for a pin number of 4 or more.
std::string PinName(uint8_t Pin) { return std::string("INT") + char('A' + (Pin & 3)); }
std::string PirqName(uint8_t Pirq) { return std::string("PIRQ") + char('A' + (Pirq & 7)); }

// MP bus ids of the board's PCI buses as this platform numbers them: bus 0
// takes id 0, the others follow in the order their first function is
// listed (a bus that held id 0 before bus 0 came up moves behind).
std::vector<uint8_t> PciBusOrder(const BoardView& Board) {
  // The position in this list is the MP bus id. Functions listed on buses 2, 3 and 0 build [2],
  // [2, 3] and then [0, 3, 2], so bus 3 has id 1 and bus 2 has id 2.
  std::vector<uint8_t> List;
  for (const PciFunctionView& F : Board.Functions) {
    if (std::find(List.begin(), List.end(), F.Bus) != List.end()) continue;
    if (F.Bus == 0 && !List.empty()) {
      List.push_back(List.front());
      List.front() = 0;
    } else {
      List.push_back(F.Bus);
    }
  }
  return List;
}

// Takes each answered decision through three separate comparisons: the device's $PIR slot entry,
// the MP entry for its PCI pin, and the MP ISA entry for its IRQ. A table that is not there is
// passed over, so one table can be checked without the other.
void CheckRouting(const ValidationInput& In, const MpTable* Mp, const std::optional<PirTable>& Pir,
                  std::vector<Finding>& Out) {
  if (In.Board == nullptr || In.Decisions == nullptr) return;
  std::vector<uint8_t> Order = PciBusOrder(*In.Board);
  std::vector<uint8_t> IsaIds;
  if (Mp != nullptr) {
    for (const MpBus& B : Mp->Buses) {
      // A prefix test, so a type padded with spaces, such as "ISA   ", matches too.
      if (B.Type.rfind("ISA", 0) == 0 || B.Type.rfind("EISA", 0) == 0) IsaIds.push_back(B.Id);
    }
  }
  // Pairs of PIRQ and IRQ that have already had a bitmap warning.
  std::set<std::pair<uint8_t, uint8_t>> Warned;
  for (const RoutingDecision& D : *In.Decisions) {
    if (!D.Answered) continue;
    std::string Where = PinName(D.Pin) + " of " + PciName(D.Bus, D.Device, D.Function) + " (" + PirqName(D.Pirq) +
                        ", IRQ " + std::to_string(D.Irq) + ")";
    if (Pir) {
      auto Row = std::find_if(Pir->Slots.begin(), Pir->Slots.end(), [&](const PirSlot& S) {
        // The function number is left out because a slot entry stands for the whole device.
        return S.Bus == D.Bus && S.Device() == D.Device;
      });
      if (Row == Pir->Slots.end()) {
        Out.push_back({Severity::Violation, Where, "routed, but no $PIR slot entry names the device"});
      } else if (D.Pin < 4) {
        // The condition above keeps the index within the four pins INTA to INTD.
        const PirLink& L = Row->Pins[D.Pin];
        auto Index = PirqIndexOfLink(L.Link);
        if (!Index) {
          Out.push_back({Severity::Violation, Where,
                         "routed, but its $PIR link is " + sim::Hex(L.Link, 2) + ": the pin is not connected"});
        } else if (*Index != D.Pirq) {
          Out.push_back({Severity::Violation, Where, "routed to " + PirqName(D.Pirq) + ", but $PIR wires the pin to " +
                                                         PirqName(*Index)});
        }
        // One warning per line and IRQ: every device on the line shares it.
        if (Index && D.Irq < 16 && (L.Bitmap & (1u << D.Irq)) == 0 && Warned.insert({D.Pirq, D.Irq}).second) {
          // Bit n of the bitmap stands for IRQ n: 0x0C00 allows 10 and 11, so IRQ 5 draws the
          // warning. The insert comes last in the condition so that a pair is recorded only when a
          // warning is really given.
          Out.push_back({Severity::Warning, Where,
                         "IRQ " + std::to_string(D.Irq) + " is not in the $PIR IRQ bitmap " +
                             sim::Hex(L.Bitmap, 4) + "; a consumer that honours the bitmap will not expect it"});
        }
      }
    }
    if (Mp == nullptr) continue;
    auto Id = std::find(Order.begin(), Order.end(), D.Bus);
    // For a bus the board does not list, this is one past the last id. The search below then fails
    // on its first test, and the message names that unused id.
    uint8_t BusId = static_cast<uint8_t>(Id - Order.begin());
    // A PCI source IRQ packs the device number above the two pin bits: device 31 with INTB gives
    // 31 * 4 + 1 = 125.
    uint8_t SourceIrq = static_cast<uint8_t>(D.Device << 2 | D.Pin);
    // PIRQC has index 2 and so arrives at input 18.
    uint8_t Input = static_cast<uint8_t>(kFirstPciInput + D.Pirq);
    bool Entry = Id != Order.end() && std::any_of(Mp->IoInterrupts.begin(), Mp->IoInterrupts.end(), [&](const MpInterrupt& E) {
                   return E.SourceBus == BusId && E.SourceIrq == SourceIrq && E.DestinationInput == Input;
                 });
    if (!Entry) {
      Out.push_back({Severity::Violation, Where,
                     "an MP I/O interrupt entry from bus id " + std::to_string(BusId) + ", source IRQ " +
                         std::to_string(SourceIrq) + " (device " + std::to_string(D.Device) + " " + PinName(D.Pin) +
                         ") to I/O APIC input " + std::to_string(Input) + "; there is none"});
    }
    bool IsaSeen = false;
    for (const MpInterrupt& E : Mp->IoInterrupts) {
      // For an ISA bus the source IRQ is the plain IRQ number, not the device and pin form used
      // above. The loop goes on after a match, so further entries for the same IRQ have their
      // flags checked too.
      if (std::find(IsaIds.begin(), IsaIds.end(), E.SourceBus) == IsaIds.end() || E.SourceIrq != D.Irq) continue;
      IsaSeen = true;
      if ((E.Flags & kPolarityMask) != kActiveLow || (E.Flags & kTriggerMask) != kLevel) {
        Out.push_back({Severity::Violation, "MP ISA interrupt entry of IRQ " + std::to_string(D.Irq),
                       "flags " + sim::Hex(E.Flags, 4) + ", expected level-triggered and active-low (0x000F) since " +
                           Where + " shares the IRQ with PCI"});
      }
    }
    // A table that declares no ISA or EISA bus is not expected to have such an entry.
    if (!IsaSeen && !IsaIds.empty()) {
      Out.push_back({Severity::Violation, "MP ISA interrupt entries",
                     "an entry for IRQ " + std::to_string(D.Irq) + ", which " + Where + " is given; there is none"});
    }
  }
}

}  // namespace

std::vector<Finding> ValidateLegacyMemory(const ValidationInput& In) {
  std::vector<Finding> Out;
  // With a known board a missing $PIR table is a violation. For a bare image it is only a warning,
  // because nothing says that the table was due.
  bool Known = In.Board != nullptr;

  // $PIR: consumers take the first one on a 16-byte boundary of the F-segment.
  std::optional<PirTable> Pir;
  std::vector<uint32_t> Tables = FindPirTables(In.Legacy, In.Size);
  if (Tables.empty()) {
    Out.push_back({Known ? Severity::Violation : Severity::Warning, "$PIR",
                   "a \"$PIR\" table on a 16-byte boundary in 0xF0000-0xFFFFF; there is none"});
  } else {
    if (Tables.size() > 1) {
      Out.push_back({Severity::Warning, "$PIR",
                     std::to_string(Tables.size()) + " tables found; consumers use the first, at " +
                         sim::Hex(Tables.front(), 5)});
    }
    // Decoding problems go straight into Out. Pir stays empty if the table cannot be decoded,
    // which also turns off the $PIR comparisons in CheckRouting.
    Pir = DecodePirTable(In.Legacy + Tables.front(), In.Size - Tables.front(), Tables.front(), Out);
    if (Pir && Known && In.Board->Find(Pir->RouterBus, Pir->RouterDevice(), Pir->RouterFunction()) == nullptr) {
      Out.push_back({Severity::Violation, "$PIR router",
                     "router location " + PciName(Pir->RouterBus, Pir->RouterDevice(), Pir->RouterFunction()) +
                         ", expected a function present on the board"});
    }
  }

  // MP: the floating pointer and the table it names.
  MpInMemory Mp = ReadMpFromMemory(In.Legacy, In.Size, Out);
  if (!Mp.FloatingPointerAddress) {
    // Losing the floating pointer is a violation only if the board had one before the run;
    // otherwise its absence is a warning.
    bool Expected = Known && In.Board->FloatingPointerBefore;
    Out.push_back({Expected ? Severity::Violation : Severity::Warning, "MP floating pointer",
                   Expected ? "the board's floating pointer structure; it is no longer found"
                            : "none where operating systems look for one: they will not see an MP table"});
  }
  if (Mp.Table && Known && In.Board->IoApicInputs) {
    std::map<uint8_t, size_t> Missing;  // input -> entries naming it
    for (const MpInterrupt& E : Mp.Table->IoInterrupts) {
      // With 24 inputs the valid numbers are 0-23. Three entries naming input 24 become one
      // finding with a count of 3, and the map lists the inputs in ascending order.
      if (E.DestinationInput >= *In.Board->IoApicInputs) ++Missing[E.DestinationInput];
    }
    for (auto [Input, Count] : Missing) {
      Out.push_back({Severity::Violation, "MP I/O interrupt entry to input " + std::to_string(Input),
                     "an input below " + std::to_string(*In.Board->IoApicInputs) +
                         ", the I/O APIC's redirection entries (" + std::to_string(Count) + " entries name it)"});
    }
  }
  // A dump with neither structure gives a legacy operating system nothing
  // to go by; that is not a clean image.
  if (!Known && Tables.empty() && !Mp.FloatingPointerAddress) {
    // Both absences were recorded above as mere warnings, so without this finding the violation
    // count could stay at 0 and inspect would report success.
    Out.push_back({Severity::Violation, "image", "an MP floating pointer or a $PIR table; neither is there"});
  }
  // The pointer refers to the local Mp and is used only during this call. It is null when no table
  // was decoded.
  CheckRouting(In, Mp.Table ? &*Mp.Table : nullptr, Pir, Out);
  return Out;
}

// Memory is validated only after a successful load. If the driver did not start, the load failure
// stands for itself and is not followed by findings about tables that were never placed.
std::vector<Finding> CheckRun(const RunOutcome& Run) {
  std::vector<Finding> Out;
  if (!Run.Loaded) {
    Out.push_back({Severity::Violation, "ImageEntryPoint", "the driver to start and install its protocol"});
  }
  for (const std::string& V : Run.Violations) Out.push_back({Severity::Violation, "simulated machine", V});
  Out.insert(Out.end(), Run.FlowFindings.begin(), Run.FlowFindings.end());
  if (Run.Loaded) {
    // ValidationInput holds pointers into Run, which must stay alive and unchanged during the
    // validation. Passing the board and the decisions turns on the checks that a bare image goes
    // without.
    ValidationInput In{Run.Memory.data(), Run.Memory.size(), &Run.Board, &Run.Decisions};
    std::vector<Finding> Memory = ValidateLegacyMemory(In);
    Out.insert(Out.end(), Memory.begin(), Memory.end());
  }
  return Out;
}

size_t CountViolations(const std::vector<Finding>& Findings) {
  return static_cast<size_t>(std::count_if(Findings.begin(), Findings.end(),
                                           [](const Finding& F) { return F.Level == Severity::Violation; }));
}

Json FindingsJson(const std::vector<Finding>& Findings) {
  Json J = Json::array();
  for (const Finding& F : Findings) {
    // Any level other than Violation is written as "warning", in step with the callers that get
    // the warning count by subtracting the violations from the total.
    J.push_back({{"severity", F.Level == Severity::Violation ? "violation" : "warning"},
                 {"where", F.Where},
                 {"message", F.Message}});
  }
  return J;
}

}  // namespace csmplat
