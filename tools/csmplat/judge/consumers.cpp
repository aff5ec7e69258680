// The consumers' answers are computed from the decoded tables alone, the
// way each operating system reads them; nothing here calls or mirrors the
// driver's writers. The wiring they are held against is the board's: its
// routing rows and its bridges.
#include "tools/csmplat/judge/consumers.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "tools/csmplat/common/format.h"
#include "tools/csmplat/decode/mp_view.h"

namespace csmplat {

namespace {

constexpr uint8_t kFirstPciInput = 16;  // PIRQ index i arrives at I/O APIC input 16 + i
constexpr uint8_t kFixedInterrupt = 0;  // INT: the type that routes a source to an input
constexpr uint8_t kAllIoApics = 0xFF;
constexpr uint8_t kSlotMask = 0x1F;
constexpr uint8_t kHardwiredLink = 0xF0;  // a link 0xFn names IRQ n itself, no router
// Bridges are followed no further than a bus number can nest, so a board
// whose bridges lead in a circle cannot keep a walk going.
constexpr unsigned kMostBridges = 256;
constexpr size_t kSearchedKiB = 1024;

std::string PinText(const DevicePin& P) { return PinName(P.Pin) + " of " + PciName(P.Bus, P.Device, P.Function); }
std::string SlotText(uint8_t Device, uint8_t Pin) { return "dev " + Hex(Device, 2) + " " + PinName(Pin); }

// The pin a device's interrupt reaches its bridge on.
uint8_t Rotated(const DevicePin& P) { return static_cast<uint8_t>((P.Pin + P.Device) % 4); }

// One step up: the bridge's own pin that the device's pin arrives on, and
// the words for it ("bridge 05:00.0 INTC" after those of earlier steps).
bool StepUp(const BridgeAbove& Up, DevicePin& At, std::string& Path) {
  const PciFunctionView* B = Up(At.Bus);
  if (B == nullptr) return false;
  At = {B->Bus, B->Device, B->Function, Rotated(At)};
  Path += (Path.empty() ? "through bridge " : ", bridge ") + PciName(At.Bus, At.Device, At.Function) + " " +
          PinName(At.Pin);
  return true;
}

// "(through bridge 05:00.0 INTC: what)" or "(what)".
std::string Via(const std::string& Path, const std::string& What) {
  return "(" + Path + (Path.empty() ? "" : ": ") + What + ")";
}

// Linux marks every bus id a bus entry declares as not PCI unless its type
// starts with "PCI"; an id no entry declares stays PCI.
bool LinuxCountsAsPci(const MpTable& T, uint8_t Id) {
  bool Pci = true;
  for (const MpBus& B : T.Buses) {
    if (B.Id == Id) Pci = B.Type.rfind("PCI", 0) == 0;
  }
  return Pci;
}

bool LinuxKnowsIoApic(const MpTable& T, uint8_t Id) {
  return Id == kAllIoApics ||
         std::any_of(T.IoApics.begin(), T.IoApics.end(), [&](const MpIoApic& A) { return A.Id == Id; });
}

// The entry Linux takes for a slot and pin: the exact pin at once, or else
// the first entry of the slot as its best guess.
const MpInterrupt* LinuxEntry(const MpTable& T, const DevicePin& At, bool& Exact) {
  if (!LinuxCountsAsPci(T, At.Bus)) return nullptr;
  const MpInterrupt* Guess = nullptr;
  for (const MpInterrupt& E : T.IoInterrupts) {
    if (E.SourceBus != At.Bus || E.InterruptType != kFixedInterrupt || ((E.SourceIrq >> 2) & kSlotMask) != At.Device ||
        !LinuxKnowsIoApic(T, E.DestinationId)) {
      continue;
    }
    if ((E.SourceIrq & 3) == At.Pin) {
      Exact = true;
      return &E;
    }
    if (Guess == nullptr) Guess = &E;
  }
  Exact = false;
  return Guess;
}

uint8_t DestinationApic(const MpTable& T, const MpInterrupt& E) {
  // "All I/O APICs" is the first one Linux knows.
  if (E.DestinationId == kAllIoApics && !T.IoApics.empty()) return T.IoApics.front().Id;
  return E.DestinationId;
}

std::string EntryText(const MpInterrupt& E) {
  return "MP entry from bus id " + std::to_string(E.SourceBus) + ", " +
         SlotText((E.SourceIrq >> 2) & kSlotMask, E.SourceIrq & 3);
}

// FreeBSD's pci0: the id of the first bus entry of type PCI.
std::optional<uint8_t> FirstPciBusId(const MpTable& T) {
  for (const MpBus& B : T.Buses) {
    if (B.Type == "PCI   ") return B.Id;
  }
  return std::nullopt;
}

// FreeBSD takes over a bridge's routing from the table when the bridge's
// secondary bus is a PCI bus of the table with interrupt entries.
bool FreeBsdRoutesByTable(const MpTable& T, unsigned Id) {
  if (Id > 0xFF) return false;
  bool Pci = false;
  for (const MpBus& B : T.Buses) {
    if (B.Id == Id) Pci = B.Type == "PCI   ";
  }
  return Pci && std::any_of(T.IoInterrupts.begin(), T.IoInterrupts.end(),
                            [&](const MpInterrupt& E) { return E.SourceBus == Id; });
}

// Linux's slot entry: the exact device and function first, else the first
// entry of the device on the bus.
const PirSlot* LinuxPirRow(const PirTable& Pir, const DevicePin& At) {
  const PirSlot* SameDevice = nullptr;
  for (const PirSlot& S : Pir.Slots) {
    if (S.Bus != At.Bus) continue;
    if (S.DeviceByte == (At.Device << 3 | At.Function)) return &S;
    if (SameDevice == nullptr && S.Device() == At.Device) SameDevice = &S;
  }
  return SameDevice;
}

std::string LineText(uint8_t Link) {
  auto Index = PirqOfLink(Link);
  return "link " + Hex(Link, 2) + (Index ? " (" + PirqName(*Index) + ")" : "");
}

bool TakenByConsumer(const uint8_t* Legacy, uint32_t At) { return !MpFloatingPointerRejection(Legacy + At); }

std::optional<uint32_t> FirstTaken(const uint8_t* Legacy, const std::vector<uint32_t>& Candidates) {
  for (uint32_t At : Candidates) {
    if (TakenByConsumer(Legacy, At)) return At;
  }
  return std::nullopt;
}

uint32_t TablePointerOf(const uint8_t* Legacy, uint32_t Pointer) {
  const uint8_t* P = Legacy + Pointer + 4;
  return static_cast<uint32_t>(P[0] | P[1] << 8 | P[2] << 16 | static_cast<uint32_t>(P[3]) << 24);
}

constexpr const char* kLinuxSearch = "Linux (0x0-0x3FF, 0x9FC00-0x9FFFF, 0xF0000-0xFFFFF, then the EBDA's first KiB)";
constexpr const char* kSpecSearch =
    "FreeBSD and the MultiProcessor Specification (the EBDA's first KiB, or without an EBDA the top KiB of base "
    "memory, then 0xF0000-0xFFFFF)";

enum Consumer : size_t { kLinuxApic, kLinuxPic, kFreeBsd, kConsumers };
constexpr const char* kConsumerName[kConsumers] = {"Linux in APIC mode", "Linux in PIC mode", "FreeBSD"};
constexpr const char* kConsumerRule[kConsumers] = {"consumer.linux-apic", "consumer.linux-pic", "consumer.freebsd"};

}  // namespace

BridgeAbove BridgesOf(const BoardView& Board) {
  return [&Board](uint8_t Bus) -> const PciFunctionView* {
    for (const PciFunctionView& F : Board.Functions) {
      if (F.Bridge && F.Secondary == Bus && F.Bus != Bus) return &F;
    }
    return nullptr;
  };
}

ConsumerAnswer LinuxApicAnswer(const MpTable& Table, const BridgeAbove& Up, DevicePin Pin) {
  ConsumerAnswer A;
  std::string Path;
  DevicePin At = Pin;
  for (unsigned Depth = 0; Depth <= kMostBridges; ++Depth) {
    bool Exact = false;
    if (const MpInterrupt* E = LinuxEntry(Table, At, Exact)) {
      A.Found = true;
      A.ApicId = DestinationApic(Table, *E);
      A.Input = E->DestinationInput;
      A.Text = "sends it to I/O APIC " + std::to_string(A.ApicId) + " input " + std::to_string(A.Input) + " " +
               Via(Path, EntryText(*E) + (Exact ? "" : ", the first of the slot, for want of one with the pin"));
      return A;
    }
    if (!StepUp(Up, At, Path)) break;
  }
  A.Text = std::string("finds no MP I/O interrupt entry from bus id ") + std::to_string(Pin.Bus) + " for the slot" +
           (Path.empty() ? "" : ", nor for a bridge above it");
  return A;
}

ConsumerAnswer FreeBsdAnswer(const MpTable& Table, const BridgeAbove& Up, DevicePin Pin) {
  ConsumerAnswer A;
  auto Pci0 = FirstPciBusId(Table);
  if (!Pci0) {
    A.Text = "finds no bus entry of type PCI, so it routes no PCI interrupt through the table";
    return A;
  }
  std::string Path;
  DevicePin At = Pin;
  for (unsigned Depth = 0; Depth <= kMostBridges; ++Depth) {
    unsigned Id = At.Bus + *Pci0;
    if (Up(At.Bus) != nullptr && !FreeBsdRoutesByTable(Table, Id)) {
      StepUp(Up, At, Path);
      continue;
    }
    uint8_t SourceIrq = static_cast<uint8_t>(At.Device << 2 | At.Pin);
    std::set<std::pair<uint8_t, uint8_t>> Inputs;
    for (const MpInterrupt& E : Table.IoInterrupts) {
      if (Id <= 0xFF && E.SourceBus == Id && E.SourceIrq == SourceIrq)
        Inputs.insert({E.DestinationId, E.DestinationInput});
    }
    std::string Source = "bus id " + std::to_string(Id) + " (bus " + Hex(At.Bus, 2) + " + " + std::to_string(*Pci0) +
                         "), source IRQ " + std::to_string(SourceIrq) + " (" + SlotText(At.Device, At.Pin) + ")";
    if (Inputs.size() == 1) {
      A.Found = true;
      A.ApicId = Inputs.begin()->first;
      A.Input = Inputs.begin()->second;
      A.Text = "sends it to I/O APIC " + std::to_string(A.ApicId) + " input " + std::to_string(A.Input) + " " +
               Via(Path, "MP entry from " + Source);
    } else if (Inputs.empty()) {
      A.Text = "finds no MP I/O interrupt entry from " + Source + (Path.empty() ? "" : " (asked " + Path + ")");
    } else {
      A.Text = "finds MP entries from " + Source + " naming " + std::to_string(Inputs.size()) +
               " inputs, which stops it at an assertion" + (Path.empty() ? "" : " (asked " + Path + ")");
    }
    return A;
  }
  A.Text = "finds the bridges above bus " + Hex(Pin.Bus, 2) + " leading in a circle";
  return A;
}

ConsumerAnswer LinuxPicAnswer(const PirTable& Pir, const RouterConfig& Router, const BridgeAbove& Up, DevicePin Pin) {
  ConsumerAnswer A;
  std::string Path;
  DevicePin At = Pin;
  const PirSlot* Row = LinuxPirRow(Pir, At);
  for (unsigned Depth = 0; Row == nullptr && Depth < kMostBridges && StepUp(Up, At, Path); ++Depth) {
    Row = LinuxPirRow(Pir, At);
  }
  if (Row == nullptr) {
    A.Text =
        std::string("finds no $PIR slot entry for the device") + (Path.empty() ? "" : " nor for a bridge above it");
    return A;
  }
  std::string Entry = "$PIR slot entry of bus " + Hex(Row->Bus, 2) + " device " + Hex(Row->Device(), 2);
  uint8_t Link = Row->Pins[At.Pin].Link;
  if (Link == 0) {
    A.Text = "finds link 0 for " + PinName(At.Pin) + ", not connected, " + Via(Path, Entry);
    return A;
  }
  A.Found = true;
  A.Link = Link;
  std::string Irq;
  if ((Link & kHardwiredLink) == kHardwiredLink) {
    A.Irq = Link & 0x0F;
    Irq = "IRQ " + std::to_string(A.Irq) + " as the link names it";
  } else if (const std::array<uint8_t, 256>* Config = Router(Pir.RouterBus, Pir.RouterDevice(), Pir.RouterFunction())) {
    // The route register the link names; a value of 16 or more holds no IRQ.
    uint8_t Value = (*Config)[Link];
    A.Irq = Value < 16 ? Value : 0;
    Irq = A.Irq != 0 ? "IRQ " + std::to_string(A.Irq) + " from the router"
                     : "no IRQ in the router yet (it picks one of the bitmap " + Hex(Row->Pins[At.Pin].Bitmap, 4) + ")";
  } else {
    Irq = "no router at " + PciName(Pir.RouterBus, Pir.RouterDevice(), Pir.RouterFunction()) + " to ask for its IRQ";
  }
  A.Text = "uses " + LineText(Link) + ", " + Irq + " " + Via(Path, Entry);
  return A;
}

std::vector<uint32_t> LinuxFloatingPointerCandidates(const uint8_t* Legacy, size_t Size) {
  std::vector<uint32_t> Found;
  if (Legacy == nullptr) return Found;
  auto Scan = [&](uint64_t Start, uint64_t Length) {
    for (uint64_t A = Start; A < Start + Length && A + 16 <= Size; A += 16) {
      if (std::equal(Legacy + A, Legacy + A + 4, "_MP_") && std::find(Found.begin(), Found.end(), A) == Found.end()) {
        Found.push_back(static_cast<uint32_t>(A));
      }
    }
  };
  constexpr uint64_t kBdaEbdaSegment = 0x40E, kBelow640KiB = 639 * 1024;
  Scan(0, kSearchedKiB);
  Scan(kBelow640KiB, kSearchedKiB);
  Scan(kBiosAreaStart, kLegacyEnd - kBiosAreaStart);
  if (Size > kBdaEbdaSegment + 1) {
    uint64_t Ebda = static_cast<uint64_t>(Legacy[kBdaEbdaSegment] | Legacy[kBdaEbdaSegment + 1] << 8) * 16;
    if (Ebda != 0) Scan(Ebda, kSearchedKiB);
  }
  return Found;
}

ConsumerTables FindConsumerTables(const uint8_t* Legacy, size_t Size, uint32_t DumpStart,
                                  const std::optional<MpTable>& SpecTable, std::vector<Finding>& Findings) {
  ConsumerTables T;
  T.Spec.Pointer = FirstTaken(Legacy, FindMpFloatingPointers(Legacy, Size));
  T.Linux.Pointer = FirstTaken(Legacy, LinuxFloatingPointerCandidates(Legacy, Size));
  auto Where = [](uint32_t At) { return "MP floating pointer at " + Hex(At); };
  if (T.Linux.Pointer && !T.Spec.Pointer) {
    Findings.push_back({Severity::Violation, Where(*T.Linux.Pointer),
                        std::string("only ") + kLinuxSearch + " finds it; " + kSpecSearch +
                            " never do, and they run without the MP table",
                        "mp.fp.missed-by-freebsd"});
  } else if (T.Spec.Pointer && !T.Linux.Pointer) {
    Findings.push_back(
        {Severity::Violation, Where(*T.Spec.Pointer),
         std::string(kSpecSearch) + " find it; " + kLinuxSearch + " never does, and runs without the MP table",
         "mp.fp.missed-by-linux"});
  } else if (T.Spec.Pointer && T.Linux.Pointer && *T.Spec.Pointer != *T.Linux.Pointer) {
    uint32_t LinuxTable = TablePointerOf(Legacy, *T.Linux.Pointer),
             SpecTablePointer = TablePointerOf(Legacy, *T.Spec.Pointer);
    Findings.push_back({Severity::Warning, "MP floating pointer",
                        "consumers take different ones: Linux the one at " + Hex(*T.Linux.Pointer) +
                            ", FreeBSD and the MultiProcessor Specification the one at " + Hex(*T.Spec.Pointer) +
                            (LinuxTable == SpecTablePointer ? "; both name the table at " + Hex(LinuxTable)
                                                            : "; they name different tables, at " + Hex(LinuxTable) +
                                                                  " and " + Hex(SpecTablePointer)),
                        "mp.fp.consumers-differ"});
  }
  std::set<uint32_t> Warned;
  for (ConsumerTable* C : {&T.Spec, &T.Linux}) {
    if (!C->Pointer) continue;
    C->Default = Legacy[*C->Pointer + 11];
    uint32_t Table = TablePointerOf(Legacy, *C->Pointer);
    if (C->Default != 0 && Table != 0 && Warned.insert(*C->Pointer).second) {
      Findings.push_back({Severity::Warning, Where(*C->Pointer),
                          "feature byte 1 asks for default configuration " + std::to_string(C->Default) +
                              " beside a table pointer (" + Hex(Table) +
                              "): consumers use the default configuration and ignore the table",
                          "mp.fp.default-config"});
    }
  }
  if (T.Spec.Pointer && T.Spec.Default == 0) T.Spec.Table = SpecTable;
  if (T.Linux.Pointer && T.Linux.Default == 0) {
    uint32_t Table = TablePointerOf(Legacy, *T.Linux.Pointer);
    if (T.Spec.Pointer && TablePointerOf(Legacy, *T.Spec.Pointer) == Table) {
      T.Linux.Table = SpecTable;
    } else if (Table >= DumpStart && Table != 0) {
      // Only Linux reads this table: its faults are judged as Linux meets them.
      std::vector<Finding> Own;
      T.Linux.Table = DecodeMpTableAt(Legacy, Size, Table, Own);
      for (Finding& F : Own) {
        F.Where = "the MP table Linux reads, " + F.Where;
        Findings.push_back(F);
      }
    }
  }
  return T;
}

bool PinAnswers::Unanswered() const {
  bool Asked = false;
  for (const auto& A : Answers) {
    if (!A) continue;
    Asked = true;
    if (A->Found) return false;
  }
  return Asked;
}

std::vector<PinAnswers> AnswerEveryPin(const BoardView& Board, const BoardWiring& Wiring, const ConsumerTables& Tables,
                                       const std::optional<PirTable>& Pir) {
  BridgeAbove Up = BridgesOf(Board);
  RouterConfig Router = [&](uint8_t Bus, uint8_t Device, uint8_t Function) -> const std::array<uint8_t, 256>* {
    for (size_t I = 0; I < Board.Functions.size() && I < Wiring.ConfigAfter.size(); ++I) {
      const PciFunctionView& F = Board.Functions[I];
      if (F.Bus == Bus && F.Device == Device && F.Function == Function) return &Wiring.ConfigAfter[I];
    }
    return nullptr;
  };
  // A consumer that finds no floating pointer, or a table it ignores, does
  // not run in APIC mode at all; one that finds a default configuration does
  // and has no entry for any PCI device.
  auto ApicAnswer = [&](const ConsumerTable& C, auto&& Model, const DevicePin& P) -> std::optional<ConsumerAnswer> {
    if (!C.Pointer) return std::nullopt;
    if (C.Table) return Model(*C.Table, Up, P);
    ConsumerAnswer None;
    None.Text = C.Default != 0 ? "default configuration " + std::to_string(C.Default) + ", which has no PCI entries"
                               : "an MP table it cannot read";
    return None;
  };
  std::vector<PinAnswers> All;
  for (size_t I = 0; I < Board.Functions.size(); ++I) {
    const PciFunctionView& F = Board.Functions[I];
    if (F.InterruptPin < 1 || F.InterruptPin > 4) continue;
    PinAnswers P;
    P.Pin = {F.Bus, F.Device, F.Function, static_cast<uint8_t>(F.InterruptPin - 1)};
    if (I < Wiring.Lines.size()) P.Wired = Wiring.Lines[I];
    P.Answers[kLinuxApic] = ApicAnswer(Tables.Linux, LinuxApicAnswer, P.Pin);
    P.Answers[kFreeBsd] = ApicAnswer(Tables.Spec, FreeBsdAnswer, P.Pin);
    if (Pir) P.Answers[kLinuxPic] = LinuxPicAnswer(*Pir, Router, Up, P.Pin);
    All.push_back(P);
  }
  return All;
}

std::vector<Finding> JudgeConsumersOnBoard(const BoardView& Board, const BoardWiring& Wiring,
                                           const ConsumerTables& Tables, const std::optional<PirTable>& Pir) {
  std::vector<Finding> Out;
  for (const PinAnswers& P : AnswerEveryPin(Board, Wiring, Tables, Pir)) {
    std::string Wired;
    if (P.Wired) {
      Wired = "the board wires it " + (P.Wired->Row.empty() ? "" : "(by " + P.Wired->Row + ") ") + "to " +
              PirqName(P.Wired->Pirq) + ": I/O APIC input " + std::to_string(kFirstPciInput + P.Wired->Pirq) + ", " +
              (P.Wired->Irq != 0 ? "IRQ " + std::to_string(P.Wired->Irq) : "no IRQ routed");
    }
    if (P.Unanswered()) {
      std::string Each;
      for (size_t C = 0; C < kConsumers; ++C) {
        if (P.Answers[C]) Each += std::string(kConsumerName[C]) + " " + P.Answers[C]->Text + "; ";
      }
      Out.push_back({P.Wired ? Severity::Violation : Severity::Warning, PinText(P.Pin),
                     "no consumer can route it (" + Each.substr(0, Each.size() - 2) + "); " +
                         (P.Wired ? Wired : "the board's routing rows do not wire it either"),
                     "consumer.pin.unanswered"});
      continue;
    }
    if (!P.Wired) continue;  // nothing to hold the answers against
    for (size_t C = 0; C < kConsumers; ++C) {
      if (!P.Answers[C]) continue;
      const ConsumerAnswer& A = *P.Answers[C];
      bool Right = C == kLinuxPic ? A.Found && PirqOfLink(A.Link) == P.Wired->Pirq
                                  : A.Found && A.Input == kFirstPciInput + P.Wired->Pirq;
      if (Right) continue;
      std::string Rule = std::string(kConsumerRule[C]) + (!A.Found ? (C == kLinuxPic ? ".no-row" : ".no-entry")
                                                                   : (C == kLinuxPic ? ".wrong-link" : ".wrong-input"));
      Out.push_back({Severity::Violation, PinText(P.Pin),
                     std::string(kConsumerName[C]) + " " + A.Text +
                         (A.Found ? "" : ", so the device gets no interrupt") + "; " + Wired,
                     Rule});
    }
  }
  return Out;
}

std::vector<Finding> JudgeConsumersInImage(const ConsumerTables& Tables, const std::optional<PirTable>& Pir) {
  // Without the board there are no bridges to walk: every answer is the one
  // a device's own bus gives, and only answers that were found are compared.
  BridgeAbove NoBridges = [](uint8_t) -> const PciFunctionView* { return nullptr; };
  std::set<std::pair<uint8_t, uint8_t>> Devices;  // bus, device
  if (Pir) {
    for (const PirSlot& S : Pir->Slots) Devices.insert({S.Bus, S.Device()});
  }
  const MpTable* Linux = Tables.Linux.Table ? &*Tables.Linux.Table : nullptr;
  const MpTable* Spec = Tables.Spec.Table ? &*Tables.Spec.Table : nullptr;
  int Pci0 = -1;  // none: FreeBSD routes nothing through the table
  if (Spec != nullptr) Pci0 = FirstPciBusId(*Spec).value_or(-1);
  // The devices each MP consumer reads the entries as: Linux takes the
  // source bus id for the bus number, FreeBSD subtracts its pci0.
  for (const MpTable* T : {Linux, Spec}) {
    if (T == nullptr) continue;
    int Offset = T == Linux ? 0 : std::max(Pci0, 0);
    for (const MpInterrupt& E : T->IoInterrupts) {
      if (E.InterruptType != kFixedInterrupt || !LinuxCountsAsPci(*T, E.SourceBus) || (E.SourceIrq & 0x80) != 0)
        continue;
      if (E.SourceBus >= Offset)
        Devices.insert({static_cast<uint8_t>(E.SourceBus - Offset), (E.SourceIrq >> 2) & kSlotMask});
    }
  }
  std::vector<Finding> Out;
  for (auto [Bus, Device] : Devices) {
    for (uint8_t Pin = 0; Pin < 4; ++Pin) {
      DevicePin P{Bus, Device, 0, Pin};
      std::vector<std::pair<std::string, uint8_t>> Inputs;  // who, input
      if (Linux) {
        ConsumerAnswer A = LinuxApicAnswer(*Linux, NoBridges, P);
        if (A.Found) Inputs.push_back({std::string(kConsumerName[kLinuxApic]) + " " + A.Text, A.Input});
      }
      // FreeBSD asks the table only for the root bus and for buses the table
      // has entries for; elsewhere it would rotate through a bridge unseen.
      if (Spec != nullptr && Pci0 >= 0 &&
          (Bus == 0 || FreeBsdRoutesByTable(*Spec, static_cast<unsigned>(Bus + Pci0)))) {
        ConsumerAnswer A = FreeBsdAnswer(*Spec, NoBridges, P);
        if (A.Found) Inputs.push_back({std::string(kConsumerName[kFreeBsd]) + " " + A.Text, A.Input});
      }
      if (Pir) {
        const PirSlot* Row = LinuxPirRow(*Pir, P);
        auto Index = Row != nullptr ? PirqOfLink(Row->Pins[Pin].Link) : std::nullopt;
        if (Index) {
          Inputs.push_back({std::string(kConsumerName[kLinuxPic]) + " uses " + LineText(Row->Pins[Pin].Link) +
                                " of its $PIR slot entry, which reaches I/O APIC input " +
                                std::to_string(kFirstPciInput + *Index),
                            static_cast<uint8_t>(kFirstPciInput + *Index)});
        }
      }
      bool Differ =
          std::any_of(Inputs.begin(), Inputs.end(), [&](const auto& I) { return I.second != Inputs.front().second; });
      if (!Differ) continue;
      std::string List;
      for (const auto& [Who, Input] : Inputs) List += (List.empty() ? "" : "; ") + Who;
      Out.push_back({Severity::Violation, PinName(Pin) + " of device " + PciName(Bus, Device, 0).substr(0, 5),
                     "the consumers send it to different inputs: " + List, "consumer.image.disagree"});
    }
  }
  return Out;
}

}  // namespace csmplat
