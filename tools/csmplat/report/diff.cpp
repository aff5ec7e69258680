/*
 * Compares two run reports by first reducing each to the same fixed list of named sections, every
 * one a map from a readable key to a readable value. DiffReports pairs the sections by position
 * and the entries by key, and the two renderers turn the resulting list into text or JSON. An
 * empty value stands for a key that one side lacks, all the way from the comparison to the output.
 * A report from a file has to pass ReportShapeProblem first, since the reduction reads required
 * fields without testing for them.
 */
#include "tools/csmplat/report/diff.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <deque>
#include <map>
#include <set>
#include <sstream>

#include "tools/csmplat/common/format.h"
#include "tools/csmplat/decode/mp_decoder.h"

namespace csmplat {

namespace {

// A deque: each section is filled through a reference kept while later ones are added.
using Meaning = std::deque<std::pair<std::string, std::map<std::string, std::string>>>;

// Strings come out without their JSON quotes, other values as JSON, so the number 5 and the string
// "5" compare as equal. Null becomes "none" and not an empty text, which the diff would take for a
// missing key.
std::string Text(const Json& V) {
  if (V.is_string()) return V.get<std::string>();
  if (V.is_null()) return "none";
  return V.dump();
}

// Keys that repeat (spare $PIR rows, two entries of one source) get "#2", "#3".
void Put(std::map<std::string, std::string>& Section, const std::string& Key, const std::string& Value) {
  std::string K = Key;
  // Repeats are numbered in the order they are read, so the second entry of a key in one report is
  // compared with the second in the other. Swapping two such entries therefore shows as two
  // changes.
  for (int N = 2; Section.count(K) != 0; ++N) K = Key + " #" + std::to_string(N);
  Section[K] = Value;
}

std::string PinsText(const Json& Pins) {
  std::string Out;
  const char* Names[] = {"INTA", "INTB", "INTC", "INTD"};
  // Names has four entries, so pins past the fourth are left out.
  for (size_t P = 0; P < Pins.size() && P < 4; ++P) {
    unsigned Link = Pins[P].value("link", 0u);
    Out += std::string(P == 0 ? "" : ", ") + Names[P] + " " +
           (Link == 0 ? std::string("-") : Hex(Link, 2) + "/" + Hex(Pins[P].value("irq_bitmap", 0u), 4));
  }
  return Out;
}

// Every section is added whether or not the report has data for it, and in the same order each
// time. DiffReports depends on this: it matches section S of one report with section S of the
// other. The report is const, and reading a missing key of a const JSON object with [] is
// undefined, so each optional field is tested or read through value() first.
Meaning MeaningOf(const Json& R) {
  Meaning M;
  auto& Routing = M.emplace_back("routing decisions", std::map<std::string, std::string>{}).second;
  if (R.contains("routing")) {
    for (const Json& D : R["routing"]) {
      // A pin without a router line keeps its note as the value, so a pin that gains or loses its
      // routing shows as one changed entry and not as a removal and an addition.
      Put(Routing, Text(D["device"]) + " " + Text(D["pin"]),
          D["pirq"].is_null() ? Text(D.value("note", Json("not routed"))) : Text(D["pirq"]) + " IRQ " + Text(D.value("irq", Json())));
    }
  }
  auto& PirHeader = M.emplace_back("$PIR header", std::map<std::string, std::string>{}).second;
  auto& PirRows = M.emplace_back("$PIR rows", std::map<std::string, std::string>{}).second;
  // When the $PIR did not decode, both sections stay empty, and each row of the other run then
  // shows as present on one side only.
  if (R.contains("pir") && R["pir"].is_object() && R["pir"].contains("decoded")) {
    const Json& P = R["pir"]["decoded"];
    // The checksum is not among these keys, so a changed checksum is not listed as a difference of
    // its own.
    for (const char* K : {"version", "table_size", "router", "pci_only_irqs", "compatible_router", "miniport"}) {
      if (P.contains(K)) PirHeader[K] = Text(P[K]);
    }
    for (const Json& S : P["slots"]) {
      char Key[32];
      // Two hex digits keep the map's text order equal to bus and device order. The buffer holds
      // even two full 32-bit values: 28 characters and the terminator.
      std::snprintf(Key, sizeof Key, "bus %02x device %02x", S["bus"].get<unsigned>(), S["device"].get<unsigned>());
      unsigned Slot = S["slot"].get<unsigned>();
      // The slot number is part of the value, so a device moved from slot 2 to slot 3 shows as a
      // change of one row. Slot 0 marks a device on the board.
      Put(PirRows, Key, (Slot == 0 ? std::string("on board") : "slot " + std::to_string(Slot)) + ": " + PinsText(S["pins"]));
    }
  }
  const Json* Mp = R.contains("mp") && R["mp"].is_object() && R["mp"].contains("decoded") ? &R["mp"]["decoded"] : nullptr;
  auto& Processors = M.emplace_back("MP processors", std::map<std::string, std::string>{}).second;
  auto& Buses = M.emplace_back("MP buses", std::map<std::string, std::string>{}).second;
  auto& Interrupts = M.emplace_back("MP interrupt entries", std::map<std::string, std::string>{}).second;
  auto& Others = M.emplace_back("MP other entries", std::map<std::string, std::string>{}).second;
  if (Mp != nullptr) {
    // Filled from the bus entries before any interrupt entry is read, because the type of the
    // source bus decides how its interrupt number is written.
    std::map<unsigned, std::string> BusType;
    for (const Json& B : (*Mp)["buses"]) {
      BusType[B["id"].get<unsigned>()] = Text(B["type"]);
      Put(Buses, "id " + Text(B["id"]), Text(B["type"]));
    }
    for (const Json& P : (*Mp)["processors"]) {
      Put(Processors, "local APIC " + Text(P["apic_id"]),
          std::string(P["enabled"].get<bool>() ? "enabled" : "disabled") + (P["bootstrap"].get<bool>() ? ", bootstrap" : "") +
              ", version " + Hex(P["apic_version"].get<unsigned>(), 2) + ", signature " + Hex(P["signature"].get<uint64_t>(), 8));
    }
    for (const Json& A : (*Mp)["io_apics"]) {
      Put(Others, "I/O APIC " + Text(A["id"]),
          "version " + Hex(A["version"].get<unsigned>(), 2) + " at " + Hex(A["address"].get<uint64_t>(), 8));
    }
    static const char* const Types[] = {"INT", "NMI", "SMI", "ExtINT"};
    auto Interrupt = [&](const Json& E, const char* Kind) {
      unsigned Bus = E["source_bus"].get<unsigned>(), Irq = E["source_irq"].get<unsigned>(), Type = E["type"].get<unsigned>();
      char Source[48];
      // A PCI source packs the device into bits 2 to 6 and the pin into bits 0 and 1, so values
      // from 0x80 up do not fit that form. 0x7d is device 0x1f, INTB: 0x7d >> 2 is 0x1f and 0x7d &
      // 3 is 1. The type text is padded to six characters, and the comparison includes the blanks.
      // A bus that was not listed gets an empty type here and falls to the plain IRQ form.
      if (BusType[Bus] == "PCI   " && Irq < 0x80) {
        std::snprintf(Source, sizeof Source, "bus %u dev 0x%02x INT%c", Bus, Irq >> 2, 'A' + (Irq & 3));
      } else {
        std::snprintf(Source, sizeof Source, "bus %u IRQ %u", Bus, Irq);
      }
      // The key says where the interrupt comes from, the value where it goes. An entry sent to
      // another input thus stays one entry with a changed value. A type outside the four names is
      // written as "?".
      Put(Interrupts, std::string(Kind) + " " + (Type < 4 ? Types[Type] : "?") + " " + Source,
          "to APIC " + ApicDestinationText(E["destination"].get<uint8_t>()) + " input " + Text(E["input"]) + ", flags " + Hex(E["flags"].get<unsigned>(), 4));
    };
    for (const Json& E : (*Mp)["io_interrupts"]) Interrupt(E, "I/O");
    for (const Json& E : (*Mp)["local_interrupts"]) Interrupt(E, "local");
    for (const char* K : {"address_space_mappings", "bus_hierarchies", "compatibility_modifiers"}) {
      // These arrays are optional in a report. Their entries are compared as whole JSON texts, so
      // a difference in any field shows.
      if (!Mp->contains(K)) continue;
      for (const Json& E : (*Mp)[K]) Put(Others, std::string(K) + " of bus " + Text(E["bus"]), E.dump());
    }
  }
  auto& Handles = M.emplace_back("handles", std::map<std::string, std::string>{}).second;
  auto& Hdd = M.emplace_back("HDD_INFO records", std::map<std::string, std::string>{}).second;
  auto& Bbs = M.emplace_back("BBS priorities", std::map<std::string, std::string>{}).second;
  auto& Statuses = M.emplace_back("member statuses", std::map<std::string, std::string>{}).second;
  if (R.contains("calls")) {
    for (const Json& C : R["calls"]) {
      std::string Member = Text(C["member"]) + (C.contains("mode") ? " " + Text(C["mode"]) : "");
      // Translation calls are left out of the statuses; what became of each pin is compared in the
      // routing decisions. Calls to the same member with the same mode share a key and are
      // numbered by Put in call order.
      if (C["member"] != "TranslatePirq") Put(Statuses, Member, Text(C["status_name"]));
      if (!C.contains("outputs")) continue;
      const Json& O = C["outputs"];
      if (C["member"] == "GetPlatformHandle" && O.contains("handles")) {
        std::string List;
        for (const Json& H : O["handles"]) List += (List.empty() ? "" : ", ") + Text(H);
        // An empty list is spelled "none", so that a call that returned no handles differs from a
        // call that was not made.
        Put(Handles, Text(C.value("mode", Json())), List.empty() ? "none" : List);
        if (O.contains("hdd_info")) {
          for (const Json& H : O["hdd_info"]) {
            Put(Hdd, Text(H["location"]) + " " + Text(H["channel"]),
                "command " + Text(H["command_base"]) + ", control " + Text(H["control_base"]) + ", bus master " +
                    Text(H["bus_master"]) + ", IRQ " + Text(H["irq"]));
          }
        }
      }
      if (C["member"] == "PrepareToBoot" && O.contains("bbs")) {
        for (const Json& E : O["bbs"]) {
          // The device type is part of the key, so an entry that changes its type shows as one
          // entry gone and another added, not as a changed priority.
          Put(Bbs, "entry " + Text(E["entry"]) + " (device type " + Text(E["device_type"]) + ")", Text(E["priority_after"]));
        }
      }
    }
  }
  return M;
}

// Orders keys as an engineer counts, "local APIC 2" before "local APIC 16":
// runs of digits (and 0x-prefixed hex) compare by value, the rest as text;
// keys equal by value ("01", "1") fall back to the text.
bool NumericLess(const std::string& A, const std::string& B) {
  // Reads the run of digits at At and leaves At on the first character behind it. The caller makes
  // sure that a decimal digit stands there, so each call moves forward and the comparison loop
  // ends.
  auto Number = [](const std::string& S, size_t& At) {
    // A hex run needs a digit behind the prefix. "0x" followed by anything else reads as the
    // decimal number 0, and the comparison goes on at the "x".
    bool HexRun = S[At] == '0' && At + 2 < S.size() && (S[At + 1] == 'x' || S[At + 1] == 'X') &&
                  std::isxdigit(static_cast<unsigned char>(S[At + 2]));
    if (HexRun) At += 2;
    uint64_t Value = 0;
    for (; At < S.size(); ++At) {
      auto C = static_cast<unsigned char>(S[At]);
      if (!(HexRun ? std::isxdigit(C) : std::isdigit(C))) break;
      unsigned Digit = std::isdigit(C) ? C - '0' : std::tolower(C) - 'a' + 10;
      // Saturates instead of wrapping. Below the limit, 16 times the value plus 15 still fits in
      // 64 bits, and the smaller decimal step fits as well. Once at the maximum the value stays
      // there, so two overlong runs count as equal here and are told apart by later characters or
      // by the text comparison at the end.
      Value = Value > (UINT64_MAX >> 4) ? UINT64_MAX : Value * (HexRun ? 16 : 10) + Digit;
    }
    return Value;
  };
  size_t I = 0, J = 0;
  while (I < A.size() && J < B.size()) {
    if (std::isdigit(static_cast<unsigned char>(A[I])) && std::isdigit(static_cast<unsigned char>(B[J]))) {
      uint64_t X = Number(A, I), Y = Number(B, J);
      if (X != Y) return X < Y;
      continue;
    }
    if (A[I] != B[J]) return static_cast<unsigned char>(A[I]) < static_cast<unsigned char>(B[J]);
    ++I, ++J;
  }
  // One key is used up and equals the start of the other, by value: the shorter goes first, as
  // "local APIC 2" before "local APIC 2 #2".
  if ((I < A.size()) != (J < B.size())) return J < B.size();
  // Identical keys give false, as std::sort demands of its comparison.
  return A < B;
}

// Sections keyed by counted numbers; the others are keyed by fixed-width
// hex locations ("00:1f.2"), whose text order is already their order.
const std::set<std::string> kCountedSections = {"MP processors", "MP buses", "MP interrupt entries", "MP other entries",
                                                "BBS priorities"};

// What MeaningOf reads of a report and the kind each value must be, so that
// a report edited by hand or cut short is refused with the field at fault
// rather than read through. "[]" stands for every element of an array; a
// rule holds wherever its parent is there with its own kind.
enum class Kind { Any, Number, Bool, Object, Array };
// Path is split at dots. When Required is false the field may be absent, but if present it must
// still have the stated kind.
struct ShapeRule {
  const char* Path;
  Kind Is;
  bool Required;
};
// clang-format off
constexpr ShapeRule kReportShape[] = {
    // A run whose driver did not start has no calls, routing or tables.
    {"image_entry_point",                Kind::Object, true},
    {"routing",                          Kind::Array,  false},
    {"calls",                            Kind::Array,  false},
    {"routing[]",                        Kind::Object, true},
    {"routing[].device",                 Kind::Any,    true},
    {"routing[].pin",                    Kind::Any,    true},
    {"routing[].pirq",                   Kind::Any,    true},
    {"pir.decoded",                      Kind::Object, false},
    {"pir.decoded.slots",                Kind::Array,  true},
    {"pir.decoded.slots[]",              Kind::Object, true},
    {"pir.decoded.slots[].bus",          Kind::Number, true},
    {"pir.decoded.slots[].device",       Kind::Number, true},
    {"pir.decoded.slots[].slot",         Kind::Number, true},
    {"pir.decoded.slots[].pins",         Kind::Array,  true},
    {"pir.decoded.slots[].pins[]",       Kind::Object, true},
    {"pir.decoded.slots[].pins[].link",  Kind::Number, false},
    {"pir.decoded.slots[].pins[].irq_bitmap", Kind::Number, false},
    {"mp.decoded",                       Kind::Object, false},
    {"mp.decoded.buses",                 Kind::Array,  true},
    {"mp.decoded.buses[]",               Kind::Object, true},
    {"mp.decoded.buses[].id",            Kind::Number, true},
    {"mp.decoded.buses[].type",          Kind::Any,    true},
    {"mp.decoded.processors",            Kind::Array,  true},
    {"mp.decoded.processors[]",          Kind::Object, true},
    {"mp.decoded.processors[].apic_id",  Kind::Any,    true},
    {"mp.decoded.processors[].enabled",  Kind::Bool,   true},
    {"mp.decoded.processors[].bootstrap", Kind::Bool,  true},
    {"mp.decoded.processors[].apic_version", Kind::Number, true},
    {"mp.decoded.processors[].signature", Kind::Number, true},
    {"mp.decoded.io_apics",              Kind::Array,  true},
    {"mp.decoded.io_apics[]",            Kind::Object, true},
    {"mp.decoded.io_apics[].id",         Kind::Any,    true},
    {"mp.decoded.io_apics[].version",    Kind::Number, true},
    {"mp.decoded.io_apics[].address",    Kind::Number, true},
    {"mp.decoded.io_interrupts",              Kind::Array,  true},
    {"mp.decoded.io_interrupts[]",            Kind::Object, true},
    {"mp.decoded.io_interrupts[].source_bus", Kind::Number, true},
    {"mp.decoded.io_interrupts[].source_irq", Kind::Number, true},
    {"mp.decoded.io_interrupts[].type",       Kind::Number, true},
    {"mp.decoded.io_interrupts[].flags",      Kind::Number, true},
    {"mp.decoded.io_interrupts[].destination", Kind::Any,    true},
    {"mp.decoded.io_interrupts[].input",      Kind::Any,    true},
    {"mp.decoded.local_interrupts",           Kind::Array,  true},
    {"mp.decoded.local_interrupts[]",         Kind::Object, true},
    {"mp.decoded.local_interrupts[].source_bus", Kind::Number, true},
    {"mp.decoded.local_interrupts[].source_irq", Kind::Number, true},
    {"mp.decoded.local_interrupts[].type",    Kind::Number, true},
    {"mp.decoded.local_interrupts[].flags",   Kind::Number, true},
    {"mp.decoded.local_interrupts[].destination", Kind::Any,    true},
    {"mp.decoded.local_interrupts[].input",   Kind::Any,    true},
    {"mp.decoded.address_space_mappings", Kind::Array, false},
    {"mp.decoded.bus_hierarchies",       Kind::Array,  false},
    {"mp.decoded.compatibility_modifiers", Kind::Array, false},
    {"mp.decoded.address_space_mappings[].bus", Kind::Any, true},
    {"mp.decoded.bus_hierarchies[].bus", Kind::Any,    true},
    {"mp.decoded.compatibility_modifiers[].bus", Kind::Any, true},
    {"calls[]",                          Kind::Object, true},
    {"calls[].member",                   Kind::Any,    true},
    {"calls[].status_name",              Kind::Any,    true},
    {"calls[].outputs",                  Kind::Object, false},
    {"calls[].outputs.handles",          Kind::Array,  false},
    {"calls[].outputs.hdd_info",         Kind::Array,  false},
    {"calls[].outputs.hdd_info[]",            Kind::Object, true},
    {"calls[].outputs.hdd_info[].location",   Kind::Any,    true},
    {"calls[].outputs.hdd_info[].channel",    Kind::Any,    true},
    {"calls[].outputs.hdd_info[].command_base", Kind::Any,    true},
    {"calls[].outputs.hdd_info[].control_base", Kind::Any,    true},
    {"calls[].outputs.hdd_info[].bus_master", Kind::Any,    true},
    {"calls[].outputs.hdd_info[].irq",        Kind::Any,    true},
    {"calls[].outputs.bbs",              Kind::Array,  false},
    {"calls[].outputs.bbs[]",                 Kind::Object, true},
    {"calls[].outputs.bbs[].entry",           Kind::Any,    true},
    {"calls[].outputs.bbs[].device_type",     Kind::Any,    true},
    {"calls[].outputs.bbs[].priority_after",  Kind::Any,    true},
};
// clang-format on

bool HasKind(const Json& V, Kind Is) {
  switch (Is) {
    case Kind::Any: return true;
    case Kind::Number: return V.is_number();
    case Kind::Bool: return V.is_boolean();
    case Kind::Object: return V.is_object();
    case Kind::Array: return V.is_array();
  }
  // Reached only by a value outside the enum.
  return false;
}

// Worded to follow "expected " in the messages of ShapeProblem.
const char* KindName(Kind Is) {
  switch (Is) {
    case Kind::Any: return "a value";
    case Kind::Number: return "a number";
    case Kind::Bool: return "true or false";
    case Kind::Object: return "an object";
    case Kind::Array: return "an array";
  }
  return "";
}

// The first place where a rule (path, kind, required) does not hold, as
// "path: expected ...".
std::string ShapeProblem(const Json& Report, const std::string& Path, Kind Is, bool Required) {
  // Walks the path one segment at a time, keeping every value that matches so far together with
  // its concrete path. For "calls[].outputs.bbs" the set grows to one node per call, then narrows
  // to their outputs. If the bbs of the fourth call is a string, the result is
  // "calls[3].outputs.bbs: expected an array". The pointers refer into Report, and nothing is
  // copied.
  std::vector<std::pair<const Json*, std::string>> Nodes = {{&Report, ""}};
  size_t From = 0;
  while (From <= Path.size()) {
    size_t Dot = Path.find('.', From);
    std::string Segment = Path.substr(From, Dot == std::string::npos ? std::string::npos : Dot - From);
    // Behind the last segment From is set past the end of the path, which both ends the loop and
    // tells that this segment is the one to check.
    From = Dot == std::string::npos ? Path.size() + 1 : Dot + 1;
    bool Last = From > Path.size();
    bool Each = Segment.size() > 2 && Segment.compare(Segment.size() - 2, 2, "[]") == 0;
    std::string Key = Each ? Segment.substr(0, Segment.size() - 2) : Segment;
    std::vector<std::pair<const Json*, std::string>> Next;
    for (const auto& [Node, At] : Nodes) {
      std::string Here = At.empty() ? Key : At + "." + Key;
      // A parent of another kind is dropped without a message; it is up to a rule on the parent's
      // own path to report it.
      if (!Node->is_object()) continue;
      auto It = Node->find(Key);
      if (It == Node->end()) {
        // For a path ending in "[]" a missing array is no problem of the element rule. Whether the
        // array may be absent is decided by the rule for the array itself.
        if (Last && Required && !Each) return Here + ": expected " + KindName(Is) + " (the field is missing)";
        continue;
      }
      if (!Each) {
        if (Last && !HasKind(*It, Is)) return Here + ": expected " + KindName(Is);
        Next.push_back({&*It, Here});
        continue;
      }
      // Likewise, a value that should be an array but is not has no elements to check here.
      if (!It->is_array()) continue;
      for (size_t I = 0; I < It->size(); ++I) {
        std::string Element = Here + "[" + std::to_string(I) + "]";
        if (Last && !HasKind((*It)[I], Is)) return Element + ": expected " + KindName(Is);
        Next.push_back({&(*It)[I], Element});
      }
    }
    Nodes = std::move(Next);
  }
  // No node left to check counts as success, which is how rules below an absent optional field are
  // passed over.
  return "";
}

}  // namespace

std::string ReportShapeProblem(const Json& Report) {
  // The first problem in table order is returned. Parents are listed before their children, so a
  // wrong parent is named rather than something inside it.
  for (const ShapeRule& R : kReportShape) {
    std::string Problem = ShapeProblem(Report, R.Path, R.Is, R.Required);
    if (!Problem.empty()) return Problem;
  }
  return "";
}

std::vector<Difference> DiffReports(const Json& A, const Json& B) {
  Meaning MA = MeaningOf(A), MB = MeaningOf(B);
  std::vector<Difference> Out;
  for (size_t S = 0; S < MA.size(); ++S) {
    const auto& [Section, Left] = MA[S];
    const auto& Right = MB[S].second;
    // Merges the keys of both sides. A key known to one side only leaves the other text empty, and
    // that is what later marks it as added or removed.
    std::map<std::string, std::pair<std::string, std::string>> Both;
    for (const auto& [K, V] : Left) Both[K].first = V;
    for (const auto& [K, V] : Right) Both[K].second = V;
    // Remembers where this section begins in the result, so that the sort below cannot mix it with
    // earlier sections.
    size_t First = Out.size();
    for (const auto& [K, V] : Both) {
      if (V.first != V.second) Out.push_back({Section, K, V.first, V.second});
    }
    // The map yields "entry 10" before "entry 2"; the counted sections are put in numeric order
    // afterwards. The others keep the order of the map.
    if (kCountedSections.count(Section) != 0) {
      std::sort(Out.begin() + static_cast<std::ptrdiff_t>(First), Out.end(),
                [](const Difference& X, const Difference& Y) { return NumericLess(X.Key, Y.Key); });
    }
  }
  return Out;
}

std::string RenderDiffText(const std::vector<Difference>& Differences) {
  std::ostringstream Out;
  std::string Section;
  for (const Difference& D : Differences) {
    // A heading is written whenever the section changes, so the differences must arrive grouped by
    // section, as DiffReports leaves them. A blank line separates the groups.
    if (D.Section != Section) {
      Out << (Section.empty() ? "" : "\n") << D.Section << "\n";
      Section = D.Section;
    }
    // "+" marks a key only in the second run, "-" one only in the first, and "~" a value that
    // changed.
    if (D.Before.empty()) {
      Out << "  + " << D.Key << ": " << D.After << "\n";
    } else if (D.After.empty()) {
      Out << "  - " << D.Key << ": " << D.Before << "\n";
    } else {
      Out << "  ~ " << D.Key << ": " << D.Before << " -> " << D.After << "\n";
    }
  }
  if (Differences.empty()) Out << "no difference in routing, $PIR, MP entries, handles, HDD_INFO, BBS priorities or statuses\n";
  return Out.str();
}

Json DiffJson(const std::vector<Difference>& Differences) {
  Json J = Json::array();
  for (const Difference& D : Differences) {
    J.push_back({{"section", D.Section},
                 {"key", D.Key},
                 {"before", D.Before.empty() ? Json(nullptr) : Json(D.Before)},
                 {"after", D.After.empty() ? Json(nullptr) : Json(D.After)}});
  }
  return J;
}

}  // namespace csmplat
