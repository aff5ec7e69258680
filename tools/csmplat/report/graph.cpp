/*
 * Draws the interrupt routing of a run as a Graphviz graph and writes it as DOT text or, through
 * the dot program, as an SVG. The picture combines the run's routing decisions, the MP and $PIR
 * tables read back from its memory, and the board's bridges. Nodes are joined purely by their
 * names, so each part of the graph has to spell a pin, line or input in the same way. Pins no
 * consumer can route, the bridges above them and lines that reach several inputs are red.
 */
#include "tools/csmplat/report/graph.h"

#include <spawn.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "tools/csmplat/decode/mp_view.h"
#include "tools/csmplat/decode/pir_decoder.h"
#include "tools/csmplat/judge/consumers.h"
#include "tools/csmplat/judge/validate.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so that dot inherits
// our environment.
extern char** environ;

namespace csmplat {

namespace {

// Type 0 is INT, the vectored interrupt of the MP specification; other types do not follow the
// PIRQ routing drawn here.
constexpr uint8_t kFixedInterrupt = 0;
constexpr unsigned kMostBridges = 256;  // bridges leading in a circle end the walk up

// Backslashes pass through unchanged, because labels use \n as Graphviz's line break. The text
// itself must not contain a quote.
std::string Quoted(const std::string& Text) { return "\"" + Text + "\""; }
std::string BusName(uint8_t Bus) {
  char Text[16];
  std::snprintf(Text, sizeof Text, "bus %02x", Bus);
  return Text;
}

// What each shape and line style stands for, drawn beside the routing.
constexpr const char* kLegend = R"(  subgraph "cluster_legend" {
    label="legend";
    "legend pin" [label="bb:dd.f INTx\ndevice pin"];
    "legend bridge" [shape=trapezium, label="bridge"];
    "legend line" [shape=ellipse, label="PIRQx\nrouter line"];
    "legend irq" [shape=octagon, label="IRQ n\nPIC mode"];
    "legend input" [shape=box3d, label="I/O APIC input n\nAPIC mode"];
    "legend bridge" -> "legend pin" [style=dotted, arrowhead=none, label="behind the bridge"];
    "legend pin" -> "legend line" [label="wired to"];
    "legend line" -> "legend irq" [label="routed to"];
    "legend line" -> "legend input" [style=dashed, label="MP entry"];
    "legend line" -> "legend input" [color=red, fontcolor=red, label="pins reach two inputs"];
  }
)";

bool EndsWith(const std::string& Text, const std::string& Tail) {
  // The length is tested first, as the unsigned subtraction would wrap for a text shorter than the
  // tail. Case counts, so ".SVG" does not match ".svg".
  return Text.size() >= Tail.size() && Text.compare(Text.size() - Tail.size(), Tail.size(), Tail) == 0;
}

}  // namespace

