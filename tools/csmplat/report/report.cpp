/*
 * Turns a run's JSON report and the decoded firmware tables into indented text. RenderRunText
 * passes one output stream through the section printers in a fixed order, and that stream is all
 * they share. Regular parts of the report have hand-written layouts, while open-ended parts go
 * through the generic walkers Fields and Items. The interrupt tables are decoded afresh for the
 * text: $PIR from the hex string kept in the report, the MP tables from the memory image the
 * caller supplies. Findings raised by that decoding are dropped here; RenderFindingsText prints a
 * list that the caller already holds.
 */
#include "tools/csmplat/report/report.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "tools/csmplat/common/format.h"
#include "tools/csmplat/decode/mp_view.h"
#include "tools/csmplat/decode/pir_decoder.h"

namespace csmplat {

namespace {

// Strings come back bare because dump() would add quotes and escapes. Arrays and objects also get
// through, as compact JSON on one line. The value must exist: operator[] on a const Json needs the
// key to be present, so callers test optional members with contains() first.
std::string Scalar(const Json& V) {
  if (V.is_string()) return V.get<std::string>();
  if (V.is_null()) return "none";
  return V.dump();
}

// Addresses in legacy memory read best in hex; the JSON keeps them numbers.
std::string Value(const std::string& Key, const Json& V) {
  // The bare "address" needs its own test, since the search for "_address" matches names such as
  // "table_address" but not "address" itself. A number stored from a signed type is not
  // number_unsigned and so stays decimal.
  if (V.is_number_unsigned() && (Key == "address" || Key == "copied_to" || Key.find("_address") != std::string::npos)) {
    return Hex(V.get<uint64_t>(), 5);
  }
  return Scalar(V);
}

// Declared ahead because Fields hands its arrays to Items, which is defined further down.
void Items(std::ostringstream& Out, const Json& Array, const std::string& Indent);

// Members of an object, one a line; arrays of objects as one line each.
void Fields(std::ostringstream& Out, const Json& Object, const std::string& Indent) {
  for (auto It = Object.begin(); It != Object.end(); ++It) {
    const Json& V = It.value();
    // Left out of the generic listing because Trace prints it in a form of its own.
    if (It.key() == "trace") continue;
    if (V.is_array()) {
      Out << Indent << It.key() << ":";
      // Items writes nothing for an empty array, so the word goes on the heading line to show that
      // the list was there but empty.
      if (V.empty()) Out << " none";
      Out << "\n";
      Items(Out, V, Indent + "  ");
    } else if (V.is_object()) {
      Out << Indent << It.key() << ":\n";
      Fields(Out, V, Indent + "  ");
    } else {
      Out << Indent << It.key() << ": " << Value(It.key(), V) << "\n";
    }
  }
}

void Trace(std::ostringstream& Out, const Json& Record, const std::string& Indent) {
  if (!Record.contains("trace")) return;
  Out << Indent << "firmware calls:\n";
  for (const Json& T : Record["trace"]) {
    // The status is stored as hex text, with or without 0x, and is parsed back to a number so that
    // StatusName can name it. Text that does not start with a hex number makes stoull throw.
    Out << Indent << "  " << T["service"].get<std::string>() << " " << NameGuids(T["detail"].get<std::string>()) << " -> "
        << StatusName(std::stoull(T["status"].get<std::string>(), nullptr, 16)) << "\n";
  }
}

// "00:1f.0 INTA" for TranslatePirq's raw arguments (device given as device x 8).
std::string PirqArgumentsText(const Json& A) {
  // A missing or non-unsigned argument becomes all ones, which exceeds every limit tested below.
  // One range check thus covers both absent and out-of-range values, and the empty result tells
  // CallText to print the raw arguments alone.
  auto Number = [&](const char* K) { return A.contains(K) && A[K].is_number_unsigned() ? A[K].get<uint64_t>() : ~uint64_t{0}; };
  uint64_t Bus = Number("bus"), Device = Number("device"), Function = Number("function"), Pin = Number("pin");
  if (Bus > 0xFF || Device > 0xFF || Function > 7 || Pin > 3) return "";
  // The shift undoes the "device x 8" form: 0xF8 >> 3 is 0x1F, so bus 0, device 0xF8, function 0,
  // pin 0 reads as 00:1f.0 INTA.
  return PciName(static_cast<unsigned>(Bus), static_cast<unsigned>(Device >> 3), static_cast<unsigned>(Function)) +
         " " + PinName(static_cast<uint8_t>(Pin));
}

std::vector<uint8_t> FromHex(const std::string& Text) {
  std::vector<uint8_t> Bytes;
  // Two digits make one byte, so "24504952" gives 24 50 49 52. The bound I + 1 < size leaves out a
  // lone last digit and gives an empty result for empty text.
  for (size_t I = 0; I + 1 < Text.size(); I += 2) Bytes.push_back(static_cast<uint8_t>(std::stoul(Text.substr(I, 2), nullptr, 16)));
  return Bytes;
}

// Both forms are exactly 12 characters wide, which keeps the INTA to INTD columns of RenderPirText
// aligned. A link of 0 shows a dash and its bitmap is not printed. Link 0x60 with bitmap 0xDEF8
// gives "60/DEF8" and five spaces.
std::string LinkText(const PirLink& L) {
  if (L.Link == 0) return "   -        ";
  char Text[24];
  std::snprintf(Text, sizeof Text, "%02X/%04X     ", L.Link, L.Bitmap);
  return std::string(Text).substr(0, 12);
}

// Array items one a line: objects as "key value, key value".
void Items(std::ostringstream& Out, const Json& Array, const std::string& Indent) {
  for (const Json& E : Array) {
    Out << Indent << "- ";
    if (E.is_object()) {
      bool First = true;
      for (auto F = E.begin(); F != E.end(); ++F) {
        // Nested arrays or objects are not indented further; Value passes them to Scalar, which
        // keeps them on this line as compact JSON.
        Out << (First ? "" : ", ") << F.key() << " " << Value(F.key(), F.value());
        First = false;
      }
    } else {
      Out << Scalar(E);
    }
    Out << "\n";
  }
}

}  // namespace

std::string RenderPirText(const uint8_t* Bytes, size_t Size, uint32_t Address) {
  std::ostringstream Out;
  std::vector<Finding> Ignored;
  auto T = DecodePirTable(Bytes, Size, Address, Ignored);
  if (!T) return "  (not a $PIR table)\n";
  // Shared by the header and the rows. snprintf cuts text beyond 199 characters, line end
  // included, so the size must grow if fields are added.
  char Line[200];
  // The c_str() pointers refer to temporaries that live until the end of this full statement, so
  // they stay valid for the whole call.
  std::snprintf(Line, sizeof Line,
                "  version %u.%u, size %u, router %s, PCI-only IRQs %s, compatible router %04x:%04x, miniport %s, "
                "checksum %s\n",
                T->MajorVersion, T->MinorVersion, T->TableSize,
                PciName(T->RouterBus, T->RouterDevice(), T->RouterFunction()).c_str(),
                Hex(T->PciOnlyIrqs, 4).c_str(), T->CompatibleVendor, T->CompatibleDevice,
                Hex(T->Miniport, 8).c_str(), ChecksumText(T->Checksum, T->ChecksumExpected).c_str());
  Out << Line;
  Out << "  row  bus  device  slot  INTA link/IRQs  INTB        INTC        INTD\n";
  for (size_t R = 0; R < T->Slots.size(); ++R) {
    const PirSlot& S = T->Slots[R];
    // Slot number 0 marks a device on the board itself and shows as "on"; other values are printed
    // as the slot number.
    std::snprintf(Line, sizeof Line, "  %3zu  %02x   %02x      %-4s  ", R, S.Bus, S.Device(),
                  S.Slot == 0 ? "on" : std::to_string(S.Slot).c_str());
    // Four extra spaces follow the first pin because its heading, "INTA link/IRQs" and two spaces,
    // takes 16 columns instead of 12.
    Out << Line << LinkText(S.Pins[0]) << "    " << LinkText(S.Pins[1]) << LinkText(S.Pins[2])
        << LinkText(S.Pins[3]) << "\n";
  }
  return Out.str();
}

std::string RenderMpText(const uint8_t* Legacy, size_t Size, uint32_t DumpStart) {
  std::ostringstream Out;
  std::vector<Finding> Ignored;
  MpInMemory Mp = ReadMpFromMemory(Legacy, Size, Ignored, DumpStart);
  // Also the guard for the dereferences of the address below.
  if (!Mp.FloatingPointerAddress) return "  no floating pointer where operating systems look for one\n";
  // Skipped pointers are listed here only if a later one was accepted. Otherwise the rejected one
  // is shown in full below, with its reason.
  if (Mp.Accepted) {
    for (const MpRejected& R : Mp.Rejected) {
      Out << "  floating pointer skipped at " << Hex(R.Address, 5) << ": " << R.Reason << "\n";
    }
  }
  // The address is used directly as an offset, so Legacy must begin at physical address 0 whatever
  // DumpStart is; DumpStart is just handed on to ReadMpFromMemory. The 16 bytes dumped next must
  // lie inside the buffer.
  const uint8_t* F = Legacy + *Mp.FloatingPointerAddress;
  Out << "  floating pointer at " << Hex(*Mp.FloatingPointerAddress, 5) << ": " << HexBytes(F, 16) << "\n";
  if (Mp.FloatingPointer) {
    const MpFloatingPointer& P = *Mp.FloatingPointer;
    // int() makes the stream print a number; a byte-sized integer would come out as a character.
    // The table text below does the same for ids.
    Out << "    table pointer " << Hex(P.TablePointer, 5) << ", length " << int(P.Length) << ", revision "
        << MpRevisionText(P.Revision) << ", checksum " << ChecksumText(P.Checksum, P.ChecksumExpected) << ", features "
        << HexBytes(P.Features, 5) << " (" << MpFeatureText(P.Features) << ")\n";
  }
  if (!Mp.Accepted) {
    // front() needs an entry, so ReadMpFromMemory has to record a reason whenever it gives an
    // address without accepting the pointer.
    Out << "  consumers skip it (" << Mp.Rejected.front().Reason << "): its table is not read\n";
    return Out.str();
  }
  if (!Mp.Table) {
    // An accepted pointer can still come without a decoded table; the byte count is then all there
    // is to show, and a count of 0 reads "none".
    Out << "  configuration table: " << (Mp.TableBytes != 0 ? std::to_string(Mp.TableBytes) + " bytes" : "none")
        << "\n";
    return Out.str();
  }
  Out << RenderMpTableText(*Mp.Table);
  return Out.str();
}

// Works from a decoded table alone, without a floating pointer, so MpSection can also use it for a
// table that no pointer names. Entries are grouped by type, so the text does not show their order
// in the table.
std::string RenderMpTableText(const MpTable& T) {
  std::ostringstream Out;
  Out << "  configuration table at " << Hex(T.Address, 5) << ": " << T.Signature << " revision "
      << MpRevisionText(T.Revision) << ", OEM \"" << T.OemId << "\", product \"" << T.ProductId << "\", base length "
      << T.BaseLength << ", " << T.EntryCount << " entries, local APIC " << Hex(T.LocalApicAddress, 8)
      << ", extended length " << T.ExtendedLength << ", checksums " << ChecksumText(T.Checksum, T.ChecksumExpected)
      << " (base), " << ChecksumText(T.ExtendedChecksum, T.ExtendedChecksumExpected) << " (extended)\n";
  for (const MpProcessor& P : T.Processors) {
    Out << "    processor  APIC id " << int(P.ApicId) << ", version " << Hex(P.ApicVersion, 2) << ", "
        << ((P.Flags & 1) ? "enabled" : "disabled") << ((P.Flags & 2) ? ", bootstrap" : "") << ", signature "
        << Hex(P.Signature, 8) << ", features " << Hex(P.Features, 8) << "\n";
  }
  for (const MpBus& B : T.Buses) {
    Out << "    bus        id " << int(B.Id) << " " << SignatureText(reinterpret_cast<const uint8_t*>(B.Type.data()), B.Type.size()) << "\n";
  }
  for (const MpIoApic& A : T.IoApics) {
    Out << "    I/O APIC   id " << int(A.Id) << ", version " << Hex(A.Version, 2) << ", "
        << ((A.Flags & 1) ? "usable" : "unusable") << ", at " << Hex(A.Address, 8) << "\n";
  }
  // Indexed by the interrupt type, so the order is the encoding: 0 is INT, 3 is ExtINT. Values of
  // 4 and up print "?" instead of reading past the end.
  static const char* const Types[] = {"INT", "NMI", "SMI", "ExtINT"};
  // Serves both interrupt lists. Kind is just the row's label; the destination wording comes from
  // EntryType, where 3 means an I/O APIC and anything else a local APIC.
  auto Interrupt = [&](const MpInterrupt& I, const char* Kind) {
    char Line[200];
    std::snprintf(Line, sizeof Line, "    %-10s %-6s flags %04X %-22s bus %u %s -> %s %s input %u\n", Kind,
                  I.InterruptType < 4 ? Types[I.InterruptType] : "?", I.Flags, InterruptFlagsText(I.Flags).c_str(),
                  I.SourceBus, MpSourceText(T, I).c_str(), I.EntryType == 3 ? "I/O APIC" : "local APIC",
                  ApicDestinationText(I.DestinationId).c_str(), I.DestinationInput);
    Out << Line;
  };
  for (const MpInterrupt& I : T.IoInterrupts) Interrupt(I, "I/O int");
  for (const MpInterrupt& I : T.LocalInterrupts) Interrupt(I, "local int");
  // Indexed by the address type in the same way, with "?" from 3 up.
  static const char* const Spaces[] = {"I/O", "memory", "prefetch"};
  for (const MpAddressSpace& A : T.AddressSpaces) {
    Out << "    mapping    bus " << int(A.BusId) << " " << (A.AddressType < 3 ? Spaces[A.AddressType] : "?")
        << " base " << Hex(A.Base) << " length " << Hex(A.Length) << "\n";
  }
  for (const MpBusHierarchy& H : T.BusHierarchies) {
    Out << "    hierarchy  bus " << int(H.BusId) << " below bus " << int(H.ParentBus)
        << ((H.Info & 1) ? ", subtractive decode" : "") << "\n";
  }
  for (const MpCompatModifier& C : T.CompatModifiers) {
    // Bit 0 picks the direction: set takes the predefined ranges away from the bus, clear adds
    // them.
    Out << "    modifier   bus " << int(C.BusId) << (C.Modifier & 1 ? " removes " : " adds ")
        << (C.RangeList == 0 ? "the ISA I/O ranges" : C.RangeList == 1 ? "the VGA I/O ranges" : "range list ?")
        << "\n";
  }
  return Out.str();
}

std::string RenderFindingsText(const std::vector<Finding>& Findings) {
  std::ostringstream Out;
  for (const Finding& F : Findings) {
    // Any level other than Violation reads as a warning. The rule is put in brackets after the
    // message, and an empty one leaves no brackets behind.
    Out << (F.Level == Severity::Violation ? "violation: " : "warning: ") << F.Where << ": " << F.Message
        << (F.Rule.empty() ? "" : " [" + F.Rule + "]") << "\n";
  }
  return Out.str();
}

namespace {

// The sections of a run's text, in the order they are printed; each prints
// nothing when its member is absent from the report.

void EntryPointSection(std::ostringstream& Out, const Json& R) {
  // These members are read without a contains() test, so every report must carry them, the entry
  // point's status and installed flag included.
  Out << "board " << Scalar(R["board"]) << ", " << Scalar(R["flow"]) << " flow\n";
  const Json& Entry = R["image_entry_point"];
  Out << "ImageEntryPoint: " << Scalar(Entry["status_name"]) << " (" << Scalar(Entry["status"]) << ")"
      << (Entry["protocol_installed"].get<bool>() ? ", EFI_LEGACY_BIOS_PLATFORM_PROTOCOL installed" : ", no protocol")
      << "\n";
  Trace(Out, Entry, "  ");
}

void PolicySection(std::ostringstream& Out, const Json& R) {
  if (!R.contains("policy")) return;
  Out << "\nPolicy protocols passed through the installation layer\n";
  for (const Json& P : R["policy"]) {
    Out << "  " << Scalar(P["protocol"]) << ": " << Scalar(P["status_name"]) << ", "
        << (P["installed"].get<bool>() ? "installed" : "not installed") << "\n";
    // Shows just what changed. The walk follows the members of "after", so one found only in
    // "before" is not listed.
    for (auto It = P["after"].begin(); It != P["after"].end(); ++It) {
      // A member new in "after" gets a null old value and prints as "none -> value". If its new
      // value is null too, the two compare equal and it is skipped.
      Json Before = P["before"].contains(It.key()) ? P["before"][It.key()] : Json(nullptr);
      if (Before == It.value()) continue;
      Out << "    " << It.key() << ": " << Scalar(Before) << " -> ";
      if (It.value().is_array()) {
        Out << "\n";
        // Array elements here must be objects with vendor, device and bytes; they are printed one
        // a line below the old value, which stays on the heading line as compact JSON.
        for (const Json& E : It.value()) Out << "      - " << Scalar(E["vendor"]) << ":" << Scalar(E["device"]) << " " << Scalar(E["bytes"]) << "\n";
      } else {
        Out << Scalar(It.value()) << "\n";
      }
    }
    Trace(Out, P, "    ");
  }
}

// One call: member and status, its arguments, note, outputs, refused accesses and trace.
void CallText(std::ostringstream& Out, size_t N, const Json& C) {
  Out << "  " << N << ". " << Scalar(C["member"]);
  if (C.contains("mode")) Out << " " << Scalar(C["mode"]);
  Out << " -> " << Scalar(C["status_name"]) << " (" << Scalar(C["status"]) << ")\n";
  if (C.contains("arguments")) {
    // Gives the readable pin first and the raw values in parentheses, as in "00:1f.0 INTA (bus 0
    // device 248 function 0 pin 0)". An empty name, for other members or unusable arguments,
    // leaves the plain list.
    std::string Named = C["member"] == "TranslatePirq" ? PirqArgumentsText(C["arguments"]) : "";
    Out << "     arguments:" << (Named.empty() ? "" : " " + Named + " (");
    bool First = true;
    for (auto It = C["arguments"].begin(); It != C["arguments"].end(); ++It) {
      // The opening parenthesis already stands before the first argument, so no space is put
      // there.
      Out << (First && !Named.empty() ? "" : " ") << It.key() << " " << Scalar(It.value());
      First = false;
    }
    Out << (Named.empty() ? "" : ")") << "\n";
  }
  if (C.contains("note")) Out << "     note: " << Scalar(C["note"]) << "\n";
  if (C.contains("outputs")) Fields(Out, C["outputs"], "     ");
  if (C.contains("violations")) {
    for (const Json& V : C["violations"]) Out << "     VIOLATION: " << Scalar(V) << "\n";
  }
  Trace(Out, C, "     ");
}

void CallsSection(std::ostringstream& Out, const Json& R) {
  if (!R.contains("calls")) return;
  Out << "\nCalls\n";
  size_t N = 0;
  // Incremented before use, so calls are numbered from 1.
  for (const Json& C : R["calls"]) CallText(Out, ++N, C);
}

void RoutingSection(std::ostringstream& Out, const Json& R) {
  if (!R.contains("routing")) return;
  Out << "\nRouting decisions (device pin -> PIRQ line -> IRQ)\n";
  if (R["routing"].empty()) Out << "  none\n";
  for (const Json& D : R["routing"]) {
    Out << "  " << Scalar(D["device"]) << " " << Scalar(D["pin"]) << " -> ";
    // Without a PIRQ line there is no IRQ to show, so the decision must carry a note to print in
    // its place.
    if (D["pirq"].is_null()) {
      Out << Scalar(D["note"]) << "\n";
    } else {
      Out << Scalar(D["pirq"]) << " -> IRQ " << Scalar(D["irq"]);
      if (D.contains("routed_now")) Out << (D["routed_now"].get<bool>() ? " (routed now)" : " (already routed)");
      Out << "\n";
    }
  }
}

void PirSection(std::ostringstream& Out, const Json& R) {
  if (!R.contains("pir")) return;
  Out << "\n$PIR table\n";
  // Null differs from absent: an absent member drops the section, while null says that the run
  // placed no table.
  if (R["pir"].is_null()) {
    Out << "  not placed\n";
  } else {
    auto Bytes = FromHex(R["pir"]["bytes"].get<std::string>());
    uint32_t Address = R["pir"]["address"].get<uint32_t>();
    Out << "  placed at " << Hex(Address, 5) << "\n" << RenderPirText(Bytes.data(), Bytes.size(), Address);
  }
}

// Decoded from the memory after the run, as a consumer finds the tables.
void MpSection(std::ostringstream& Out, const Json& R, const std::vector<uint8_t>& Memory) {
  if (!R.contains("mp")) return;
  Out << "\nMP tables\n";
  if (R["mp"].is_null()) {
    Out << "  no floating pointer where operating systems look for one\n";
  } else {
    // The report's member just decides whether to decode; the text comes from Memory, which is
    // passed whole and starts at address 0.
    Out << RenderMpText(Memory.data(), Memory.size());
  }
  if (R.contains("mp_built")) {
    uint32_t At = R["mp_built"]["table_address"].get<uint32_t>();
    std::vector<Finding> Ignored;
    // Decoded straight from its recorded address, since a search through floating pointers could
    // not reach it. If decoding fails, nothing is printed.
    if (auto T = DecodeMpTableAt(Memory.data(), Memory.size(), At, Ignored)) {
      Out << "  built and copied to " << Hex(At, 5) << ", but no floating pointer names it:\n"
          << RenderMpTableText(*T);
    }
  }
}

// What the board's models recorded: video modes, hook modules, service ROMs, vectors.
void LegacyServicesSections(std::ostringstream& Out, const Json& R) {
  static const std::pair<const char*, const char*> Sections[] = {{"video", "Video modes"},
                                                                  {"hook_modules", "Hook modules"},
                                                                  {"service_roms", "Service ROMs"},
                                                                  {"vector_table_changes", "Vector-table changes"}};
  for (const auto& [Key, Heading] : Sections) {
    // Null counts as absent here, unlike in the $PIR and MP sections, where it prints a line.
    if (!R.contains(Key) || R[Key].is_null()) continue;
    Out << "\n" << Heading << "\n";
    if (R[Key].is_array()) {
      // Items prints nothing for an empty array, so this keeps the heading from standing alone.
      if (R[Key].empty()) Out << "  none\n";
      Items(Out, R[Key], "  ");
    } else {
      Fields(Out, R[Key], "  ");
    }
  }
}

void RefusedSection(std::ostringstream& Out, const Json& R) {
  // Printed for every run, so a run without refused accesses says "none" outright. The member must
  // therefore be present in the report.
  Out << "\nAccesses the machine refused\n";
  if (R["violations"].empty()) Out << "  none\n";
  for (const Json& V : R["violations"]) Out << "  " << Scalar(V) << "\n";
}

}  // namespace

// The call order is the order of the text. Memory goes to MpSection alone; the other sections work
// from the report.
std::string RenderRunText(const Json& R, const std::vector<uint8_t>& Memory) {
  std::ostringstream Out;
  EntryPointSection(Out, R);
  PolicySection(Out, R);
  CallsSection(Out, R);
  RoutingSection(Out, R);
  PirSection(Out, R);
  MpSection(Out, R, Memory);
  LegacyServicesSections(Out, R);
  RefusedSection(Out, R);
  return Out.str();
}

}  // namespace csmplat
