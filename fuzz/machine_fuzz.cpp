// A whole machine from the fuzzer's bytes: PCI topology (bridges, loops,
// shared and placeholder buses, absent functions, bridge trees below the
// routing rows' devices), router registers,
// processors, data-hub records and HOBs of any length, root-bridge
// descriptors with or without an end tag, volumes with the driver's files,
// variables, BBS table; then the protocol's members in the order the bytes
// choose, the caller writing through the pointers it was handed. Whatever
// the bytes, the driver must not crash, hang, trip a sanitizer or write
// where the machine does not let it.
#include "fuzz/fuzz_target.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "entry/protocol.h"
#include "policy/policy_hooks.h"
#include "routing/routing_data.h"
#include "sim/bbs_table.h"
#include "sim/board.h"
#include "sim/data_hub.h"
#include "sim/f_segment.h"
#include "sim/firmware_volume.h"
#include "sim/interrupt_router.h"
#include "sim/io_apic.h"
#include "sim/legacy_bios.h"
#include "sim/machine.h"
#include "sim/mp_legacy_memory.h"
#include "sim/mp_services.h"
#include "sim/policy_protocols.h"
#include "sim/video_bios.h"
#include "uefi/csm.h"
#include "uefi/hob.h"
#include "uefi/legacy_irq.h"

namespace {

// Reads the fuzzer's bytes front to back, and past the end from the front
// again: building a machine can take more bytes than a short input holds,
// and zeros from there on would build machines without processors, legacy
// BIOS or anything else the MP build needs. An empty input reads as zeros.
// Empty says that every byte has been read once.
class Bytes {
 public:
  Bytes(const uint8_t* Data, size_t Size) : Data_(Data), Size_(Size) {}
  bool Empty() const { return At_ >= Size_; }
  uint8_t U8() {
    if (Size_ == 0) return 0;
    return Data_[At_++ % Size_];
  }
  uint16_t U16() { return static_cast<uint16_t>(U8() | U8() << 8); }
  uint32_t U32() { return static_cast<uint32_t>(U16() | static_cast<uint32_t>(U16()) << 16); }
  uint64_t U64() { return U32() | static_cast<uint64_t>(U32()) << 32; }
  bool Bool() { return (U8() & 1) != 0; }
  size_t Below(size_t N) { return N == 0 ? 0 : U8() % N; }
  template <typename T, size_t N>
  T Pick(const T (&Choices)[N]) { return Choices[Below(N)]; }
  std::vector<uint8_t> Blob(size_t Max) {
    size_t N = std::min<size_t>(U8() | (Max > 255 ? U8() << 8 : 0), Max);
    std::vector<uint8_t> Out;
    for (size_t I = 0; I < N && !Empty(); ++I) Out.push_back(U8());
    return Out;
  }

