/*
 * Decodes $PIR tables from raw bytes and picks the one a consumer would take from an image of
 * legacy memory. FindPirTables lists the places that hold the signature; ReadPirFromMemory decodes
 * each of them once into a private findings list to judge it, then decodes the chosen one again
 * into the caller's list. The two are tied by the finding's location text: a violation at "$PIR"
 * refuses the table, while one at a slot entry does not.
 */
#include "tools/csmplat/decode/pir_decoder.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

#include "tools/csmplat/common/bytes.h"
#include "tools/csmplat/common/format.h"

namespace csmplat {

namespace {

// Four characters without a terminating zero, so sizeof is the exact length to compare.
constexpr char kPirSignature[4] = {'$', 'P', 'I', 'R'};
constexpr uint8_t kFunctionBits = 0x07;
constexpr uint32_t kAlignment = 16;

}  // namespace

std::string PirqName(uint8_t Pirq) { return std::string("PIRQ") + char('A' + (Pirq & 7)); }

// Only a missing signature or a short header yields no table. Other faults are appended to
// Findings and the table is still returned, with no slots if its size cannot be used.
std::optional<PirTable> DecodePirTable(const uint8_t* Bytes, size_t Available, uint32_t Address,
                                       std::vector<Finding>& Findings) {
  // ReadPirFromMemory compares this location text to decide whether a table is refused, so the two
  // must change together.
  auto Violation = [&](const std::string& Message, const char* Rule) {
    Findings.push_back({Severity::Violation, "$PIR", Message, Rule});
  };
  // The length test comes first: it guards the comparison and the fixed header offsets read below,
  // up to byte 31.
  if (Available < kPirHeaderSize || std::memcmp(Bytes, kPirSignature, sizeof kPirSignature) != 0) {
    Violation("no \"$PIR\" signature with a 32-byte header" +
              (Address != 0 ? std::string(" at ") + Hex(Address, 5) : std::string()), "pir.header.signature");
    return std::nullopt;
  }
  PirTable T;
  T.Address = Address;
  T.MinorVersion = Bytes[4];
  T.MajorVersion = Bytes[5];
  T.TableSize = Word(Bytes + 6);
  T.RouterBus = Bytes[8];
  T.RouterDevFun = Bytes[9];
  T.PciOnlyIrqs = Word(Bytes + 10);
  T.CompatibleVendor = Word(Bytes + 12);
  T.CompatibleDevice = Word(Bytes + 14);
  T.Miniport = Dword(Bytes + 16);
  T.Checksum = Bytes[31];

  bool PastEnd = false;  // the size is reported once, however many limits it breaks
  if (Address != 0) {
    if (Address % kAlignment != 0) Violation("table at " + Hex(Address, 5) + " is not on a 16-byte boundary", "pir.placement.alignment");
    // The end is exclusive: 48 bytes at 0xFFFD0 end at 0x100000 and pass, while at 0xFFFE0 they
    // reach 0x100010 and do not.
    if (Address < kBiosAreaStart) {
      Violation("table at " + Hex(Address, 5) + " lies below 0xF0000, where consumers do not look", "pir.placement.below-f-segment");
    } else if (static_cast<uint64_t>(Address) + T.TableSize > kLegacyEnd) {
      Violation("table of " + std::to_string(T.TableSize) + " bytes at " + Hex(Address, 5) + " runs past 0xFFFFF", "pir.placement.past-1mib");
      PastEnd = true;
    }
  }
  if (T.MajorVersion != 1 || T.MinorVersion != 0) {
    Violation("version " + std::to_string(T.MajorVersion) + "." + std::to_string(T.MinorVersion) +
              ", expected 1.0", "pir.header.version");
  }
  // The header is itself two rows long, so a multiple of 16 above 32 means whole rows and at least
  // one: 80 bytes hold three.
  bool SizeUsable = T.TableSize > kPirHeaderSize && T.TableSize % kPirSlotSize == 0;
  if (!SizeUsable) {
    Violation("table size " + std::to_string(T.TableSize) + ", expected a multiple of 16 larger than 32", "pir.header.size");
  }
  if (T.TableSize > Available && !PastEnd) {
    Violation("table size " + std::to_string(T.TableSize) + " runs past the " + std::to_string(Available) +
              " bytes that can be read", "pir.header.size-past-end");
  }
  size_t Length = std::min<size_t>(T.TableSize, Available);
  if (SizeUsable && T.TableSize <= Available) {
    unsigned Sum = 0;
    for (size_t I = 0; I < Length; ++I) Sum += Bytes[I];
    // Takes the whole sum back out of the stored byte, modulo 256. A sum of 0x1234 with a stored
    // 0x40 gives 0x0C; a table that already sums to 0 gives its own byte.
    T.ChecksumExpected = static_cast<uint8_t>(T.Checksum - Sum);
    if (Sum % 256 != 0) {
      Violation("the " + std::to_string(T.TableSize) + " bytes sum to " + Hex(Sum % 256, 2) + ", expected 0x00", "pir.header.checksum");
    }
  }

  // Rows are read only where a consumer would read them: a bad size is
  // reported once above, not as rows of whatever follows the header.
  std::map<std::pair<uint8_t, uint8_t>, size_t> Seen;
  size_t Rows = SizeUsable && T.TableSize <= Available ? (Length - kPirHeaderSize) / kPirSlotSize : 0;
  for (size_t R = 0; R < Rows; ++R) {
    const uint8_t* P = Bytes + kPirHeaderSize + R * kPirSlotSize;
    PirSlot S;
    S.Bus = P[0];
    S.DeviceByte = P[1];
    // Each pin takes three bytes, a link and then a 16-bit bitmap: pin 3 has its link at 11 and
    // its bitmap at 12, just before the slot number at 14.
    for (int Pin = 0; Pin < 4; ++Pin) S.Pins[Pin] = {P[2 + 3 * Pin], Word(P + 3 + 3 * Pin)};
    S.Slot = P[14];
    std::string Where = "$PIR slot entry " + std::to_string(R);
    if ((S.DeviceByte & kFunctionBits) != 0) {
      Findings.push_back({Severity::Violation, Where,
                          "device byte " + Hex(S.DeviceByte, 2) + " has function bits set, expected device x 8", "pir.slot.function-bits"});
    }
    // A row with no pin connected routes nothing (boards end with such
    // spare rows, all naming bus 0 device 0), so it repeats nothing either.
    bool Connected = std::any_of(std::begin(S.Pins), std::end(S.Pins), [](const PirLink& L) { return L.Link != 0; });
    // emplace keeps the earlier value, so a third listing also names the first row. The key is the
    // whole device byte, so 0x08 and 0x09 are different entries. For an unconnected row New is
    // true, and the end iterator is never dereferenced.
    auto [It, New] = Connected ? Seen.emplace(std::make_pair(S.Bus, S.DeviceByte), R)
                               : std::make_pair(Seen.end(), true);
    if (!New) {
      Findings.push_back({Severity::Warning, Where,
                          "bus " + Hex(S.Bus, 2) + " device " + std::to_string(S.Device()) +
                              " is listed again (first in slot entry " + std::to_string(It->second) + ")", "pir.slot.duplicate"});
    }
    T.Slots.push_back(S);
  }
  return T;
}

std::vector<uint32_t> FindPirTables(const uint8_t* Legacy, size_t Size) {
  std::vector<uint32_t> Found;
  // Only the signature has to fit. A match at 0xFFFF0 in a 1 MiB image is a candidate, but with 16
  // bytes left DecodePirTable refuses it.
  for (uint32_t A = kBiosAreaStart; A + sizeof kPirSignature <= Size && A < kLegacyEnd; A += kAlignment) {
    if (std::memcmp(Legacy + A, kPirSignature, sizeof kPirSignature) == 0) Found.push_back(A);
  }
  return Found;
}

PirInMemory ReadPirFromMemory(const uint8_t* Legacy, size_t Size, std::vector<Finding>& Findings) {
  PirInMemory R;
  R.Candidates = FindPirTables(Legacy, Size);
  if (R.Candidates.empty()) return R;
  // Consumers skip a table whose header they refuse (version, size,
  // checksum, placement) and take the first that holds.
  std::vector<uint32_t> Taken;
  for (uint32_t A : R.Candidates) {
    std::vector<Finding> Own;
    // Only the findings matter here; the decoded table is dropped.
    DecodePirTable(Legacy + A, Size - A, A, Own);
    std::string Reasons;
    for (const Finding& F : Own) {
      // Slot entry faults and warnings are passed over, so a table with a bad row can still be the
      // one taken.
      if (F.Level == Severity::Violation && F.Where == "$PIR") Reasons += (Reasons.empty() ? "" : "; ") + F.Message;
    }
    if (Reasons.empty()) {
      Taken.push_back(A);
    } else {
      R.Rejected.push_back({A, Reasons});
    }
  }
  R.Accepted = !Taken.empty();
  R.Address = R.Accepted ? Taken.front() : R.Candidates.front();
  if (R.Accepted) {
    for (const PirRejected& J : R.Rejected) {
      Findings.push_back({Severity::Warning, "$PIR at " + Hex(J.Address, 5),
                          "skipped by consumers (" + J.Reason + "); they take the one at " + Hex(*R.Address, 5), "pir.candidate.skipped"});
    }
    if (Taken.size() > 1) {
      Findings.push_back({Severity::Warning, "$PIR",
                          std::to_string(Taken.size()) + " valid tables found; consumers use the first, at " +
                              Hex(Taken.front(), 5), "pir.candidate.several"});
    }
  } else if (R.Candidates.size() > 1) {
    Findings.push_back({Severity::Violation, "$PIR",
                        std::to_string(R.Candidates.size()) + " tables found and consumers skip every one", "pir.candidate.none-accepted"});
  }
  // This pass gives the caller the chosen table's own findings, slot entries included. It also
  // reports the faults of a lone refused candidate, which got no finding above.
  R.Table = DecodePirTable(Legacy + *R.Address, Size - *R.Address, *R.Address, Findings);
  return R;
}

}  // namespace csmplat
