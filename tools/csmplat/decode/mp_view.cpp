/*
 * Finds the MP floating pointer a consumer would take in an image of legacy memory, decodes it
 * with its table, and turns the result into JSON. ReadMpFromMemory does the search and fills
 * MpInMemory step by step, so an empty field shows how far it got. DescribeMpInMemory and
 * DescribeBuiltMpTable both run that search with a findings list they throw away, then pass the
 * decoded table to DescribeMpTable. MpSourceText words an interrupt entry's source and needs the
 * table's bus list for it.
 */
#include "tools/csmplat/decode/mp_view.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tools/csmplat/common/bytes.h"
#include "tools/csmplat/common/format.h"

namespace csmplat {

namespace {

constexpr size_t kFloatingSize = 16;
constexpr size_t kHeaderSize = 44;

}  // namespace

std::vector<uint32_t> FindFloatingPointers(const uint8_t* Legacy, size_t Size) {
  return FindMpFloatingPointers(Legacy, Size);
}

// Addresses double as offsets into Legacy, so the image must start at address 0. Each early return
// leaves the later fields empty: a refused pointer is still decoded, but its table is not.
MpInMemory ReadMpFromMemory(const uint8_t* Legacy, size_t Size, std::vector<Finding>& Findings, uint32_t DumpStart) {
  MpInMemory R;
  std::vector<uint32_t> Found = FindMpFloatingPointers(Legacy, Size);
  if (Found.empty()) return R;
  // Consumers skip a candidate whose length, revision or checksum is wrong
  // and take the first one that holds.
  std::vector<uint32_t> Taken;
  for (uint32_t A : Found) {
    if (auto Reason = MpFloatingPointerRejection(Legacy + A)) {
      R.Rejected.push_back({A, *Reason});
    } else {
      Taken.push_back(A);
    }
  }
  R.Accepted = !Taken.empty();
  // Found is not empty here, so front() is valid even when Taken is empty. The fallback lets the
  // report show a pointer that consumers refuse.
  R.FloatingPointerAddress = R.Accepted ? Taken.front() : Found.front();
  std::string Pointer = "MP floating pointer at " + Hex(*R.FloatingPointerAddress);
  if (R.Accepted) {
    for (const MpRejected& J : R.Rejected) {
      Findings.push_back({Severity::Warning, "MP floating pointer at " + Hex(J.Address),
                          "skipped by consumers (" + J.Reason + "); they take the one at " +
                              Hex(*R.FloatingPointerAddress), "mp.fp.skipped"});
    }
    if (Taken.size() > 1) {
      Findings.push_back({Severity::Warning, "MP floating pointer",
                          std::to_string(Taken.size()) + " valid structures found; operating systems use the first, at " +
                              Hex(Taken.front()), "mp.fp.several"});
    }
  } else if (Found.size() > 1) {
    // A lone refused candidate adds nothing here; the decode below is still given Findings for it.
    Findings.push_back({Severity::Violation, "MP floating pointer",
                        std::to_string(Found.size()) + " structures found and consumers skip every one", "mp.fp.none-accepted"});
  }
  R.FloatingPointer = DecodeMpFloatingPointer(Legacy + *R.FloatingPointerAddress, *R.FloatingPointerAddress, Findings);
  if (!R.FloatingPointer || !R.Accepted) return R;  // a skipped pointer's table is never read
  uint32_t Table = R.FloatingPointer->TablePointer;
  if (Table == 0) return R;  // the decoder has reported it
  // Never true with the default DumpStart of 0. With 0xE0000, a table at 0x9FC00 gets the warning
  // and is neither measured nor decoded.
  if (Table < DumpStart) {
    Findings.push_back({Severity::Warning, "MP table at " + Hex(Table),
                        "lies below " + Hex(DumpStart) + ", outside the dump; not checked", "mp.table.outside-dump"});
    return R;
  }
  // Both length words must lie inside the image before they are read. If the header does not fit,
  // TableBytes stays 0, yet the decoder is still called.
  if (Table + kHeaderSize <= Size) {
    const uint8_t* H = Legacy + Table;
    // Taken from the raw header, so it is set even if decoding yields no table. Lengths of 256 and
    // 32 at 0xFFF80 in a 1 MiB image give min(288, 128) = 128 bytes.
    R.TableBytes = std::min<size_t>(Word(H + 4) + static_cast<size_t>(Word(H + 40)), Size - Table);
  }
  R.Table = DecodeMpTableAt(Legacy, Size, Table, Findings);
  return R;
}

nlohmann::ordered_json DescribeMpInMemory(const uint8_t* Legacy, size_t Size, uint32_t DumpStart) {
  std::vector<Finding> Ignored;
  MpInMemory Mp = ReadMpFromMemory(Legacy, Size, Ignored, DumpStart);
  if (!Mp.FloatingPointerAddress) return nullptr;
  uint32_t At = *Mp.FloatingPointerAddress;
  nlohmann::ordered_json J;
  J["floating_pointer_address"] = At;
  J["floating_pointer"] = HexBytes(Legacy + At, kFloatingSize);
  uint32_t Pointer = Dword(Legacy + At + 4);
  J["table_address"] = Pointer;
  // TableBytes is 0 for a refused pointer, a zero address, a table below DumpStart or a header
  // that does not fit. The pointer may then lead outside the image, so no bytes are read.
  J["table"] = Mp.TableBytes != 0 ? nlohmann::ordered_json(HexBytes(Legacy + Pointer, Mp.TableBytes)) : nullptr;
  if (Mp.Accepted && !Mp.Rejected.empty()) {
    nlohmann::ordered_json Skipped = nlohmann::ordered_json::array();
    for (const MpRejected& R : Mp.Rejected) Skipped.push_back({{"address", R.Address}, {"reason", R.Reason}});
    J["floating_pointers_skipped"] = Skipped;
  }
  if (Mp.FloatingPointer) {
    const MpFloatingPointer& P = *Mp.FloatingPointer;
    J["floating_pointer_decoded"] = {{"accepted", Mp.Accepted},
                                     {"length", P.Length},
                                     {"revision", MpRevisionText(P.Revision)},
                                     {"checksum", P.Checksum},
                                     {"features", HexBytes(P.Features, 5)},
                                     {"mode", MpFeatureText(P.Features)}};
  }
  if (!Mp.Table) return J;
  J["decoded"] = DescribeMpTable(*Mp.Table);
  return J;
}

nlohmann::ordered_json DescribeBuiltMpTable(const uint8_t* Legacy, size_t Size, uint32_t Address) {
  std::vector<Finding> Ignored;
  MpInMemory Mp = ReadMpFromMemory(Legacy, Size, Ignored);
  // Mp.Table is empty when the pointer was refused, so the copied table is then described even if
  // that pointer names it.
  if (Mp.Table && Mp.Table->Address == Address) return nullptr;
  auto T = DecodeMpTableAt(Legacy, Size, Address, Ignored);
  if (!T) return nullptr;
  size_t Bytes = std::min<size_t>(static_cast<size_t>(T->BaseLength) + T->ExtendedLength, Size - Address);
  return {{"table_address", Address}, {"table", HexBytes(Legacy + Address, Bytes)}, {"decoded", DescribeMpTable(*T)}};
}

nlohmann::ordered_json DescribeMpTable(const MpTable& T) {
  nlohmann::ordered_json D;
  D["signature"] = T.Signature;
  D["revision"] = MpRevisionText(T.Revision);
  D["checksum"] = T.Checksum;
  D["extended_checksum"] = T.ExtendedChecksum;
  D["oem_id"] = T.OemId;
  D["product_id"] = T.ProductId;
  D["entry_count"] = T.EntryCount;
  D["base_length"] = T.BaseLength;
  D["extended_length"] = T.ExtendedLength;
  D["local_apic_address"] = T.LocalApicAddress;
  // Starting from array() makes an empty list come out as [] rather than null.
  auto List = [](auto& Items, auto&& One) {
    nlohmann::ordered_json A = nlohmann::ordered_json::array();
    for (auto& I : Items) A.push_back(One(I));
    return A;
  };
  D["processors"] = List(T.Processors, [](const MpProcessor& P) {
    return nlohmann::ordered_json{{"apic_id", P.ApicId}, {"apic_version", P.ApicVersion}, {"enabled", (P.Flags & 1) != 0},
                                  {"bootstrap", (P.Flags & 2) != 0}, {"signature", P.Signature}, {"features", P.Features}};
  });
  D["buses"] = List(T.Buses, [](const MpBus& B) { return nlohmann::ordered_json{{"id", B.Id}, {"type", B.Type}}; });
  D["io_apics"] = List(T.IoApics, [](const MpIoApic& A) {
    return nlohmann::ordered_json{{"id", A.Id}, {"version", A.Version}, {"usable", (A.Flags & 1) != 0}, {"address", A.Address}};
  });
  // Captures T because the source text depends on the table's buses.
  auto Interrupt = [&](const MpInterrupt& I) {
    return nlohmann::ordered_json{{"type", I.InterruptType},     {"flags", I.Flags},
                                  {"flags_text", InterruptFlagsText(I.Flags)},
                                  {"source_bus", I.SourceBus},   {"source_irq", I.SourceIrq},
                                  {"source", MpSourceText(T, I)}, {"destination", I.DestinationId},
                                  {"input", I.DestinationInput}};
  };
  D["io_interrupts"] = List(T.IoInterrupts, Interrupt);
  D["local_interrupts"] = List(T.LocalInterrupts, Interrupt);
  D["address_space_mappings"] = List(T.AddressSpaces, [](const MpAddressSpace& A) {
    return nlohmann::ordered_json{{"bus", A.BusId}, {"type", A.AddressType}, {"base", A.Base}, {"length", A.Length}};
  });
  D["bus_hierarchies"] = List(T.BusHierarchies, [](const MpBusHierarchy& H) {
    return nlohmann::ordered_json{{"bus", H.BusId}, {"subtractive", (H.Info & 1) != 0}, {"parent", H.ParentBus}};
  });
  D["compatibility_modifiers"] = List(T.CompatModifiers, [](const MpCompatModifier& C) {
    return nlohmann::ordered_json{{"bus", C.BusId}, {"modifier", C.Modifier}, {"range_list", C.RangeList}};
  });
  return D;
}

// The bus type must match with its padding to six characters. On a PCI bus the low two bits are
// the pin and the bits above them the device: 0x4A gives device 0x12, pin index 2. With bit 7 set
// the device would exceed 0x1F, so the value is printed as a plain IRQ, as it is when the table
// does not declare the bus.
std::string MpSourceText(const MpTable& T, const MpInterrupt& I) {
  bool Pci = std::any_of(T.Buses.begin(), T.Buses.end(),
                         [&](const MpBus& B) { return B.Id == I.SourceBus && B.Type == "PCI   "; });
  char Text[32];
  if (Pci && (I.SourceIrq & 0x80) == 0) {
    std::snprintf(Text, sizeof Text, "dev 0x%02x %s", I.SourceIrq >> 2, PinName(I.SourceIrq & 3).c_str());
  } else {
    std::snprintf(Text, sizeof Text, "IRQ %u", I.SourceIrq);
  }
  return Text;
}

}  // namespace csmplat