std::string RoutingGraph(const RunOutcome& Run) {
  std::ostringstream Out;
  Out << "digraph routing {\n  rankdir=LR;\n  node [shape=box, fontname=\"monospace\", fontsize=10];\n";
  // The MP entries as placed: which I/O APIC input each routed pin reaches.
  std::vector<Finding> Ignored;
  MpInMemory Mp = ReadMpFromMemory(Run.Memory.data(), Run.Memory.size(), Ignored);

  // Buses as clusters: the pins of their devices, the bridges leading on.
  std::map<uint8_t, std::vector<std::string>> PinsOnBus;
  for (const RoutingDecision& D : Run.Decisions) {
    // Decisions without an answer name no router line, so they add neither a pin here nor an edge
    // below.
    if (!D.Answered) continue;
    PinsOnBus[D.Bus].push_back(PciName(D.Bus, D.Device, D.Function) + " " + PinName(D.Pin));
  }
  // Pins that no consumer can route are drawn too, in red, with every
  // bridge above them: that is where to look.
  std::set<std::string> Unanswered, MarkedBridges;
  auto Pir = ReadPirFromMemory(Run.Memory.data(), Run.Memory.size(), Ignored);
  ConsumerTables Tables =
      FindConsumerTables(Run.Memory.data(), Run.Memory.size(), 0, Mp.Accepted ? Mp.Table : std::nullopt, Ignored);
  BridgeAbove Up = BridgesOf(Run.Board);
  for (const PinAnswers& P : AnswerEveryPin(Run.Board, Run.Wiring, Tables, Pir.Accepted ? Pir.Table : std::nullopt)) {
    if (!P.Unanswered()) continue;
    std::string Name = PciName(P.Pin.Bus, P.Pin.Device, P.Pin.Function) + " " + PinName(P.Pin.Pin);
    Unanswered.insert(Name);
    PinsOnBus[P.Pin.Bus].push_back(Name);
    const PciFunctionView* B = Up(P.Pin.Bus);
    // Each step moves to the bus the bridge itself sits on and asks for the bridge above that one,
    // until there is none.
    for (unsigned Depth = 0; B != nullptr && Depth < kMostBridges; ++Depth, B = Up(B->Bus)) {
      MarkedBridges.insert(PciName(B->Bus, B->Device, B->Function));
    }
  }
  std::set<uint8_t> Buses;
  for (const auto& [Bus, Pins] : PinsOnBus) Buses.insert(Bus);
  // Every bus on the way up, however deep the bridges nest.
  for (size_t Before = 0; Before != Buses.size();) {
    // Repeats until a pass adds nothing, because the board may list a bridge before the one below
    // it. With pins on bus 3 and the bridge from 1 to 2 listed ahead of the one from 2 to 3, the
    // first pass adds bus 2, the second bus 1, and the third ends the loop.
    Before = Buses.size();
    for (const PciFunctionView& F : Run.Board.Functions) {
      if (F.Bridge && Buses.count(F.Secondary) != 0) Buses.insert(F.Bus);
    }
  }
  for (uint8_t Bus : Buses) {
    // Graphviz draws a box around a subgraph only if its name starts with "cluster".
    Out << "  subgraph " << Quoted("cluster_bus_" + std::to_string(Bus)) << " {\n    label=" << Quoted(BusName(Bus))
        << ";\n";
    for (const std::string& Pin : PinsOnBus[Bus]) {
      bool Marked = Unanswered.count(Pin) != 0;
      Out << "    " << Quoted(Pin)
          << (Marked ? " [color=red, fontcolor=red, label=" + Quoted(Pin + "\\nno consumer can route it") + "]" : "")
          << ";\n";
    }
    for (const PciFunctionView& F : Run.Board.Functions) {
      // A bridge is drawn on the bus it sits on, and only if it leads to a bus that is drawn.
      if (F.Bus == Bus && F.Bridge && Buses.count(F.Secondary) != 0) {
        std::string Name = PciName(F.Bus, F.Device, F.Function);
        Out << "    " << Quoted(Name) << " [shape=trapezium, label="
            << Quoted(Name + "\\nbridge to " + BusName(F.Secondary))
            << (MarkedBridges.count(Name) != 0 ? ", color=red, fontcolor=red" : "") << "];\n";
      }
    }
    Out << "  }\n";
  }
  // A bridge leads to the pins behind it.
  for (const PciFunctionView& F : Run.Board.Functions) {
    if (!F.Bridge) continue;
    for (const std::string& Pin : PinsOnBus[F.Secondary]) {
      Out << "  " << Quoted(PciName(F.Bus, F.Device, F.Function)) << " -> " << Quoted(Pin)
          << " [style=dotted, arrowhead=none" << (Unanswered.count(Pin) != 0 ? ", color=red" : "") << "];\n";
    }
  }

  // Sets, so that pins sharing a line give one edge per line and target, not one per pin.
  std::set<std::pair<uint8_t, uint8_t>> LineIrq, LineInput;
  std::set<uint8_t> Lines, Irqs, Inputs;
  for (const RoutingDecision& D : Run.Decisions) {
    if (!D.Answered) continue;
    std::string Pin = PciName(D.Bus, D.Device, D.Function) + " " + PinName(D.Pin);
    Out << "  " << Quoted(Pin) << " -> " << Quoted(PirqName(D.Pirq)) << ";\n";
    Lines.insert(D.Pirq);
    Irqs.insert(D.Irq);
    LineIrq.insert({D.Pirq, D.Irq});
    if (!Mp.Table) continue;
    // The source number of a PCI interrupt entry: device 3, INTC is 3 << 2 | 2, which is 14. An
    // entry has to match in type, bus and this number to belong to the pin.
    uint8_t Source = static_cast<uint8_t>(D.Device << 2 | D.Pin);
    for (const MpInterrupt& E : Mp.Table->IoInterrupts) {
      if (E.InterruptType != kFixedInterrupt || E.SourceBus != D.Bus || E.SourceIrq != Source) {
        continue;
      }
      LineInput.insert({D.Pirq, E.DestinationInput});
      Inputs.insert(E.DestinationInput);
    }
  }
  for (uint8_t L : Lines) Out << "  " << Quoted(PirqName(L)) << " [shape=ellipse];\n";
  for (uint8_t I : Irqs) Out << "  " << Quoted("IRQ " + std::to_string(I)) << " [shape=octagon];\n";
  for (uint8_t I : Inputs) {
    Out << "  " << Quoted("I/O APIC input " + std::to_string(I)) << " [shape=box3d];\n";
  }
  for (auto [L, I] : LineIrq) Out << "  " << Quoted(PirqName(L)) << " -> " << Quoted("IRQ " + std::to_string(I)) << ";\n";
  // A line whose pins reach more than one input is drawn in red: the MP
  // entries and the PIRQ routing disagree for some pin.
  std::map<uint8_t, size_t> InputsOfLine;
  // The pairs are distinct, so this counts different inputs: a line paired with inputs 16 and 18
  // gets 2, and both its edges turn red.
  for (auto [L, I] : LineInput) ++InputsOfLine[L];
  for (auto [L, I] : LineInput) {
    Out << "  " << Quoted(PirqName(L)) << " -> " << Quoted("I/O APIC input " + std::to_string(I))
        << (InputsOfLine[L] > 1 ? " [color=red, fontcolor=red, label=\"disagrees\"]" : " [style=dashed]") << ";\n";
  }
  Out << kLegend << "}\n";
  return Out.str();
}

