/*
 * Finds the MP structures in legacy memory, measures and decodes them, and turns them into JSON.
 * ReadMpFromMemory stops at the first step that fails and leaves the later fields empty;
 * DescribeMpInMemory builds on it and emits as much as was reached. Addresses are offsets from the
 * start of the Legacy buffer.
 */
#include "tools/csmplat/core/mp_view.h"

#include <algorithm>
#include <cstring>

#include "tools/csmplat/core/flow.h"

namespace csmplat {

namespace {

constexpr size_t kFloatingSize = 16;
constexpr size_t kHeaderSize = 44;

uint16_t Word(const uint8_t* P) { return static_cast<uint16_t>(P[0] | (P[1] << 8)); }
// Little-endian: bytes 00 FC 09 00 give 0x0009FC00.
uint32_t Dword(const uint8_t* P) { return static_cast<uint32_t>(Word(P) | (Word(P + 2) << 16)); }

}  // namespace

std::vector<uint32_t> FindFloatingPointers(const uint8_t* Legacy, size_t Size) {
  return FindMpFloatingPointers(Legacy, Size);
}

MpInMemory ReadMpFromMemory(const uint8_t* Legacy, size_t Size, std::vector<Finding>& Findings) {
  MpInMemory R;
  std::vector<uint32_t> Found = FindMpFloatingPointers(Legacy, Size);
  if (Found.empty()) return R;
  if (Found.size() > 1) {
    Findings.push_back({Severity::Warning, "MP floating pointer",
                        std::to_string(Found.size()) + " structures found; operating systems use the first"});
  }
  // Recorded before decoding, so a caller can tell a structure that is absent from one that was
  // found but did not decode.
  R.FloatingPointerAddress = Found.front();
  R.FloatingPointer = DecodeMpFloatingPointer(Legacy + Found.front(), Found.front(), Findings);
  if (!R.FloatingPointer) return R;
  uint32_t Pointer = R.FloatingPointer->TablePointer;
  if (Pointer == 0) return R;  // the decoder has reported it
  // The two lengths are read only when the whole 44-byte header lies inside memory. Otherwise
  // TableBytes stays 0, and the decoder is still called with the pointer.
  if (Pointer + kHeaderSize <= Size) {
    const uint8_t* H = Legacy + Pointer;
    // The base length is at offset 4 and the extended length at offset 40. Lengths 0x120 and 0x40
    // give 0x160 bytes, cut to 0x100 if the table starts at 0xFFF00 of a 1 MiB image.
    R.TableBytes = std::min<size_t>(Word(H + 4) + static_cast<size_t>(Word(H + 40)), Size - Pointer);
  }
  R.Table = DecodeMpTableAt(Legacy, Size, Pointer, Findings);
  return R;
}

nlohmann::ordered_json DescribeMpInMemory(const uint8_t* Legacy, size_t Size) {
  // This function only describes; a caller that wants the findings calls ReadMpFromMemory itself.
  std::vector<Finding> Ignored;
  MpInMemory Mp = ReadMpFromMemory(Legacy, Size, Ignored);
  if (!Mp.FloatingPointerAddress) return nullptr;
  uint32_t At = *Mp.FloatingPointerAddress;
  nlohmann::ordered_json J;
  J["floating_pointer_address"] = At;
  J["floating_pointer"] = HexBytes(Legacy + At, kFloatingSize);
  // Taken from the raw bytes rather than the decoded structure, so the address is reported even
  // when the floating pointer did not decode.
  uint32_t Pointer = Dword(Legacy + At + 4);
  J["table_address"] = Pointer;
  J["table"] = Mp.TableBytes != 0 ? nlohmann::ordered_json(HexBytes(Legacy + Pointer, Mp.TableBytes)) : nullptr;
  // The addresses and raw bytes are still returned; only the "decoded" member is left out.
  if (!Mp.Table) return J;
  const MpTable& T = *Mp.Table;
  nlohmann::ordered_json D;
  D["oem_id"] = T.OemId;
  D["product_id"] = T.ProductId;
  D["entry_count"] = T.EntryCount;
  D["base_length"] = T.BaseLength;
  D["extended_length"] = T.ExtendedLength;
  D["local_apic_address"] = T.LocalApicAddress;
  // Starts from an array, so a kind of entry the table lacks appears as [] and not as null.
  auto List = [](auto& Items, auto&& One) {
    nlohmann::ordered_json A = nlohmann::ordered_json::array();
    for (auto& I : Items) A.push_back(One(I));
    return A;
  };
  D["processors"] = List(T.Processors, [](const MpProcessor& P) {
    // Bit 0 of the flags is enabled and bit 1 is bootstrap, so flags of 3 set both and flags of 1
    // describe an enabled secondary processor.
    return nlohmann::ordered_json{{"apic_id", P.ApicId}, {"apic_version", P.ApicVersion}, {"enabled", (P.Flags & 1) != 0},
                                  {"bootstrap", (P.Flags & 2) != 0}, {"signature", P.Signature}, {"features", P.Features}};
  });
  D["buses"] = List(T.Buses, [](const MpBus& B) { return nlohmann::ordered_json{{"id", B.Id}, {"type", B.Type}}; });
  D["io_apics"] = List(T.IoApics, [](const MpIoApic& A) {
    return nlohmann::ordered_json{{"id", A.Id}, {"version", A.Version}, {"usable", (A.Flags & 1) != 0}, {"address", A.Address}};
  });
  // Shared by the I/O and local interrupt lists, whose entries have the same type. The flags stay
  // a raw number here; validation takes polarity and trigger mode from them.
  auto Interrupt = [](const MpInterrupt& I) {
    return nlohmann::ordered_json{{"type", I.InterruptType}, {"flags", I.Flags},           {"source_bus", I.SourceBus},
                                  {"source_irq", I.SourceIrq}, {"destination", I.DestinationId}, {"input", I.DestinationInput}};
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
  J["decoded"] = D;
  return J;
}

}  // namespace csmplat
