// Reads MP structures the way an operating system does, independently of
// the driver's writers: every length is checked before it is used, and a
// broken rule becomes a finding rather than a stop wherever the rest can
// still be read.
#include "tools/csmplat/decode/mp_decoder.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>

namespace csmplat {

namespace {

// Turns raw MP floating pointer and configuration table bytes into structs, appending each broken
// rule to the caller's list of findings. A table goes through three stages: the header is read and
// its lengths cut to the bytes available, the base and then the extended entries are sorted into
// the table's lists through one table of entry kinds, and the cross-checks run over those lists.
// The cross-checks share the sets of declared ids, so those that declare ids must run before those
// that look them up. Separate helpers search a legacy memory image for floating pointers, say why
// a candidate is rejected, and turn raw fields into text.
constexpr size_t kFloatingPointerSize = 16;
// Also the offset of the first base entry, and the least base length with which entries are read
// at all.
constexpr size_t kHeaderSize = 44;
// An exclusive limit: a table pointer of exactly 0x100000 already counts as too high.
constexpr uint32_t kLegacyTop = 0x100000;
// A destination id that stands for all APICs of a kind, so the destination checks test for it
// before looking an id up among the declared ones.
constexpr uint8_t kAllApics = 0xFF;
// BIOS data area words: the EBDA segment and the base memory size in KiB.
constexpr size_t kBdaEbdaSegment = 0x40E, kBdaBaseMemoryKiB = 0x413;
constexpr uint64_t kMostBaseMemoryKiB = 640;

// Puts the value together byte by byte, low byte first, so P needs no alignment and the host's
// byte order does not matter: bytes 2C 01 give 0x012C, which is 300. The wider readers build on
// this one. None of them checks a length, so the caller must know that the bytes are there.
uint16_t Read16(const uint8_t* P) { return static_cast<uint16_t>(P[0] | (P[1] << 8)); }
uint32_t Read32(const uint8_t* P) { return static_cast<uint32_t>(Read16(P)) | (static_cast<uint32_t>(Read16(P + 2)) << 16); }
uint64_t Read64(const uint8_t* P) { return static_cast<uint64_t>(Read32(P)) | (static_cast<uint64_t>(Read32(P + 4)) << 32); }

// Adds modulo 256. A part with a correct checksum sums to 0 when its checksum byte is included:
// 0xF0 + 0x10 = 0x100, which is kept as 0. An empty range also gives 0.
uint8_t Sum(const uint8_t* P, size_t Length) {
  uint8_t S = 0;
  for (size_t I = 0; I < Length; ++I) S = static_cast<uint8_t>(S + P[I]);
  return S;
}

// The longest result is "0x", 16 digits and the terminating zero, 19 characters, so the buffer
// cannot cut a 64-bit value short.
std::string HexText(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

// Keeps the text as long as the field by putting '?' for each byte outside printable ASCII, so a
// bad OEM or product id can still be shown. Trailing blanks stay.
std::string Printable(const uint8_t* P, size_t Length) {
  std::string Text;
  for (size_t I = 0; I < Length; ++I) Text += (P[I] >= 0x20 && P[I] < 0x7F) ? static_cast<char>(P[I]) : '?';
  return Text;
}

// The signature as the decoded table holds it: the text unquoted, else its bytes.
std::string SignatureField(const uint8_t* P, size_t Length) {
  // SignatureText returns either quoted text or a string that starts with "bytes", so the first
  // character tells the two apart. The text "PCMP" comes back as six characters with its quotes,
  // and substr(1, 4) removes them.
  std::string Shown = SignatureText(P, Length);
  return Shown[0] == '"' ? Shown.substr(1, Shown.size() - 2) : Shown;
}

// The decoders of the entry types this decoder knows, one each: the bytes of
// one entry, of the size its kind gives, into the table's lists.
void DecodeProcessor(const uint8_t* E, MpTable& T) {
  // Base entries hold only their type in byte 0, so their fields start at byte 1. The decoder
  // trusts the caller to have checked that all 20 bytes are present.
  T.Processors.push_back({E[1], E[2], E[3], Read32(E + 4), Read32(E + 8)});
}
void DecodeBus(const uint8_t* E, MpTable& T) {
  // All six characters are kept, blanks included, because CheckBuses compares types in their
  // padded form.
  T.Buses.push_back({E[1], std::string(reinterpret_cast<const char*>(E + 2), 6)});
}
void DecodeIoApic(const uint8_t* E, MpTable& T) { T.IoApics.push_back({E[1], E[2], E[3], Read32(E + 4)}); }
// Serves both interrupt types, which share one layout; byte 0 picks the list. The kind table calls
// it only for types 3 and 4, so whatever is not 3 is a local interrupt.
void DecodeInterrupt(const uint8_t* E, MpTable& T) {
  MpInterrupt I{E[0], E[1], Read16(E + 2), E[4], E[5], E[6], E[7]};
  (E[0] == 3 ? T.IoInterrupts : T.LocalInterrupts).push_back(I);
}
void DecodeAddressSpace(const uint8_t* E, MpTable& T) {
  // Extended entries hold their own length in byte 1, so their fields start at byte 2, one later
  // than in base entries. The last field ends at byte 19, which is why the caller must insist on
  // the size of 20 first.
  T.AddressSpaces.push_back({E[2], E[3], Read64(E + 4), Read64(E + 12)});
}
void DecodeBusHierarchy(const uint8_t* E, MpTable& T) { T.BusHierarchies.push_back({E[2], E[3], E[4]}); }
void DecodeCompatModifier(const uint8_t* E, MpTable& T) { T.CompatModifiers.push_back({E[2], E[3], Read32(E + 4)}); }

// Ties an entry type to its name for messages, its fixed size and its decoder. Both entry loops go
// through it, so a decoder must not read beyond the Size given here: that is the number of bytes
// the loops check.
struct EntryKind {
  uint8_t Type;
  const char* Name;
  uint8_t Size;
  void (*Decode)(const uint8_t* Entry, MpTable& T);
};

// Base types 0 to 4, then the extended types 128 to 130.
constexpr uint8_t kLastBaseType = 4, kFirstExtendedType = 128;
// A new type needs a row here and must also fall in the range its loop accepts: up to
// kLastBaseType for base entries, from kFirstExtendedType on for extended ones.
constexpr EntryKind kEntryKinds[] = {
    {0, "processor", 20, DecodeProcessor},
    {1, "bus", 8, DecodeBus},
    {2, "I/O APIC", 8, DecodeIoApic},
    {3, "I/O interrupt", 8, DecodeInterrupt},
    {4, "local interrupt", 8, DecodeInterrupt},
    {128, "address space mapping", 20, DecodeAddressSpace},
    {129, "bus hierarchy", 8, DecodeBusHierarchy},
    {130, "compatibility bus modifier", 8, DecodeCompatModifier},
};

// Searches both base and extended kinds, so each loop limits the range of types before it asks.
// Null means the type has no row.
const EntryKind* KindOf(uint8_t Type) {
  for (const EntryKind& K : kEntryKinds) {
    if (K.Type == Type) return &K;
  }
  return nullptr;
}

const char* EntryName(uint8_t Type) {
  const EntryKind* Kind = KindOf(Type);
  return Kind != nullptr ? Kind->Name : "unknown";
}

// The bus type strings of the MultiProcessor Specification's table 4-8.
const std::array<const char*, 18> kKnownBusTypes = {"CBUS  ", "CBUSII", "EISA  ", "FUTURE", "INTERN", "ISA   ",
                                                    "MBI   ", "MBII  ", "MCA   ", "MPI   ", "MPSA  ", "NUBUS ",
                                                    "PCI   ", "PCMCIA", "TC    ", "VL    ", "VME   ", "XPRESS"};

// True for one or more capitals or digits followed by nothing but blanks. "ISA   " passes: the
// first loop stops at 3 and the second reaches 6. "PCI X " fails because a letter follows a blank,
// and an all-blank or lowercase type fails at the first character. The length is not tested;
// DecodeBus always stores six characters.
bool BlankPadded(const std::string& Type) {
  size_t I = 0;
  while (I < Type.size() && ((Type[I] >= 'A' && Type[I] <= 'Z') || (Type[I] >= '0' && Type[I] <= '9'))) ++I;
  if (I == 0) return false;
  while (I < Type.size() && Type[I] == ' ') ++I;
  return I == Type.size();
}

// Refers to the caller's list instead of owning one, so findings from all stages land there in the
// order they are met, after any already in it. It must not outlive that list.
struct Context {
  std::vector<Finding>& Findings;
  void Violation(const std::string& Where, const std::string& Message, const char* Rule) {
    Findings.push_back({Severity::Violation, Where, Message, Rule});
  }
  void Warning(const std::string& Where, const std::string& Message, const char* Rule) {
    Findings.push_back({Severity::Warning, Where, Message, Rule});
  }
};

// Index counts entries across the whole table, base and extended together, not within one type.
std::string EntryWhere(size_t Index, uint8_t Type) {
  return "MP table entry " + std::to_string(Index) + " (" + EntryName(Type) + ")";
}

// Applies the rules common to I/O and local interrupts. Bits 0-1 are the polarity and bits 2-3 the
// trigger mode, and in each the value 2 is reserved. Flags of 0x000B, for example, have polarity
// 3, which is accepted, and trigger mode 2, which is reported. The tests are independent, so one
// entry can yield several findings.
void CheckInterruptFlags(Context& C, const std::string& Where, const MpInterrupt& I) {
  if (I.InterruptType > 3) C.Violation(Where, "interrupt type " + std::to_string(I.InterruptType) + " is not 0 to 3", "mp.int.type");
  if ((I.Flags & 0x3) == 2) C.Violation(Where, "polarity 10b is reserved", "mp.int.polarity-reserved");
  if (((I.Flags >> 2) & 0x3) == 2) C.Violation(Where, "trigger mode 10b is reserved", "mp.int.trigger-reserved");
  if ((I.Flags & ~0xF) != 0) C.Violation(Where, "flags " + HexText(I.Flags) + " set reserved bits", "mp.int.flags-reserved");
}

// ---------------------------------------------------------------- the table

constexpr const char* kHeaderWhere = "MP table header";

// Copies the fixed fields without judging them and without checking a length, so the caller must
// have made sure of 44 bytes. The two expected checksums stay unset until CheckHeader knows which
// bytes they cover.
MpTable ReadHeader(const uint8_t* Bytes) {
  MpTable T;
  T.Signature = SignatureField(Bytes, 4);
  T.BaseLength = Read16(Bytes + 4);
  T.Revision = Bytes[6];
  T.Checksum = Bytes[7];
  T.OemId = Printable(Bytes + 8, 8);
  T.ProductId = Printable(Bytes + 16, 12);
  T.OemTablePointer = Read32(Bytes + 28);
  T.OemTableSize = Read16(Bytes + 32);
  T.EntryCount = Read16(Bytes + 34);
  T.LocalApicAddress = Read32(Bytes + 36);
  T.ExtendedLength = Read16(Bytes + 40);
  T.ExtendedChecksum = Bytes[42];
  return T;
}

// The header's rules, and how many bytes of base and extended entries can be
// read of the Length given; false when no entry can be read at all.
bool CheckHeader(const uint8_t* Bytes, size_t Length, MpTable& T, size_t& BaseLength, size_t& ExtendedLength,
                 Context& C) {
  // Without its signature the bytes are not a table: nothing else is read.
  if (T.Signature != "PCMP") {
    C.Violation(kHeaderWhere, "signature " + SignatureText(Bytes, 4) + ", expected \"PCMP\"", "mp.header.signature");
    return false;
  }
  if (T.Revision != 1 && T.Revision != 4) {
    C.Violation(kHeaderWhere, "specification revision " + std::to_string(T.Revision) + ", expected 1 or 4", "mp.fp.revision");
  }
  if (T.LocalApicAddress == 0) C.Violation(kHeaderWhere, "local APIC address is 0", "mp.header.local-apic-address");
  // The entry loop starts at byte 44, so a shorter base length leaves no room for entries and
  // makes the table unreadable beyond its header.
  if (T.BaseLength < kHeaderSize) {
    C.Violation(kHeaderWhere, "base table length " + std::to_string(T.BaseLength) + " is shorter than the header", "mp.header.base-length-short");
    return false;
  }
  BaseLength = T.BaseLength;
  if (BaseLength > Length) {
    C.Violation(kHeaderWhere, "base table length " + std::to_string(T.BaseLength) + " runs past the " +
                                  std::to_string(Length) + " bytes given", "mp.header.base-length-past-end");
    // Cut to what is there so that the entries that did arrive are still decoded. The checksum is
    // left unknown in this case, because it covers bytes that were not given.
    BaseLength = Length;
  } else {
    // The sum includes the stored checksum byte, so taking the sum away from that byte gives the
    // value that brings the total to 0. With 0x5A stored and a sum of 0x01, the expected byte is
    // 0x59.
    T.ChecksumExpected = static_cast<uint8_t>(T.Checksum - Sum(Bytes, BaseLength));
    if (Sum(Bytes, BaseLength) != 0) {
      C.Violation(kHeaderWhere, "header and base entries do not sum to 0 (base checksum)", "mp.header.checksum");
    }
  }
  ExtendedLength = T.ExtendedLength;
  // BaseLength is at most Length by now, so the subtraction below cannot wrap. If the base part
  // was itself cut, it takes up all the bytes and nothing is left for extended entries.
  if (BaseLength + ExtendedLength > Length) {
    C.Violation(kHeaderWhere,
                "extended table length " + std::to_string(T.ExtendedLength) + " runs past the bytes given", "mp.header.extended-length-past-end");
    ExtendedLength = Length - BaseLength;
  } else {
    // The extended checksum lies in the header, outside the bytes it covers, so here the expected
    // byte is just the negated sum: entries that sum to 0xF0 need 0x10. With no extended entries
    // it must be 0.
    T.ExtendedChecksumExpected = static_cast<uint8_t>(-Sum(Bytes + BaseLength, ExtendedLength));
    if (T.ExtendedChecksumExpected != T.ExtendedChecksum) {
      C.Violation(kHeaderWhere, "extended entries and the extended checksum do not sum to 0", "mp.header.extended-checksum");
    }
  }
  return true;
}

// Base entries: types 0 to 4 in ascending order, each of its fixed size.
// Returns how many were read.
size_t ReadBaseEntries(const uint8_t* Bytes, size_t BaseLength, MpTable& T, Context& C) {
  size_t Offset = kHeaderSize;
  size_t Index = 0;
  uint8_t LastType = 0;
  while (Offset < BaseLength) {
    uint8_t Type = Bytes[Offset];
    std::string Where = EntryWhere(Index, Type);
    // An extended type is refused here even though KindOf knows it. A base entry does not state
    // its length, so with an unknown type there is no telling where the next entry starts and the
    // loop has to stop.
    const EntryKind* Kind = Type <= kLastBaseType ? KindOf(Type) : nullptr;
    if (Kind == nullptr) {
      C.Violation(Where, "entry type " + std::to_string(Type) + " is not a base entry type; the rest is unreadable", "mp.entry.type");
      break;
    }
    // Checked before decoding, because the decoders read the full size of their kind unasked.
    if (Offset + Kind->Size > BaseLength) {
      C.Violation(Where, "runs past the base table length", "mp.entry.past-base-length");
      break;
    }
    if (Type < LastType) C.Violation(Where, "comes after an entry of type " + std::to_string(LastType), "mp.entry.order");
    // Keeps the highest type seen, not the previous one. In the order 0, 3, 1, 2 both the 1 and
    // the 2 are reported as coming after 3; compared with its neighbour alone, the 2 would pass.
    LastType = std::max(LastType, Type);
    T.EntryTypes.push_back(Type);
    Kind->Decode(Bytes + Offset, T);
    Offset += Kind->Size;
    ++Index;
  }
  // Index counts only the entries fully read, so a loop that stopped early usually adds this
  // finding to the one that stopped it.
  if (Index != T.EntryCount) {
    C.Violation(kHeaderWhere, "entry count " + std::to_string(T.EntryCount) + ", but " + std::to_string(Index) +
                                  " base entries were read", "mp.header.entry-count");
  }
  return Index;
}

// Extended entries: each carries its own length. Index numbers them on from
// the base entries.
void ReadExtendedEntries(const uint8_t* Bytes, size_t Length, size_t Index, MpTable& T, Context& C) {
  size_t Offset = 0;
  while (Offset < Length) {
    uint8_t Type = Bytes[Offset];
    std::string Where = EntryWhere(Index, Type);
    // The length is in the entry's second byte, so a single leftover byte must be caught before
    // that read.
    if (Offset + 2 > Length) {
      C.Violation(Where, "a partial entry at the end of the extended table", "mp.ext.partial");
      break;
    }
    uint8_t Size = Bytes[Offset + 1];
    // A length below 2 could not even cover the type and length bytes, and 0 would leave Offset
    // where it is and loop forever.
    if (Size < 2 || Offset + Size > Length) {
      C.Violation(Where, "entry length " + std::to_string(Size) + " does not fit the extended table", "mp.ext.length-past-end");
      break;
    }
    // Recorded before the kind is looked up, so entries that are then skipped as unknown or
    // wrongly sized still appear in EntryTypes, though in none of the typed lists.
    T.EntryTypes.push_back(Type);
    // A base type found here counts as unknown. Unlike in the base part, reading goes on, because
    // the entry's own length leads to the next one.
    const EntryKind* Kind = Type >= kFirstExtendedType ? KindOf(Type) : nullptr;
    if (Kind == nullptr) {
      C.Warning(Where, "extended entry type " + std::to_string(Type) + " is not one this decoder knows; skipped", "mp.ext.unknown-type");
    } else if (Size != Kind->Size) {
      // Decoding is skipped on a mismatch: an address space entry that states 8 bytes would
      // otherwise be read up to byte 19, into its neighbours or past the end. Offset still moves
      // by the stated length.
      C.Violation(Where, "entry length " + std::to_string(Size) + ", expected " + std::to_string(Kind->Size), "mp.ext.length");
    } else {
      Kind->Decode(Bytes + Offset, T);
    }
    Offset += Size;
    ++Index;
  }
}

// ---------------------------------------------------------------- what the entries say about each other

// The ids the entries declare, gathered by the checks in table order.
struct Declared {
  std::set<uint8_t> BusIds, PciBuses, IoApicIds, LocalApicIds;
};

// Bit 0 of the flags marks a processor enabled and bit 1 marks it as the bootstrap processor.
// Disabled processors still add their ids to LocalApicIds, so interrupts that name them are
// accepted. Flags of 3 and 1 on two processors give two enabled and one bootstrap, which passes.
void CheckProcessors(const MpTable& T, Declared& D, Context& C) {
  size_t Enabled = 0, Bootstrap = 0;
  for (size_t I = 0; I < T.Processors.size(); ++I) {
    const MpProcessor& P = T.Processors[I];
    std::string Where = "processor " + std::to_string(I) + " (local APIC " + std::to_string(P.ApicId) + ")";
    if (!D.LocalApicIds.insert(P.ApicId).second) C.Violation(Where, "local APIC id listed twice", "mp.processor.duplicate-id");
    if (P.Flags & 1) ++Enabled;
    if (P.Flags & 2) {
      ++Bootstrap;
      if (!(P.Flags & 1)) C.Violation(Where, "the bootstrap processor is marked disabled", "mp.processor.bootstrap-disabled");
    }
    if (P.Flags & ~3) C.Violation(Where, "CPU flags " + HexText(P.Flags) + " set reserved bits", "mp.processor.flags-reserved");
  }
  if (Enabled == 0) C.Violation(kHeaderWhere, "no enabled processor", "mp.processor.none-enabled");
  if (Bootstrap != 1) {
    C.Violation(kHeaderWhere, std::to_string(Bootstrap) + " bootstrap processors, expected exactly 1", "mp.processor.bootstrap-count");
  }
}

void CheckBuses(const MpTable& T, Declared& D, Context& C) {
  for (const MpBus& B : T.Buses) {
    std::string Where = "bus " + std::to_string(B.Id);
    // insert reports false in its second value when the id was already in the set, so one call
    // both records the id and finds the duplicate.
    if (!D.BusIds.insert(B.Id).second) C.Violation(Where, "bus id declared twice", "mp.bus.duplicate-id");
    if (!BlankPadded(B.Type)) {
      // A malformed type is reported only for its format; the search among the published names is
      // left to well-formed types, where a miss is just a warning.
      C.Violation(Where, "bus type " + SignatureText(reinterpret_cast<const uint8_t*>(B.Type.data()), B.Type.size()) +
                             " is not six characters, blank-padded", "mp.bus.type-format");
    } else if (std::find_if(kKnownBusTypes.begin(), kKnownBusTypes.end(),
                            [&](const char* K) { return B.Type == K; }) == kKnownBusTypes.end()) {
      C.Warning(Where, "bus type \"" + B.Type + "\" is not one of the published ones", "mp.bus.type-unknown");
    }
    // Noted for CheckIoInterrupts, which holds source IRQs on PCI buses to a stricter rule. The
    // comparison needs the three trailing blanks.
    if (B.Type == "PCI   ") D.PciBuses.insert(B.Id);
  }
}

// Runs after CheckProcessors because it compares ids with LocalApicIds. An I/O APIC marked
// unusable still has its id recorded, so interrupts routed to it are not also reported as having
// no destination.
void CheckIoApics(const MpTable& T, Declared& D, Context& C) {
  if (T.IoApics.empty()) C.Violation(kHeaderWhere, "no I/O APIC entry", "mp.ioapic.missing");
  for (const MpIoApic& A : T.IoApics) {
    std::string Where = "I/O APIC " + std::to_string(A.Id);
    if (!D.IoApicIds.insert(A.Id).second) C.Violation(Where, "I/O APIC id listed twice", "mp.ioapic.duplicate-id");
    if (A.Address == 0) C.Violation(Where, "address is 0", "mp.ioapic.address");
    if (!(A.Flags & 1)) C.Warning(Where, "marked unusable", "mp.ioapic.unusable");
    if (D.LocalApicIds.count(A.Id) != 0) {
      C.Warning(Where, "shares its id with a processor's local APIC (allowed, but some systems dislike it)", "mp.ioapic.id-shared");
    }
  }
}

void CheckIoInterrupts(const MpTable& T, Declared& D, Context& C) {
  for (size_t I = 0; I < T.IoInterrupts.size(); ++I) {
    const MpInterrupt& E = T.IoInterrupts[I];
    std::string Where = "I/O interrupt " + std::to_string(I) + " (bus " + std::to_string(E.SourceBus) + " IRQ " +
                        std::to_string(E.SourceIrq) + ")";
    CheckInterruptFlags(C, Where, E);
    if (D.BusIds.count(E.SourceBus) == 0) {
      C.Violation(Where, "source bus " + std::to_string(E.SourceBus) + " is not declared by a bus entry", "mp.int.source-bus");
    }
    // Device 3 with pin B (1) is 3 x 4 + 1 = 13. The highest value, device 31 with pin D (3), is
    // 127, so bit 7 is never needed.
    if (D.PciBuses.count(E.SourceBus) != 0 && (E.SourceIrq & 0x80) != 0) {
      C.Violation(Where, "a PCI source IRQ must be device x 4 + pin with bit 7 clear", "mp.int.pci-source-irq");
    }
    // The id for all I/O APICs is valid as long as at least one is declared; any other id must be
    // in the set.
    if (E.DestinationId == kAllApics ? D.IoApicIds.empty() : D.IoApicIds.count(E.DestinationId) == 0) {
      C.Violation(Where, "destination I/O APIC " + std::to_string(E.DestinationId) + " does not exist", "mp.int.destination");
    }
  }
}

void CheckLocalInterrupts(const MpTable& T, Declared& D, Context& C) {
  for (size_t I = 0; I < T.LocalInterrupts.size(); ++I) {
    const MpInterrupt& E = T.LocalInterrupts[I];
    std::string Where = "local interrupt " + std::to_string(I) + " (LINTIN " + std::to_string(E.DestinationInput) + ")";
    CheckInterruptFlags(C, Where, E);
    if (D.BusIds.count(E.SourceBus) == 0) {
      C.Violation(Where, "source bus " + std::to_string(E.SourceBus) + " is not declared by a bus entry", "mp.lint.source-bus");
    }
    // The id for all APICs is accepted without a look at the declared processors; a table without
    // any is already reported by CheckProcessors.
    if (E.DestinationId != kAllApics && D.LocalApicIds.count(E.DestinationId) == 0) {
      C.Violation(Where, "destination local APIC " + std::to_string(E.DestinationId) + " does not exist", "mp.lint.destination");
    }
    if (E.DestinationInput > 1) C.Violation(Where, "a local APIC has only LINTIN 0 and 1", "mp.lint.input");
  }
}

void CheckAddressSpaces(const MpTable& T, Declared& D, Context& C) {
  for (const MpAddressSpace& A : T.AddressSpaces) {
    std::string Where = "address space mapping of bus " + std::to_string(A.BusId);
    if (D.BusIds.count(A.BusId) == 0) C.Violation(Where, "bus is not declared by a bus entry", "mp.ext.mapping-bus");
    if (A.AddressType > 2) C.Violation(Where, "address type " + std::to_string(A.AddressType) + " is not 0 to 2", "mp.ext.mapping-type");
    if (A.Length == 0) C.Warning(Where, "maps an empty range", "mp.ext.mapping-empty");
    // Unsigned addition wraps, so a sum below Base shows the overflow: base 0xFFFFFFFFFFFFF000
    // with length 0x2000 gives 0x1000.
    if (A.Length != 0 && A.Base + A.Length < A.Base) C.Violation(Where, "range wraps past 2^64", "mp.ext.mapping-wraps");
  }
}

// All bus entries are gathered before this runs, so a parent may be declared after its child in
// the table.
void CheckBusHierarchies(const MpTable& T, Declared& D, Context& C) {
  for (const MpBusHierarchy& H : T.BusHierarchies) {
    std::string Where = "bus hierarchy of bus " + std::to_string(H.BusId);
    if (D.BusIds.count(H.BusId) == 0) C.Violation(Where, "bus is not declared by a bus entry", "mp.ext.hierarchy-bus");
    if (D.BusIds.count(H.ParentBus) == 0) {
      C.Violation(Where, "parent bus " + std::to_string(H.ParentBus) + " is not declared", "mp.ext.hierarchy-parent");
    }
    if (H.Info & ~1) C.Violation(Where, "bus information sets reserved bits", "mp.ext.hierarchy-reserved");
  }
}

void CheckCompatModifiers(const MpTable& T, Declared& D, Context& C) {
  for (const MpCompatModifier& M : T.CompatModifiers) {
    std::string Where = "compatibility bus modifier of bus " + std::to_string(M.BusId);
    if (D.BusIds.count(M.BusId) == 0) C.Violation(Where, "bus is not declared by a bus entry", "mp.ext.modifier-bus");
    if (M.Modifier & ~1) C.Violation(Where, "address modifier sets reserved bits", "mp.ext.modifier-reserved");
    if (M.RangeList > 1) C.Violation(Where, "predefined range list " + std::to_string(M.RangeList) + " is not 0 or 1", "mp.ext.modifier-range-list");
  }
}

// In table order: each check may use the ids the ones before it declared.
constexpr void (*kEntryChecks[])(const MpTable&, Declared&, Context&) = {
    CheckProcessors,      CheckBuses,         CheckIoApics,        CheckIoInterrupts,
    CheckLocalInterrupts, CheckAddressSpaces, CheckBusHierarchies, CheckCompatModifiers};

}  // namespace

// Needs 16 readable bytes at Bytes, since no length is passed in. Once the signature matches, a
// result is always returned, however many rules are broken, so a caller must look at the findings
// to judge it. Address serves only for messages and the alignment check.
std::optional<MpFloatingPointer> DecodeMpFloatingPointer(const uint8_t* Bytes, uint32_t Address,
                                                         std::vector<Finding>& Findings) {
  // The constant is "_MP_" read low byte first: 5F 4D 50 5F. Returning here adds no finding,
  // because bytes without the signature are simply not a floating pointer.
  if (Bytes == nullptr || Read32(Bytes) != 0x5F504D5F) return std::nullopt;
  Context C{Findings};
  std::string Where = "MP floating pointer at " + HexText(Address);
  MpFloatingPointer P;
  P.Address = Address;
  P.TablePointer = Read32(Bytes + 4);
  P.Length = Bytes[8];
  P.Revision = Bytes[9];
  P.Checksum = Bytes[10];
  std::copy(Bytes + 11, Bytes + 16, P.Features);
  if (Address % 16 != 0) C.Violation(Where, "not on a 16-byte boundary", "mp.fp.alignment");
  if (P.Length != 1) C.Violation(Where, "length " + std::to_string(P.Length) + " paragraphs, expected 1", "mp.fp.length");
  if (P.Revision != 1 && P.Revision != 4) {
    C.Violation(Where, "specification revision " + std::to_string(P.Revision) + ", expected 1 or 4", "mp.header.revision");
  }
  P.ChecksumExpected = static_cast<uint8_t>(P.Checksum - Sum(Bytes, kFloatingPointerSize));
  if (Sum(Bytes, kFloatingPointerSize) != 0) C.Violation(Where, "the 16 bytes do not sum to 0 (checksum)", "mp.fp.checksum");
  // A table pointer of 0 is acceptable when the first feature byte is not 0, as that byte then
  // selects a default configuration.
  if (P.TablePointer == 0 && P.Features[0] == 0) {
    C.Violation(Where, "no configuration table and no default configuration", "mp.fp.no-table");
  } else if (P.TablePointer >= kLegacyTop) {
    C.Violation(Where, "configuration table at " + HexText(P.TablePointer) + ", not below 1 MiB", "mp.fp.table-above-1mib");
  }
  return P;
}

std::optional<MpTable> DecodeMpTable(const uint8_t* Bytes, size_t Length, std::vector<Finding>& Findings) {
  Context C{Findings};
  if (Bytes == nullptr || Length < kHeaderSize) {
    C.Violation(kHeaderWhere, "fewer than 44 bytes", "mp.header.short");
    return std::nullopt;
  }
  MpTable T = ReadHeader(Bytes);
  size_t BaseLength = 0, ExtendedLength = 0;
  // With a wrong signature or too short a base length, the result still carries the header but no
  // entries. Leaving here also skips the cross-checks, which would otherwise report processors and
  // I/O APICs as missing when they were merely never read.
  if (!CheckHeader(Bytes, Length, T, BaseLength, ExtendedLength, C)) return T;
  size_t Index = ReadBaseEntries(Bytes, BaseLength, T, C);
  ReadExtendedEntries(Bytes + BaseLength, ExtendedLength, Index, T, C);
  Declared D;
  // Runs even if an entry loop stopped early, so one unreadable entry can lead to further findings
  // about ids that lay behind it.
  for (auto Check : kEntryChecks) Check(T, D, C);
  return T;
}

std::optional<MpTable> DecodeMpTableAt(const uint8_t* Legacy, size_t Size, uint32_t Address,
                                       std::vector<Finding>& Findings) {
  std::string Where = "MP table at " + HexText(Address);
  // The order matters: Size - Address is computed only once Address is known to be below Size, as
  // it would wrap otherwise.
  if (Legacy == nullptr || Address >= Size || Size - Address < kHeaderSize) {
    Findings.push_back({Severity::Violation, Where, "the header does not lie within legacy memory", "mp.table.outside-memory"});
    return std::nullopt;
  }
  const uint8_t* Table = Legacy + Address;
  // Adds the base and extended lengths straight from the header, before the signature is checked,
  // since DecodeMpTable needs a byte count to start with. In a 1 MiB image, a table at 0xFFF00
  // stating 0x120 bytes has 0x100 available; it is reported here and decoded from those 0x100.
  size_t Whole = static_cast<size_t>(Read16(Table + 4)) + Read16(Table + 40);
  size_t Available = std::min<size_t>(Size, kLegacyTop) - Address;
  if (Whole > Available) Findings.push_back({Severity::Violation, Where, "the table does not end below 1 MiB", "mp.table.above-1mib"});
  // The header is always read, so that a wrong signature or a base length
  // below 44 is named as such.
  auto T = DecodeMpTable(Table, std::min(std::max(Whole, kHeaderSize), Available), Findings);
  // DecodeMpTable sees only a buffer and leaves Address at 0, so the position is filled in here.
  if (T) T->Address = Address;
  return T;
}

// Applies the same length, revision and checksum rules as DecodeMpFloatingPointer but returns one
// text instead of findings, with all reasons joined by "; ". Alignment and the table pointer play
// no part. It needs 16 readable bytes unless Bytes is null.
std::optional<std::string> MpFloatingPointerRejection(const uint8_t* Bytes) {
  if (Bytes == nullptr || Read32(Bytes) != 0x5F504D5F) return "no \"_MP_\" signature";
  std::string Reasons;
  auto Add = [&](const std::string& R) { Reasons += (Reasons.empty() ? "" : "; ") + R; };
  if (Bytes[8] != 1) Add("length " + std::to_string(Bytes[8]) + " paragraphs, expected 1");
  if (Bytes[9] != 1 && Bytes[9] != 4) Add("specification revision " + std::to_string(Bytes[9]) + ", expected 1 or 4");
  if (Sum(Bytes, kFloatingPointerSize) != 0) Add("the 16 bytes do not sum to 0 (checksum)");
  if (Reasons.empty()) return std::nullopt;
  return Reasons;
}

// Looks at the low four bits only; reserved bits above them do not change the text. 0xF has 3 in
// both fields and gives "active-low level", and 0x5 gives "active-high edge". With both fields 0 a
// single phrase replaces "conforming conforming".
std::string InterruptFlagsText(uint16_t Flags) {
  static const char* const Polarity[] = {"conforming", "active-high", "reserved polarity", "active-low"};
  static const char* const Trigger[] = {"conforming", "edge", "reserved trigger", "level"};
  if ((Flags & 0xF) == 0) return "bus default";
  return std::string(Polarity[Flags & 3]) + " " + Trigger[(Flags >> 2) & 3];
}

std::string MpRevisionText(uint8_t Revision) {
  if (Revision == 1 || Revision == 4) return "1." + std::to_string(Revision);
  return "unknown (" + std::to_string(Revision) + ")";
}

std::string MpFeatureText(const uint8_t Features[5]) {
  std::string Table = Features[0] == 0 ? "configuration table present"
                                       : "default configuration " + std::to_string(Features[0]);
  // Feature byte 2, bit 7: the IMCR is present and the system starts in PIC mode.
  return Table + ", " + ((Features[1] & 0x80) != 0 ? "PIC mode" : "virtual wire");
}

// Uses the low two bits only, so the result is always INTA to INTD: pin 5 gives "INTB".
std::string PinName(uint8_t Pin) { return std::string("INT") + char('A' + (Pin & 3)); }

// One unprintable byte switches the whole string to hex, so the two forms never mix. Callers tell
// them apart by the leading quote. A length of 0 gives an empty pair of quotes.
std::string SignatureText(const uint8_t* P, size_t Length) {
  if (std::all_of(P, P + Length, [](uint8_t B) { return B >= 0x20 && B < 0x7F; })) {
    return "\"" + std::string(reinterpret_cast<const char*>(P), Length) + "\"";
  }
  std::string Text = "bytes";
  // Exactly a blank, two hex digits and the terminating zero.
  char Byte[4];
  for (size_t I = 0; I < Length; ++I) {
    std::snprintf(Byte, sizeof Byte, " %02X", P[I]);
    Text += Byte;
  }
  return Text;
}

std::string ApicDestinationText(uint8_t Id) {
  constexpr uint8_t kEveryApic = 0xFF;
  return Id == kEveryApic ? "all" : std::to_string(Id);
}

std::string ChecksumText(uint8_t Stored, std::optional<uint8_t> Expected) {
  char Text[32];
  if (!Expected) {
    std::snprintf(Text, sizeof Text, "0x%02X", Stored);
  } else if (*Expected == Stored) {
    std::snprintf(Text, sizeof Text, "0x%02X ok", Stored);
  } else {
    std::snprintf(Text, sizeof Text, "0x%02X, expected 0x%02X", Stored, *Expected);
  }
  return Text;
}

// Returns addresses on the signature alone; length, revision and checksum are not looked at, so a
// candidate may still be one that MpFloatingPointerRejection turns down.
std::vector<uint32_t> FindMpFloatingPointers(const uint8_t* Legacy, size_t Size) {
  std::vector<uint32_t> Found;
  if (Legacy == nullptr) return Found;
  auto Scan = [&](uint64_t Start, uint64_t Length) {
    // The second condition keeps the 16-byte read inside the image, so a range beyond a small
    // image finds nothing. The addresses are 64-bit, so adding to them cannot wrap.
    for (uint64_t A = Start & ~uint64_t{15}; A < Start + Length && A + kFloatingPointerSize <= Size; A += 16) {
      // The EBDA segment may point into the range from 0xF0000, which is scanned as well; the
      // search through Found keeps such an address from being listed twice.
      if (Read32(Legacy + A) == 0x5F504D5F &&
          std::find(Found.begin(), Found.end(), static_cast<uint32_t>(A)) == Found.end()) {
        Found.push_back(static_cast<uint32_t>(A));
      }
    }
  };
  constexpr size_t kSearchedKiB = 1024;
  // The base memory word takes up bytes 0x413 and 0x414, so the image must reach past 0x414 before
  // either word is read.
  if (Size > kBdaBaseMemoryKiB + 1) {
    // A real-mode segment counts 16-byte units: 0x9FC0 gives 0x9FC00. A nonzero segment settles
    // the matter, and base memory is not tried even if nothing is found there.
    uint64_t Ebda = static_cast<uint64_t>(Read16(Legacy + kBdaEbdaSegment)) * 16;
    uint64_t BaseKiB = Read16(Legacy + kBdaBaseMemoryKiB);
    if (Ebda != 0) {
      Scan(Ebda, kSearchedKiB);
    } else if (BaseKiB >= 1 && BaseKiB <= kMostBaseMemoryKiB) {
      // Without an EBDA the last KiB of base memory as the BIOS data area
      // states it; a word of 0 or above 640 states nothing, so nothing is searched.
      Scan(BaseKiB * 1024 - kSearchedKiB, kSearchedKiB);
    }
  }
  Scan(0xF0000, 0x10000);
  return Found;
}

}  // namespace csmplat