// Returns an empty text on success and a message otherwise. The ending of Path picks the format.
std::string WriteRoutingGraph(const RunOutcome& Run, const std::string& Path) {
  std::string Dot = RoutingGraph(Run);
  if (EndsWith(Path, ".dot")) {
    std::ofstream File(Path, std::ios::trunc);
    File << Dot;
    File.close();  // a full disk may show only when the last bytes go out
    // The stream's state covers opening, writing and closing at once.
    return File ? "" : Path + ": cannot write the graph";
  }
  if (!EndsWith(Path, ".svg")) return Path + ": expected a file name ending in .dot or .svg";
  // dot runs with its arguments as given, never through a shell.
  // A file of our own (mkstemp), never a guessable name another user could plant.
  std::string Input = (std::filesystem::temp_directory_path() / "csmplat-graph-XXXXXX").string();
  // mkstemp replaces the X's in place, so from here on Input holds the real file name.
  int Descriptor = mkstemp(Input.data());
  if (Descriptor < 0) return "cannot make a temporary file for the graph";
  // A write that stores only part of the graph counts as a failure too.
  bool Written = ::write(Descriptor, Dot.data(), Dot.size()) == static_cast<ssize_t>(Dot.size());
  ::close(Descriptor);
  std::filesystem::path Temporary = Input;
  if (!Written) {
    std::filesystem::remove(Temporary);
    return Input + ": cannot write the graph";
  }
  // The list must end with a null pointer. Its entries point into Path and Input, which have to
  // stay unchanged until the child is started.
  std::vector<char*> Arguments = {const_cast<char*>("dot"), const_cast<char*>("-Tsvg"), const_cast<char*>("-o"),
                                  const_cast<char*>(Path.c_str()), Input.data(), nullptr};
  pid_t Child = 0;
  int Spawned = posix_spawnp(&Child, "dot", nullptr, nullptr, Arguments.data(), environ);
  int Status = 0;
  // The temporary file may go only after dot has ended, since dot reads its input from it.
  if (Spawned == 0) waitpid(Child, &Status, 0);
  std::filesystem::remove(Temporary);
  if (Spawned != 0) return Path + ": drawing an SVG needs Graphviz's dot, which is not installed (write a .dot file instead)";
  // Covers a dot that was ended by a signal as well as one that reported an error. On some systems
  // a program that cannot be started shows up here, as exit status 127.
  if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0) return Path + ": dot could not draw the graph";
  return "";
}

}  // namespace csmplat
