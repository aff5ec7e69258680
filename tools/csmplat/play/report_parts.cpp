/*
 * Turns recorded machine state into text and ordered JSON for the run report. Status codes and
 * memory types become names, a slice of the trace log becomes an array using the same hex status
 * form, and a $PIR in legacy memory is copied out and decoded. NameGuids works on finished text,
 * from a table built at its first use. The machine is only read, and an unknown status or memory
 * type gets a generic text instead of an error.
 */
#include "tools/csmplat/play/report_parts.h"

#include <algorithm>
#include <map>
#include <vector>

#include "entry/protocol.h"
#include "legacy/hook_modules.h"
#include "legacy/platform_info.h"
#include "legacy/prepare_to_boot.h"
#include "policy/policy_hooks.h"
#include "sim/machine.h"
#include "tools/csmplat/common/format.h"
#include "tools/csmplat/decode/mp_decoder.h"
#include "tools/csmplat/decode/pir_decoder.h"
#include "uefi/data_hub.h"
#include "uefi/firmware_volume.h"
#include "uefi/hob.h"
#include "uefi/legacy_bios.h"
#include "uefi/legacy_bios_platform.h"
#include "uefi/legacy_interrupt.h"
#include "uefi/loaded_image.h"
#include "uefi/mp_services.h"
#include "uefi/pci.h"

namespace csmplat {

std::string StatusHex(uint64_t Status) { return Hex(Status, 16); }

std::string StatusName(uint64_t Status) {
  // Built once, on the first call. The keys must stay distinct, because a map keeps just one of
  // two equal keys.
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
  // A status without a name is sorted by the error bit alone: with the bit set it reads "error",
  // otherwise "warning".
  return It != Names.end() ? It->second : (EFI_ERROR(Status) ? "error" : "warning");
}

std::string MemoryTypeName(EFI_MEMORY_TYPE Type) {
  switch (Type) {
    case EfiBootServicesData: return "EfiBootServicesData";
    case EfiRuntimeServicesData: return "EfiRuntimeServicesData";
    default: return "memory type " + std::to_string(static_cast<int>(Type));
  }
}

Json TraceSince(const sim::Machine& M, size_t Start) {
  // Starting from an explicit array makes an empty slice print as [] and not as null, also when
  // Start is at or past the end of the log.
  Json T = Json::array();
  for (size_t I = Start; I < M.TraceLog().size(); ++I) {
    const sim::TraceEntry& E = M.TraceLog()[I];
    T.push_back({{"service", E.Service}, {"detail", E.Detail}, {"status", StatusHex(E.Status)}});
  }
  return T;
}

// Legacy is the start of the legacy memory and Address an offset into it. Address must lie inside
// that memory, as both the pointer and the length left for decoding are computed from it.
Json DescribePlacedPir(const uint8_t* Legacy, uint32_t Address) {
  std::vector<Finding> Ignored;
  const uint8_t* Bytes = Legacy + Address;
  auto Table = DecodePirTable(Bytes, sim::Machine::kLegacySize - Address, Address, Ignored);
  // The size comes from the table's own header, so it is capped at the end of legacy memory: a
  // table that claims 128 bytes but starts 100 bytes before the end yields 100. Without a decoded
  // table the size is 0 and "bytes" covers nothing.
  size_t Size = Table ? std::min<size_t>(Table->TableSize, sim::Machine::kLegacySize - Address) : 0;
  Json Pir = {{"address", Address}, {"bytes", HexBytes(Bytes, Size)}};
  // A table that does not decode leaves "decoded" out altogether, and readers of the report test
  // for that key.
  if (Table) {
    Json Slots = Json::array();
    for (const PirSlot& Slot : Table->Slots) {
      Json Pins = Json::array();
      for (const PirLink& L : Slot.Pins) Pins.push_back({{"link", L.Link}, {"irq_bitmap", L.Bitmap}});
      Slots.push_back({{"bus", Slot.Bus}, {"device", Slot.Device()}, {"slot", Slot.Slot}, {"pins", Pins}});
    }
    Pir["decoded"] = {{"version", std::to_string(Table->MajorVersion) + "." + std::to_string(Table->MinorVersion)},
                      {"table_size", Table->TableSize},
                      {"router", PciName(Table->RouterBus, Table->RouterDevice(), Table->RouterFunction())},
                      {"pci_only_irqs", Table->PciOnlyIrqs},
                      {"compatible_router", Hex(Table->CompatibleVendor, 4) + ":" + Hex(Table->CompatibleDevice, 4)},
                      {"miniport", Table->Miniport},
                      {"checksum", Table->Checksum},
                      {"slots", Slots}};
  }
  return Pir;
}

namespace {

// Named GUIDs of the protocols, variables and HOBs the driver uses.
const std::vector<std::pair<std::string, std::string>>& KnownGuids() {
  // Filled by a lambda that runs once. The returned reference stays valid for later calls.
  static const std::vector<std::pair<std::string, std::string>> Names = [] {
    std::vector<std::pair<std::string, std::string>> N;
    auto Add = [&](const EFI_GUID& G, const char* Name) { N.emplace_back(sim::GuidToString(G), Name); };
    Add(EFI_LOADED_IMAGE_PROTOCOL_GUID, "EFI_LOADED_IMAGE_PROTOCOL");
    Add(EFI_LEGACY_BIOS_PLATFORM_PROTOCOL_GUID, "EFI_LEGACY_BIOS_PLATFORM_PROTOCOL");
    Add(EFI_LEGACY_BIOS_PROTOCOL_GUID, "EFI_LEGACY_BIOS_PROTOCOL");
    Add(EFI_LEGACY_INTERRUPT_PROTOCOL_GUID, "EFI_LEGACY_INTERRUPT_PROTOCOL");
    Add(EFI_PCI_IO_PROTOCOL_GUID, "EFI_PCI_IO_PROTOCOL");
    Add(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, "EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL");
    Add(EFI_FIRMWARE_VOLUME_PROTOCOL_GUID, "EFI_FIRMWARE_VOLUME_PROTOCOL");
    Add(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL_GUID, "EFI_MP_SERVICES_PROTOCOL");
    Add(EFI_DATA_HUB_PROTOCOL_GUID, "EFI_DATA_HUB_PROTOCOL");
    Add(EFI_HOB_LIST_GUID, "EFI_HOB_LIST");
    Add(DEVICE_POLICY_PROTOCOL_GUID, "DEVICE_POLICY_PROTOCOL");
    Add(CPU_POLICY_PROTOCOL_GUID, "CPU_POLICY_PROTOCOL");
    Add(PLATFORM_FLAGS_HOB_GUID, "PLATFORM_FLAGS_HOB");
    Add(SetupVariableGuid, "Setup variable");
    Add(SystemVariableGuid, "System variable");
    Add(OEM16_VERSION_FILE_GUID, "OEM16 version file");
    return N;
  }();
  return Names;
}

}  // namespace

std::string NameGuids(std::string Text) {
  for (const auto& [Guid, Name] : KnownGuids()) {
    // The search resumes behind the inserted name, so replaced text is not scanned again for the
    // same GUID. A GUID must be spelled exactly as GuidToString writes it, or it stays as it is.
    for (size_t At = Text.find(Guid); At != std::string::npos; At = Text.find(Guid, At + Name.size())) {
      Text.replace(At, Guid.size(), Name);
    }
  }
  return Text;
}

}  // namespace csmplat
