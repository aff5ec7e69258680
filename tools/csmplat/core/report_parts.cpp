/*
 * Turns raw results of a simulated run into report text and JSON: status codes, byte ranges,
 * memory types, the service trace and a placed $PIR table. The functions keep no state between
 * calls apart from a constant table of status names.
 */
#include "tools/csmplat/core/report_parts.h"

#include <algorithm>
#include <map>
#include <vector>

#include "entry/protocol.h"
#include "sim/machine.h"
#include "tools/csmplat/core/mp_decoder.h"
#include "tools/csmplat/core/pir_decoder.h"

namespace csmplat {

std::string StatusHex(uint64_t Status) { return sim::Hex(Status, 16); }

std::string StatusName(uint64_t Status) {
  static const std::map<uint64_t, const char*> Names = {
      {EFI_SUCCESS, "EFI_SUCCESS"},
      {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
      {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
      {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
      {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE"},
      {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
      {EFI_NOT_READY, "EFI_NOT_READY"},
      {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
      {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
      {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
      {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
      {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED"},
      {EFI_WARN_BUFFER_TOO_SMALL, "EFI_WARN_BUFFER_TOO_SMALL"},
      {HOOK_STATUS_CONTINUE, "HOOK_STATUS_CONTINUE"},
      {1, "carry set"},
  };
  auto It = Names.find(Status);
  // A code missing from the table is described by its kind: EFI_ERROR tests the top bit, so a code
  // with that bit set reads "error" and one without it reads "warning".
  return It != Names.end() ? It->second : (EFI_ERROR(Status) ? "error" : "warning");
}

std::string HexBytes(const uint8_t* Bytes, size_t Length) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string Text;
  Text.reserve(2 * Length);
  for (size_t I = 0; I < Length; ++I) {
    // The high digit goes first and there are no separators: bytes 3C 0A become "3C0A". A length
    // of 0 gives an empty string and reads nothing.
    Text += kDigits[Bytes[I] >> 4];
    Text += kDigits[Bytes[I] & 0xF];
  }
  return Text;
}

std::string MemoryTypeName(EFI_MEMORY_TYPE Type) {
  switch (Type) {
    case EfiBootServicesData: return "EfiBootServicesData";
    case EfiRuntimeServicesData: return "EfiRuntimeServicesData";
    // Other types keep their number, so type 7 prints as "memory type 7".
    default: return "memory type " + std::to_string(static_cast<int>(Type));
  }
}

// Start is an index into the machine's trace log; taking the log's size before a call and passing
// it afterwards selects what that call added. A Start at or past the end gives an empty array.
Json TraceSince(const sim::Machine& M, size_t Start) {
  Json T = Json::array();
  for (size_t I = Start; I < M.TraceLog().size(); ++I) {
    const sim::TraceEntry& E = M.TraceLog()[I];
    T.push_back({{"service", E.Service}, {"detail", E.Detail}, {"status", StatusHex(E.Status)}});
  }
  return T;
}

// Address must lie below kLegacySize, since the remaining length is found by subtracting it.
Json DescribePlacedPir(const uint8_t* Legacy, uint32_t Address) {
  std::vector<Finding> Ignored;
  const uint8_t* Bytes = Legacy + Address;
  auto Table = DecodePirTable(Bytes, sim::Machine::kLegacySize - Address, Address, Ignored);
  // The table's own size is limited to the end of legacy memory. When decoding fails the size is
  // 0, so "bytes" is empty and "decoded" is absent.
  size_t Size = Table ? std::min<size_t>(Table->TableSize, sim::Machine::kLegacySize - Address) : 0;
  Json Pir = {{"address", Address}, {"bytes", HexBytes(Bytes, Size)}};
  if (Table) {
    Json Slots = Json::array();
    for (const PirSlot& Slot : Table->Slots) {
      // The position in this array is the pin number, with INTA first.
      Json Pins = Json::array();
      for (const PirLink& L : Slot.Pins) Pins.push_back({{"link", L.Link}, {"irq_bitmap", L.Bitmap}});
      Slots.push_back({{"bus", Slot.Bus}, {"device", Slot.Device()}, {"slot", Slot.Slot}, {"pins", Pins}});
    }
    Pir["decoded"] = {{"version", std::to_string(Table->MajorVersion) + "." + std::to_string(Table->MinorVersion)},
                      {"table_size", Table->TableSize},
                      {"router", PciName(Table->RouterBus, Table->RouterDevice(), Table->RouterFunction())},
                      {"pci_only_irqs", Table->PciOnlyIrqs},
                      {"compatible_router", sim::Hex(Table->CompatibleVendor, 4) + ":" + sim::Hex(Table->CompatibleDevice, 4)},
                      {"miniport", Table->Miniport},
                      {"checksum", Table->Checksum},
                      {"slots", Slots}};
  }
  return Pir;
}

}  // namespace csmplat