 private:
  const uint8_t* Data_;
  size_t Size_;
  size_t At_ = 0;
};

// The files the built-in boards carry: the driver's own file names and
// contents that pass its checks, for the fuzzer to start from and mutate.
struct KnownFile {
  EFI_GUID Name;
  std::vector<uint8_t> Raw;
  bool HookModule;
};
std::vector<KnownFile> KnownFiles;
std::vector<EFI_GUID> KnownVariableGuids;

void LearnFromBuiltinBoards() {
  std::set<std::string> Seen;
  sim::BoardContext Context{"built-in board", ""};
  for (auto& [Name, Text] : sim::BuiltinBoards()) {
    nlohmann::json Board = nlohmann::json::parse(Text);
    for (auto& Volume : Board.value("firmware_volumes", nlohmann::json::array())) {
      for (auto& File : Volume["files"]) {
        std::string Guid = File["guid"];
        if (!Seen.insert(Guid).second) continue;
        KnownFiles.push_back({*sim::GuidFromString(Guid), sim::BoardField(File["raw"], "raw", Context).Bytes(),
                              File.value("hook_module", false)});
      }
    }
    for (auto& Variable : Board.value("variables", nlohmann::json::array())) {
      KnownVariableGuids.push_back(*sim::GuidFromString(Variable["guid"].get<std::string>()));
    }
  }
}

EFI_GUID AnyGuid(Bytes& In) {
  EFI_GUID G{};
  G.Data1 = In.U32();
  return G;
}

void BuildPci(sim::Machine& M, Bytes& In) {
  // Buses and devices where the driver's routing rows and bridge table look.
  static const uint8_t Buses[] = {0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0xE6, 0xEA, 0xEE, 0xEF, 0xFF};
  static const uint8_t Devices[] = {0, 1, 2, 0x14, 0x16, 0x1A, 0x1C, 0x1C, 0x1D, 0x1E, 0x1F, 0x1F, 0x05, 0x1B};
  static const uint32_t Classes[] = {0x030000, 0x010185, 0x01018A, 0x01018F, 0x010180, 0x060100, 0x020000,
                                     0x0C0330, 0x010601, 0x060000, 0x040100, 0x010400, 0x0C0500, 0x078000};
  size_t Count = In.Below(24);
  for (size_t I = 0; I < Count; ++I) {
    uint8_t Bus = In.Bool() ? In.Pick(Buses) : In.U8();
    uint8_t Device = In.Bool() ? In.Pick(Devices) : In.U8() & 0x1F;
    uint8_t Function = In.Bool() ? 0 : In.U8() & 7;
    if (M.FindPci(Bus, Device, Function) != nullptr) continue;
    // A vendor of 0xFFFF makes a function that reads as absent.
    uint16_t Vendor = In.Below(8) == 0 ? 0xFFFF : 0x8086;
    uint16_t DeviceId = In.U16();
    sim::PciFunction* F = nullptr;
    if (In.Below(3) == 0) {
      uint8_t Secondary = In.Bool() ? In.Pick(Buses) : In.U8();
      F = &M.AddPciBridge(Bus, Device, Function, Secondary, In.Bool() ? Secondary : In.U8(), Vendor, DeviceId);
    } else {
      uint32_t Class = In.Bool() ? In.Pick(Classes) : In.U32() & 0xFFFFFF;
      F = &M.AddPciFunction(Bus, Device, Function, Vendor, DeviceId, static_cast<uint8_t>(Class >> 16),
                            static_cast<uint8_t>(Class >> 8), static_cast<uint8_t>(Class));
    }
    F->Rom = static_cast<sim::RomKind>(In.Below(3));
    F->Config[0x3D] = static_cast<uint8_t>(In.Below(6));
    F->Config[0x3C] = In.U8();
    // A few configuration bytes anywhere: BARs, route registers, the SCI select.
    for (size_t B = In.Below(6); B > 0; --B) F->Config[In.U8()] = In.U8();
  }
  // Interrupt router: on one of the functions, registers as the bytes say.
  if (!M.PciFunctions().empty() && In.Below(4) != 0) {
    const sim::PciFunction& F = M.PciFunctions()[In.Below(M.PciFunctions().size())];
    sim::InterruptRouter& Router = sim::AttachInterruptRouter(M, F.Bus, F.Device, F.Function);
    for (uint8_t Line = 0; Line < sim::InterruptRouter::kPirqCount; ++Line) {
      sim::PciFunction* R = M.FindPci(F.Bus, F.Device, F.Function);
      R->Config[sim::InterruptRouter::RouteRegister(Line)] = In.Bool() ? 0x80 : In.U8();
    }
    (void)Router;
  }
  for (size_t W = In.Below(6); W > 0; --W) {
    static const uint8_t Types[] = {ACPI_ADDRESS_SPACE_TYPE_MEM, ACPI_ADDRESS_SPACE_TYPE_IO,
                                    ACPI_ADDRESS_SPACE_TYPE_BUS};
    M.RootBridgeWindows().push_back({In.Pick(Types), In.U8(), In.U64(), In.Bool() ? 0 : In.U64()});
  }
}

// A PCI-to-PCI bridge at Bus:Device to Secondary, on function 0 when it is
// free (so that the device reads as present), else on the first free one.
bool AddTreeBridge(sim::Machine& M, uint8_t Bus, uint8_t Device, uint8_t Secondary) {
  for (uint8_t Function = 0; Function < 8; ++Function) {
    if (M.FindPci(Bus, Device, Function) != nullptr) continue;
    M.AddPciBridge(Bus, Device, Function, Secondary);
    return true;
  }
  return false;
}

// Bridge trees below the devices of the routing rows, in most inputs: the MP
// build walks them level by level, each device on a secondary bus taking its
// parent's links rotated by its device number (devices 1 to 3 rotate). A row
// behind one of the port's bridges gets that bridge too, so that the rows it
// patches share its bus and their slot-by-slot links are walked. The
// secondary buses come from a small pool, so that trees share buses (the
// duplicate rule) and lead back up (loops); one chain in four runs past the
// walk's depth bound on buses of its own.
void BuildBridgeTrees(sim::Machine& M, Bytes& In) {
  if (In.Below(4) == 0) return;
  std::vector<const EFI_LEGACY_IRQ_ROUTING_ENTRY*> Rows;
  for (const EFI_LEGACY_IRQ_ROUTING_ENTRY& Row : IrqRoutingTable) {
    bool Linked = false;
    for (const EFI_LEGACY_PIRQ_ENTRY& Pin : Row.PirqEntry) Linked = Linked || Pin.Pirq != 0;
    if (Linked) Rows.push_back(&Row);
  }
  if (Rows.empty()) return;
  constexpr uint8_t kSharedBuses = 0x40;  // 0x40-0x47
  constexpr uint8_t kChainBuses = 0x80;   // 0x80-0xBF, one per level
  for (size_t Tree = 1 + In.Below(4); Tree > 0; --Tree) {
    const EFI_LEGACY_IRQ_ROUTING_ENTRY& Row = *Rows[In.Below(Rows.size())];
    uint8_t Bus = Row.Bus;
    if (RowAwaitsBus(Row)) {
      const BRIDGE_BUS_ENTRY* Port = nullptr;
      for (const BRIDGE_BUS_ENTRY& Bridge : BridgeBusTable) {
        if (Bridge.Placeholder == Row.Bus) Port = &Bridge;
      }
      if (Port == nullptr) continue;
      sim::PciFunction* F = M.FindPci(Port->Bus, Port->Device, Port->Function);
      if (F == nullptr) {
        F = &M.AddPciBridge(Port->Bus, Port->Device, Port->Function, static_cast<uint8_t>(kSharedBuses + In.Below(8)));
      }
      Bus = F->Config[0x19];
    }
    auto Device = static_cast<uint8_t>(Row.Device >> 3);
    bool Chain = In.Below(4) == 0;
    size_t Levels = Chain ? 30 + In.Below(34) : 1 + In.Below(6);
    for (size_t Level = 0; Level < Levels; ++Level) {
      auto Secondary = static_cast<uint8_t>(Chain ? kChainBuses + Level : kSharedBuses + In.Below(8));
      if (!AddTreeBridge(M, Bus, Device, Secondary)) break;
      // Endpoints beside the bridge the tree goes on through.
      for (size_t Endpoint = In.Below(3); Endpoint > 0; --Endpoint) {
        auto Slot = static_cast<uint8_t>(In.Below(4) == 0 ? In.U8() & 0x1F : In.Below(4));
        if (M.FindPci(Secondary, Slot, 0) == nullptr) M.AddPciFunction(Secondary, Slot, 0, 0x8086, In.U16(), 0x02, 0x00);
      }
      Bus = Secondary;
      Device = static_cast<uint8_t>(In.Below(4) == 0 ? In.U8() & 0x1F : In.Below(4));
    }
  }
}

// Descriptors without an end tag: the firmware's memory goes on with more
// I/O windows, far past anything a bounded walk could need.
std::vector<uint8_t> Descriptors;
EFI_STATUS EFIAPI ConfigurationWithoutEndTag(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, VOID** Resources) {
  *Resources = Descriptors.data();
  return EFI_SUCCESS;
}

void BuildRootBridgeWithoutEndTag(sim::Machine& M, Bytes& In) {
  constexpr size_t kFiller = 4096;
  Descriptors.clear();
  for (size_t I = 0; I < kFiller; ++I) {
    EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR D{};
    D.Desc = ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR;
    D.Len = sizeof(D) - 3;
    D.ResType = I < 4 && In.Bool() ? ACPI_ADDRESS_SPACE_TYPE_MEM : ACPI_ADDRESS_SPACE_TYPE_IO;
    D.AddrRangeMin = I < 4 ? In.U32() : 0;
    D.AddrLen = I < 4 ? In.U32() : 0x100;
    auto* Raw = reinterpret_cast<const uint8_t*>(&D);
    Descriptors.insert(Descriptors.end(), Raw, Raw + sizeof D);
  }
  M.RootBridge()->Configuration = ConfigurationWithoutEndTag;
}

// HOBs of any length, the platform-flags HOB among them with its pointer
// set, null or missing; the list always ends with an end HOB.
void BuildHobs(sim::Machine& M, Bytes& In) {
  std::vector<uint8_t> List;
  for (size_t H = In.Below(6); H > 0; --H) {
    bool Guided = In.Bool();
    size_t Length = In.Below(4) == 0 ? In.Below(8) : (sizeof(EFI_HOB_GENERIC_HEADER) + In.Below(48));
    std::vector<uint8_t> Hob(std::max<size_t>(Length, sizeof(EFI_HOB_GENERIC_HEADER)), 0);
    EFI_HOB_GENERIC_HEADER Header{static_cast<UINT16>(Guided ? EFI_HOB_TYPE_GUID_EXTENSION : In.U8() % 8 + 1),
                                  static_cast<UINT16>(Length), 0};
    std::memcpy(Hob.data(), &Header, sizeof Header);
    for (size_t B = sizeof(EFI_HOB_GUID_TYPE); B < Hob.size() && In.Bool(); ++B) Hob[B] = In.U8();
    if (Guided && Hob.size() >= sizeof(EFI_HOB_GUID_TYPE)) {
      EFI_GUID Name = In.Below(4) != 0 ? PLATFORM_FLAGS_HOB_GUID : AnyGuid(In);
      std::memcpy(Hob.data() + sizeof Header, &Name, sizeof Name);
      // Data offset 22: the pointer to the structure whose word 8 is the
      // flags, null or a real structure (no driver can judge a wild one).
      constexpr size_t kPointer = sizeof(EFI_HOB_GUID_TYPE) + 22;
      if (Hob.size() >= kPointer + sizeof(void*)) {
        uint8_t* Structure = In.Bool() ? M.KeepAlive(std::vector<uint8_t>(16, In.U8())) : nullptr;
        std::memcpy(Hob.data() + kPointer, &Structure, sizeof Structure);
      }
    }
    List.insert(List.end(), Hob.begin(), Hob.end());
  }
  EFI_HOB_GENERIC_HEADER End{EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  auto* Raw = reinterpret_cast<const uint8_t*>(&End);
  List.insert(List.end(), Raw, Raw + sizeof End);
  M.AddConfigurationTable(EFI_HOB_LIST_GUID, M.KeepAlive(std::move(List)));
}

void BuildProcessors(sim::Machine& M, Bytes& In) {
  if (In.Below(8) == 0) return;
  std::vector<sim::SimProcessor> List;
  for (size_t P = In.Below(40); P > 0; --P) {
    List.push_back({static_cast<uint32_t>(In.Below(48)), In.U8(), In.Below(6) != 0});
  }
  std::optional<uint32_t> Maximum;
  if (In.Bool()) Maximum = static_cast<uint32_t>(In.Below(64));
  sim::AttachMpServices(M, List, static_cast<uint32_t>(In.Below(4)), Maximum);
}

void BuildDataHub(sim::Machine& M, Bytes& In) {
  if (In.Below(8) == 0) return;
  sim::DataHub& Hub = sim::AttachDataHub(M);
  for (size_t R = In.Below(12); R > 0; --R) {
    sim::DataHubRecord Record;
    static const uint32_t Types[] = {sim::kCpuRecordIdentification, sim::kCpuRecordApicVersion, 1, 2};
    Record.RecordType = In.Bool() ? In.Pick(Types) : In.U32();
    Record.Class = In.Below(4) == 0 ? In.U8() : EFI_DATA_RECORD_CLASS_DATA;
    if (In.Below(4) == 0) Record.Producer = AnyGuid(In);
    Record.Data = In.Blob(24);
    Hub.Add(Record);
  }
}

void BuildVolumes(sim::Machine& M, Bytes& In) {
  for (size_t V = In.Below(4); V > 0; --V) {
    sim::FirmwareVolume& Volume = sim::AddFirmwareVolume(M, "fuzz");
    for (size_t F = In.Below(8); F > 0 && !KnownFiles.empty(); --F) {
      const KnownFile& Known = KnownFiles[In.Below(KnownFiles.size())];
      std::vector<uint8_t> Raw;
      if (In.Bool()) {
        Raw = Known.Raw;
        for (size_t B = In.Below(8); B > 0 && !Raw.empty(); --B) Raw[In.U16() % Raw.size()] = In.U8();
        if (In.Below(4) == 0) Raw.resize(In.U16() % (Raw.size() + 64));
      } else {
        Raw = In.Blob(600);
      }
      // A hook-module file is always marked: the legacy BIOS grants only the
      // vectors that marked files name, and the driver is right to hook the
      // vector its module names.
      Volume.AddRawFile(Known.Name, Raw, Known.HookModule);
    }
  }
}

void BuildVariables(sim::Machine& M, Bytes& In) {
  static const char16_t* Names[] = {u"Setup", u"System"};
  for (size_t V = In.Below(3); V > 0 && !KnownVariableGuids.empty(); --V) {
    M.SetVariable(In.Pick(Names), KnownVariableGuids[In.Below(KnownVariableGuids.size())], In.Blob(300),
                  In.Bool() ? 7 : In.U32());
  }
}

void BuildLegacy(sim::Machine& M, Bytes& In) {
  M.SetMsr(0xCE, In.U64());
  M.SetMsr(0x606, In.U64());
  M.SetMsr(0x614, In.U64());
  M.SetMsr(0x648, In.U64());
  sim::AttachIoApic(M, In.Bool() ? 0x00170020 : In.U32(), In.U8());
  uint16_t Ebda = In.Bool() ? 0x9FC0 : In.U16();
  sim::SetEbdaSegment(M, Ebda);
  switch (In.Below(3)) {
    case 0: break;
    case 1:
      if (Ebda >= 0x1000 && Ebda <= 0x9FC0) sim::PlaceMpFloatingPointer(M, static_cast<uint32_t>(Ebda) << 4);
      break;
    default: sim::PlaceMpFloatingPointer(M, 0xF0000 + (In.U16() & 0xFFF0)); break;
  }
  // Stale bytes left in legacy memory by an earlier stage.
  for (size_t S = In.Below(3); S > 0; --S) {
    uint32_t At = 0xE0000 + In.U32() % 0x1FF00;
    for (uint8_t B : In.Blob(64)) M.Legacy()[At++] = B;
  }
  if (In.Below(6) != 0) {
    sim::LegacyBios& Bios = sim::AttachLegacyBios(M);
    if (In.Bool()) Bios.SetFarCallEntry(In.U16(), In.U16());
    *Bios.Private(sim::LegacyBios::kPrivateSystemSetting) = In.U8();
    Bios.BootTable().SioData.Flags = In.U32();
    Bios.RefuseTableAddress = In.Below(6) == 0;
    // A 16-bit BIOS that names a block it never granted, outside the
    // F-segment (one inside it the driver could not tell from a real one).
    static const uint16_t OutsideSegments[] = {0x0000, 0x0040, 0x9FC0, 0xC000, 0xE000};
    if (In.Below(6) == 0) Bios.ForcedTableAddress = std::make_pair(In.Pick(OutsideSegments), In.U16());
    if (In.Bool()) {
      uint32_t Base = 0xF0000 + (In.U16() & 0xFFF0);
      sim::FSegmentOf(M).SetFree(Base, std::min<uint32_t>(In.U16(), 0x100000 - Base));
    }
    sim::VideoBios& Video = sim::VideoBiosOf(M);
    Video.Mode = In.Bool() ? 3 : In.U16();
    Video.VbePresent = In.Bool();
  }
  sim::BbsTable& Bbs = sim::BbsTableOf(M);
  static const uint16_t Priorities[] = {0xFFFE, 0xFFFC, 0xFFFD, 0xFFFF, 0, 1, 2};
  for (size_t E = In.Below(12); E > 0; --E) {
    BBS_TABLE& Entry = Bbs.Entries[In.Below(MAX_BBS_ENTRIES)];
    Entry.BootPriority = In.Bool() ? In.Pick(Priorities) : In.U16();
    Entry.DeviceType = static_cast<UINT16>(In.Below(6) == 0 ? In.U16() : In.Below(5));
    Entry.Class = In.U8() & 3;
    Entry.SubClass = In.U8() & 7;
  }
  if (In.Bool()) {
    nlohmann::json Policy = {{"device", {{"override_count", In.U8()}}},
                             {"cpu", {{"feature_flags", In.U8()}, {"power_limits", In.Bool() ? "01" : "00"}}}};
    sim::BoardContext Context{"fuzz", ""};
    sim::LoadPolicyProtocolsSection(M, sim::BoardField(Policy, "policy_protocols", Context));
  }
}

// What the caller may scribble on: the routing outputs it was handed.
struct Handed {
  uint8_t* Bytes;
  size_t Size;
};

void Play(sim::Machine& M, EFI_LEGACY_BIOS_PLATFORM_PROTOCOL* P, Bytes& In) {
  std::vector<Handed> Regions;
  std::map<uint32_t, UINTN> LastSize;
  std::vector<uint8_t> Hdd(MAX_IDE_CONTROLLER * sizeof(HDD_INFO));
  std::vector<BBS_TABLE> Bbs(sim::BbsTableOf(M).Entries.begin(), sim::BbsTableOf(M).Entries.end());
  EFI_TO_COMPATIBILITY16_BOOT_TABLE BootTable{};
  static const uint32_t InfoModes[] = {0, 0, 2, 2, 5, 1, 3, 4, 6, 7};
  for (int Call = 0; Call < 64 && !In.Empty(); ++Call) {
    switch (In.Below(9)) {
      case 0: {
        uint32_t Mode = In.Below(8) == 0 ? In.U32() : In.Pick(InfoModes);
        uint16_t Segment = 0, Offset = 0;
        // A second call names an area the caller reserved for the size the first call gave.
        auto It = LastSize.find(Mode);
        if (It != LastSize.end() && It->second > 0 && It->second <= 0x10000 && In.Bool()) {
          uint32_t Flat = 0xF0000 + (In.U16() % (0x10000 - It->second + 1) & ~0xFu);
          Segment = 0xF000;
          Offset = static_cast<uint16_t>(Flat - 0xF0000);
          M.GrantLegacyWrite(Flat, static_cast<uint32_t>(It->second), "area reserved by the caller");
        }
        VOID* Table = nullptr;
        UINTN Size = 0, Location = 0, Alignment = 0;
        EFI_STATUS Status = P->GetPlatformInfo(P, static_cast<EFI_GET_PLATFORM_INFO_MODE>(Mode), &Table, &Size,
                                               &Location, &Alignment, Segment, Offset);
        M.RevokeLegacyWrites("area reserved by the caller");
        // Only an asking call sizes the area: a placement answers with its
        // table's size (the OEM16 string's, not the area's).
        if (!EFI_ERROR(Status) && Segment == 0 && Offset == 0) LastSize[Mode] = Size;
        break;
      }
      case 1: {
        VOID* Array = Hdd.data();
        EFI_HANDLE* Handles = nullptr;
        UINTN Count = 0;
        uint32_t Mode = In.Below(8) == 0 ? In.U32() : In.Below(6);
        P->GetPlatformHandle(P, static_cast<EFI_GET_PLATFORM_HANDLE_MODE>(Mode), In.U16(), &Handles, &Count,
                             In.Bool() ? &Array : nullptr);
        break;
      }
      case 2: {
        uint32_t Mode = In.Below(8) == 0 ? In.U32() : In.Below(3);
        UINTN Shadow = 0;
        P->PlatformHooks(P, static_cast<EFI_GET_PLATFORM_HOOK_MODE>(Mode), In.U16(), nullptr, &Shadow, nullptr,
                         nullptr);
        break;
      }
      case 3: {
        VOID *Rows = nullptr, *Pir = nullptr, *Priority = nullptr;
        UINTN RowCount = 0, PirSize = 0, PriorityCount = 0;
        bool AskPir = In.Bool(), AskPriority = In.Bool();
        if (!EFI_ERROR(P->GetRoutingTable(P, &Rows, &RowCount, AskPir ? &Pir : nullptr, AskPir ? &PirSize : nullptr,
                                          AskPriority ? &Priority : nullptr,
                                          AskPriority ? &PriorityCount : nullptr))) {
          Regions.push_back({static_cast<uint8_t*>(Rows), RowCount * sizeof(EFI_LEGACY_IRQ_ROUTING_ENTRY)});
          if (AskPir) Regions.push_back({static_cast<uint8_t*>(Pir), PirSize});
          if (AskPriority) {
            Regions.push_back({static_cast<uint8_t*>(Priority),
                               PriorityCount * sizeof(EFI_LEGACY_IRQ_PRIORITY_TABLE_ENTRY)});
          }
        }
        break;
      }
      case 4: {
        UINTN Bus = In.U8(), Device = In.U8() & 0xF8, Function = In.U8() & 7;
        if (!M.PciFunctions().empty() && In.Bool()) {
          const sim::PciFunction& F = M.PciFunctions()[In.Below(M.PciFunctions().size())];
          Bus = F.Bus;
          Device = static_cast<UINTN>(F.Device) << 3;
          Function = F.Function;
        }
        uint8_t Pin = In.Below(8) == 0 ? In.U8() : static_cast<uint8_t>(In.Below(4));
        uint8_t Irq = 0;
        P->TranslatePirq(P, Bus, Device, Function, &Pin, &Irq);
        break;
      }
      case 5: {
        uint8_t Path[16] = {5, 1, 16, 0};
        Path[4] = In.U8();
        Path[5] = In.U8();
        BootTable.SioData.Flags = In.U32();
        P->PrepareToBoot(P, In.Bool() ? reinterpret_cast<BBS_BBS_DEVICE_PATH*>(Path) : nullptr, Bbs.data(), 0,
                         nullptr, &BootTable);
        break;
      }
      case 6: P->SmmInit(P, nullptr); break;
      case 7: {
        if (Regions.empty()) break;
        Handed& R = Regions[In.Below(Regions.size())];
        if (R.Bytes != nullptr && R.Size > 0) R.Bytes[In.U16() % R.Size] = In.U8();
        break;
      }
      default: {
        // A policy component publishing its protocol through the layer.
        sim::PolicyProtocols* Policy = M.Find<sim::PolicyProtocols>();
        if (Policy == nullptr) break;
        bool Cpu = In.Bool();
        uint8_t* Interface = Cpu ? Policy->CpuInterface : Policy->DeviceInterface;
        if (Interface == nullptr) break;
        EFI_HANDLE Handle = nullptr;
        EFI_STATUS HookStatus = 0;
        InstallProtocolsWithHooks(M.BootServices(), &Handle, &HookStatus,
                                  Cpu ? &CPU_POLICY_PROTOCOL_GUID : &DEVICE_POLICY_PROTOCOL_GUID, Interface, nullptr);
        break;
      }
    }
  }
  // However early the bytes ran out (building a machine can take them all),
  // every machine meets the MP build once, after the $PIR table patched the
  // rows behind bridges, as in the standard flow.
  VOID *Rows = nullptr, *Pir = nullptr;
  UINTN RowCount = 0, PirSize = 0;
  P->GetRoutingTable(P, &Rows, &RowCount, &Pir, &PirSize, nullptr, nullptr);
  VOID* Table = nullptr;
  UINTN Size = 0, Location = 0, Alignment = 0;
  P->GetPlatformInfo(P, EfiGetPlatformBinaryMpTable, &Table, &Size, &Location, &Alignment, 0, 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  LearnFromBuiltinBoards();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (KnownFiles.empty()) LearnFromBuiltinBoards();
  Bytes In(Data, Size);
  sim::Machine M;
  std::vector<std::string> Violations;
  M.OnViolation([&](const std::string& What) { Violations.push_back(What); });
  BuildPci(M, In);
  BuildBridgeTrees(M, In);
  if (In.Below(4) == 0) BuildRootBridgeWithoutEndTag(M, In);
  BuildHobs(M, In);
  BuildProcessors(M, In);
  BuildDataHub(M, In);
  BuildVolumes(M, In);
  BuildVariables(M, In);
  BuildLegacy(M, In);
  sim::Machine::LoadResult Load = M.LoadDriver();
  if (Load.Status == EFI_SUCCESS && M.Platform() != nullptr) Play(M, M.Platform(), In);
  if (!Violations.empty()) {
    for (const std::string& V : Violations) std::fprintf(stderr, "violation: %s\n", V.c_str());
    std::abort();
  }
  return 0;
}
