/*
 * Plays a list of planned calls on the platform protocol in the role of the legacy-BIOS driver,
 * and records arguments, outputs and faults as JSON. One Player serves the whole list because
 * calls build on each other: an asking GetPlatformInfo leaves a size, and perhaps a reserved area,
 * that a later placement uses, and TranslatePirq leaves IRQs in configuration space. The BBS and
 * boot tables also live from call to call. The records are returned at the end, while findings and
 * routing decisions go into the caller's RunOutcome as they arise.
 */
#include "tools/csmplat/play/call_player.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <tuple>

#include "sim/interrupt_router.h"
#include "sim/machine.h"
#include "tools/csmplat/common/bytes.h"
#include "tools/csmplat/common/format.h"
#include "tools/csmplat/decode/pir_decoder.h"
#include "tools/csmplat/play/legacy_view.h"
#include "uefi/csm.h"
#include "uefi/data_hub.h"
#include "uefi/firmware_volume.h"
#include "uefi/legacy_bios.h"
#include "uefi/legacy_interrupt.h"
#include "uefi/mp_services.h"
#include "uefi/pci.h"

namespace csmplat {

namespace {


// Where the fields lie in the structures the legacy-BIOS driver hands to
// the protocol: HDD_INFO, BBS_TABLE and the boot table's SIO flags
// (checked against include/uefi/csm.h below).
constexpr size_t kHddInfoSize = 1045;
constexpr size_t kHddStatus = 0, kHddBus = 2, kHddDevice = 6, kHddFunction = 10, kHddCommandBase = 14,
                 kHddControlBase = 16, kHddBusMaster = 18, kHddIrq = 20;
// The caller's array is made large enough for every controller the driver
// could describe (two records for each of its 32 handles), so that a write
// past the legacy BIOS's 8 records is seen instead of corrupting memory.
constexpr uint32_t kHddRecordsAllocated = 64;
constexpr size_t kInterruptLineRegister = 0x3C;
constexpr size_t kBbsEntrySize = 69;
constexpr size_t kBbsEntries = 256;
constexpr size_t kBbsPriority = 0, kBbsClass = 14, kBbsSubClass = 15, kBbsDeviceType = 20;
constexpr uint16_t kBbsIgnoreEntry = 0xFFFF;
constexpr size_t kBootTableSize = sizeof(EFI_TO_COMPATIBILITY16_BOOT_TABLE);
constexpr size_t kBootTableSioFlags = 53;
// The last fallback of PrepareToBoot, taken when neither the plan nor the board gives SIO flags.
constexpr uint32_t kBothA20Flags = 0x00000003;
// The code below reads and writes these tables by byte offset, so a changed structure must stop
// the build here instead of silently shifting fields.
static_assert(sizeof(HDD_INFO) == kHddInfoSize && offsetof(HDD_INFO, HddIrq) == kHddIrq);
static_assert(sizeof(BBS_TABLE) == kBbsEntrySize && offsetof(BBS_TABLE, DeviceType) == kBbsDeviceType);
static_assert(offsetof(EFI_TO_COMPATIBILITY16_BOOT_TABLE, SioData) + offsetof(DEVICE_PRODUCER_DATA_HEADER, Flags) ==
              kBootTableSioFlags);
constexpr size_t kBbsDevicePathSize = 16;
constexpr size_t kBbsDevicePathDeviceType = 4;
constexpr uint8_t kBbsDevicePathType = 5, kBbsDevicePathSubType = 1;

constexpr uint32_t kFSegment = 0xF0000;
constexpr uint32_t kFSegmentEnd = 0x100000;
constexpr uint32_t kMinimumAlignment = 16;
// Grants are revoked by this text, so granting and revoking must use the same constant.
constexpr const char* kCallerAreaGrant = "area reserved by the caller";

// Reserves areas of the F-segment as the legacy-BIOS driver does. The
// board's legacy-BIOS model allocates when it has one; otherwise the first
// run of zero bytes on the alignment that no earlier reservation holds.
class FSegmentAllocator {
 public:
  explicit FSegmentAllocator(sim::Machine& M) : M_(M) {}
  // Returns a flat address, or nothing when the size is zero, exceeds the 64 KiB segment, or no
  // area is free. An alignment below 16 is raised to 16, which also lets the caller express the
  // address as segment and offset.
  std::optional<uint32_t> Reserve(uint32_t Size, uint32_t Alignment) {
    Alignment = std::max(Alignment, kMinimumAlignment);
    // Checked before the scan: a huge size could wrap A + Size around 32 bits and pass the loop's
    // bound.
    if (Size == 0 || Size > kFSegmentEnd - kFSegment) return std::nullopt;
    if (auto FromModel = ReserveThroughModel(M_, Size, Alignment)) {
      // Areas from the model are noted too, so that a later fallback scan cannot hand out the same
      // bytes while they are still zero.
      Taken_.push_back({*FromModel, *FromModel + Size});
      return FromModel;
    }
    for (uint32_t A = kFSegment; A + Size <= kFSegmentEnd; A += Alignment) {
      // Both ranges are half open: an area F0000-F0020 does not collide with a candidate at F0020.
      // The zero test below is not enough alone, since a reserved area stays zero until something
      // is copied there.
      bool Free = std::none_of(Taken_.begin(), Taken_.end(),
                               [&](const std::pair<uint32_t, uint32_t>& T) { return A < T.second && T.first < A + Size; });
      const uint8_t* P = M_.Legacy() + A;
      if (Free && std::all_of(P, P + Size, [](uint8_t B) { return B == 0; })) {
        Taken_.push_back({A, A + Size});
        return A;
      }
    }
    return std::nullopt;
  }

 private:
  sim::Machine& M_;
  std::vector<std::pair<uint32_t, uint32_t>> Taken_;
};

// An area held for one GetPlatformInfo mode, as a flat address and the table size it was reserved
// for.
struct Reservation {
  uint32_t Address = 0;
  uint32_t Size = 0;
};

class Player {
 public:
  Player(sim::Machine& M, EFI_LEGACY_BIOS_PLATFORM_PROTOCOL* P, bool Trace, RunOutcome& Out)
      : M_(M), P_(P), Trace_(Trace), Out_(Out), Allocator_(M) {
    Hdd_.assign(kHddRecordsAllocated * kHddInfoSize, 0);
    Bbs_ = BoardBbsTable(M);
    BootTable_.assign(kBootTableSize, 0);
  }

  // Runs one call and appends its record. Each handler must leave a hex "status" in the record,
  // because the name, the note and the error test below are all derived from it.
  void Play(const PlannedCall& S) {
    // The lengths of both logs before the call mark where its own entries begin; everything from
    // there on is attributed to this call.
    size_t TraceStart = M_.TraceLog().size();
    size_t ViolationStart = M_.Violations().size();
    Json Record;
    Record["member"] = S.Member;
    if (S.Member == "GetPlatformInfo") {
      PlayPlatformInfo(S, Record);
    } else if (S.Member == "GetPlatformHandle") {
      PlayPlatformHandle(S, Record);
    } else if (S.Member == "PlatformHooks") {
      PlayPlatformHooks(S, Record);
    } else if (S.Member == "GetRoutingTable") {
      PlayRoutingTable(S, Record);
    } else if (S.Member == "TranslatePirq") {
      PlayTranslatePirq(S, Record);
    } else if (S.Member == "PrepareToBoot") {
      PlayPrepareToBoot(S, Record);
    } else {
      // Any member name not matched above ends here and is played as SmmInit.
      Record["status"] = StatusHex(P_->SmmInit(P_, nullptr));
    }
    // Parsing the text back lets a call that was refused without reaching the driver take the same
    // path as a real one.
    uint64_t Status = std::stoull(Record["status"].get<std::string>(), nullptr, 16);
    Record["status_name"] = StatusName(Status);
    // A note the handler wrote is more exact and is kept; only a failure without one is explained
    // from the trace.
    if (EFI_ERROR(Status) && !Record.contains("note")) {
      if (auto Missing = MissingComponent(TraceStart)) Record["note"] = What(S) + ": " + *Missing;
    }
    if (M_.Violations().size() > ViolationStart) {
      Json V = Json::array();
      for (size_t I = ViolationStart; I < M_.Violations().size(); ++I) V.push_back(M_.Violations()[I]);
      Record["violations"] = V;
    }
    if (Trace_) Record["trace"] = TraceSince(M_, TraceStart);
    Played_.Calls.push_back(Record);
  }

  // Hands out a mutable reference so that PlayCalls can move the records out instead of copying
  // them.
  PlayedCalls& Played() { return Played_; }

 private:
  // What a failed member would have handed out.
  static std::string What(const PlannedCall& S) {
    // Modes not listed here fall through to the general text, "GetPlatformInfo failed".
    if (S.Member == "GetPlatformInfo") {
      if (S.Mode == kModeMpTable) return "MP table not built";
      if (S.Mode == kModeSystemRom) return "system ROM not found";
      if (S.Mode == kModeOem16) return "OEM16 data not found";
    }
    return S.Member + " failed";
  }

  // The board section whose protocol the driver looked for in vain during
  // the call, from the first lookup the trace shows failing.
  std::optional<std::string> MissingComponent(size_t TraceStart) const {
    // Matched by the GUID's text in the trace detail. The section is what the note tells the user
    // to add; both PCI protocols lead to the same one.
    static const std::vector<std::tuple<EFI_GUID, const char*, const char*>> Components = {
        {EFI_DATA_HUB_PROTOCOL_GUID, "data hub protocol", "data_hub"},
        {FRAMEWORK_EFI_MP_SERVICES_PROTOCOL_GUID, "MP services protocol", "processors"},
        {EFI_LEGACY_INTERRUPT_PROTOCOL_GUID, "legacy interrupt protocol", "interrupt_router"},
        {EFI_LEGACY_BIOS_PROTOCOL_GUID, "legacy BIOS protocol", "legacy_bios"},
        {EFI_FIRMWARE_VOLUME_PROTOCOL_GUID, "firmware volume protocol", "firmware_volumes"},
        {EFI_PCI_IO_PROTOCOL_GUID, "PCI I/O protocol", "pci"},
        {EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, "PCI root bridge I/O protocol", "pci"}};
    for (size_t I = TraceStart; I < M_.TraceLog().size(); ++I) {
      const sim::TraceEntry& E = M_.TraceLog()[I];
      // Only lookups answered with not found count. A failed lookup of a GUID outside the table is
      // passed over and the search goes on.
      if (E.Status != EFI_NOT_FOUND || (E.Service != "LocateProtocol" && E.Service != "LocateHandleBuffer")) continue;
      for (const auto& [Guid, Name, Section] : Components) {
        if (E.Detail.find(sim::GuidToString(Guid)) != std::string::npos) {
          return std::string("no ") + Name + " (add a `" + Section + "` section)";
        }
      }
    }
    return std::nullopt;
  }

  std::string Location(EFI_HANDLE Handle) {
    if (sim::PciFunction* F = M_.PciByHandle(Handle)) return PciName(F->Bus, F->Device, F->Function);
    return "handle " + Hex(reinterpret_cast<uintptr_t>(Handle)) + " (not a PCI function)";
  }

  // Where a returned table lives, without host addresses, so that two runs
  // print the same.
  Json Origin(const void* Table) const {
    if (Table == nullptr) return nullptr;
    if (const sim::PoolBlock* B = M_.Block(Table)) return "pool block (" + MemoryTypeName(B->Type) + ")";
    if (M_.InLegacyMemory(Table, 1)) return "legacy memory";
    return "driver data";
  }

  // Where a table is copied: never past the area the caller holds, never above 1 MiB.
  void CopyToLegacy(uint32_t Address, const void* Table, size_t Size, std::optional<uint32_t> Limit, Json& Out) {
    // The inner minimum keeps the subtraction from wrapping: an address past the end of legacy
    // memory leaves zero bytes of room.
    size_t Length = std::min<size_t>(Size, sim::Machine::kLegacySize - std::min(Address, sim::Machine::kLegacySize));
    if (Limit) Length = std::min<size_t>(Length, *Limit);
    // A table that does not fit is reported and then copied as far as it goes, so copied_bytes may
    // be less than the table's size.
    if (Length < Size) {
      Out_.FlowFindings.push_back({Severity::Violation, "legacy memory at " + Hex(Address, 5),
                                   "a table of " + std::to_string(Size) + " bytes does not fit the " +
                                       std::to_string(Length) + " bytes the caller holds there", "run.copy.no-room"});
    }
    if (Table != nullptr && Length > 0) std::memcpy(M_.Legacy() + Address, Table, Length);
    Out["copied_to"] = Address;
    Out["copied_bytes"] = Length;
  }

  // Plays both forms of the call: 0:0 asks for a table and its size, any other address places it.
  // UseReserved takes the address from an earlier call of the same mode that had Reserve set.
  void PlayPlatformInfo(const PlannedCall& S, Json& Record) {
    Record["mode"] = InfoModeName(S.Mode);
    uint16_t Segment = S.Segment, Offset = S.Offset;
    std::optional<uint32_t> Held;
    if (S.UseReserved) {
      auto It = Reserved_.find(S.Mode);
      // Without a reservation there is no address to pass, so the driver is not called and the
      // status is supplied here.
      if (It == Reserved_.end()) {
        Record["status"] = StatusHex(EFI_NOT_READY);
        Record["note"] = "no area was reserved for this mode; the call was not made";
        return;
      }
      // The shift binds before the mask: 0xF1230 becomes 0xF123, then segment 0xF000, and the
      // offset below is 0x1230. The segment stays on a 64 KiB boundary and the offset carries the
      // rest.
      Segment = static_cast<uint16_t>(It->second.Address >> 4 & 0xF000);
      Offset = static_cast<uint16_t>(It->second.Address - (static_cast<uint32_t>(Segment) << 4));
      Held = It->second.Size;
    }
    Record["arguments"] = {{"legacy_segment", Hex(Segment, 4)}, {"legacy_offset", Hex(Offset, 4)}};
    uint32_t Flat = (static_cast<uint32_t>(Segment) << 4) + Offset;
    // The plan's own grant wins, then the size of the reserved area, then the size last reported
    // for this mode.
    std::optional<uint32_t> Grant = S.Grant ? S.Grant : Held;
    if (!Grant && LastSize_.count(S.Mode) != 0) Grant = static_cast<uint32_t>(LastSize_[S.Mode]);
    // An asking call gets no grant, since it names no place to write.
    if (Flat != 0 && Grant && *Grant > 0) M_.GrantLegacyWrite(Flat, *Grant, kCallerAreaGrant);

    VOID* Table = nullptr;
    UINTN TableSize = 0, Location = 0, Alignment = 0;
    EFI_STATUS Status = P_->GetPlatformInfo(P_, static_cast<EFI_GET_PLATFORM_INFO_MODE>(S.Mode), &Table, &TableSize,
                                            &Location, &Alignment, Segment, Offset);
    // Revoked right after the call, on success or failure, so that the next call does not inherit
    // the right to write there.
    M_.RevokeLegacyWrites(kCallerAreaGrant);
    Record["status"] = StatusHex(Status);
    Json Outputs;
    Outputs["table"] = Origin(Table);
    Outputs["table_size"] = TableSize;
    Outputs["location"] = Hex(Location);
    Outputs["alignment"] = Alignment;
    // After an error the outputs are recorded but not acted on: no size is remembered, no table is
    // read and nothing is reserved.
    if (EFI_ERROR(Status)) {
      Record["outputs"] = Outputs;
      return;
    }
    // Only an asking call (0:0) sizes the area later calls hold: a placement
    // answers with its table's size (the OEM16 string's, not the area's).
    if (Flat == 0) LastSize_[S.Mode] = TableSize;
    if (Table != nullptr && TableSize > 0) {
      // The record shows only the start of a table: 16 bytes of a system ROM, 64 of anything else.
      size_t Shown = std::min<size_t>(TableSize, S.Mode == kModeSystemRom ? 16 : 64);
      Outputs["table_bytes"] = HexBytes(static_cast<const uint8_t*>(Table), Shown);
      if (S.Mode == kModeOem16) {
        // Bounded by the table size, so text without a terminating zero ends with the table.
        Outputs["text"] = std::string(static_cast<const char*>(Table),
                                      strnlen(static_cast<const char*>(Table), TableSize));
      }
    }
    // Held is set only for a reserved area. For an address given by the plan, the end of legacy
    // memory is the only limit.
    if (Flat != 0 && S.Copy && Table != nullptr) CopyToLegacy(Flat, Table, TableSize, Held, Outputs);
    if (S.Reserve && TableSize > 0) {
      if (auto Address = Allocator_.Reserve(static_cast<uint32_t>(TableSize), static_cast<uint32_t>(Alignment))) {
        // A second reservation for a mode replaces the first here, but the allocator still counts
        // the old area as taken.
        Reserved_[S.Mode] = {*Address, static_cast<uint32_t>(TableSize)};
        Outputs["reserved"] = {{"address", *Address}, {"size", TableSize}};
      } else {
        Out_.FlowFindings.push_back({Severity::Violation, InfoModeName(S.Mode),
                                     "no free area of " + std::to_string(TableSize) + " bytes in the F-segment", "run.reserve.no-room"});
      }
    }
    Record["outputs"] = Outputs;
  }

  void PlayPlatformHandle(const PlannedCall& S, Json& Record) {
    Record["mode"] = HandleModeName(S.Mode);
    Record["arguments"] = {{"type", S.Type}, {"hdd_info_records", S.HddRecords}};
    // Cleared before each call, because a nonzero record is taken below as one this call wrote.
    std::fill(Hdd_.begin(), Hdd_.end(), 0);
    VOID* Array = Hdd_.data();
    EFI_HANDLE* Buffer = nullptr;
    UINTN Count = 0;
    // No argument tells the driver how many records the array holds, so an overrun can only be
    // found by looking at the array afterwards. With no records planned it gets null instead of
    // the array.
    EFI_STATUS Status = P_->GetPlatformHandle(P_, static_cast<EFI_GET_PLATFORM_HANDLE_MODE>(S.Mode), S.Type, &Buffer,
                                              &Count, S.HddRecords != 0 ? &Array : nullptr);
    Record["status"] = StatusHex(Status);
    Json Outputs;
    Outputs["handle_count"] = Count;
    Json Handles = Json::array();
    // The list lives in module data; never read more than it can hold.
    constexpr UINTN kListCapacity = 32;
    if (Buffer != nullptr) {
      // Only the reading is capped; handle_count keeps the number the driver returned.
      for (UINTN I = 0; I < std::min(Count, kListCapacity); ++I) Handles.push_back(Location(Buffer[I]));
    }
    Outputs["handles"] = Handles;
    if (S.HddRecords != 0) {
      Json Records = Json::array();
      for (uint32_t R = 0; R < kHddRecordsAllocated; ++R) {
        const uint8_t* H = Hdd_.data() + R * kHddInfoSize;
        // Looks at the 21 bytes up to and including the IRQ. A record that is zero there is
        // treated as unwritten, even if later bytes are set.
        if (std::all_of(H, H + kHddIrq + 1, [](uint8_t B) { return B == 0; })) continue;
        // With 8 records planned, index 8 is the first to be reported. It is still listed among
        // the records.
        if (R >= S.HddRecords) {
          Out_.FlowFindings.push_back({Severity::Violation, "HDD_INFO record " + std::to_string(R),
                                       "written, but the caller's array holds " + std::to_string(S.HddRecords) +
                                           " records", "run.hdd-info.overflow"});
        }
        // Bit 0 means primary and wins when both bits are set; 0x0002 reads as secondary.
        uint16_t St = Word(H + kHddStatus);
        Records.push_back({{"record", R},
                           {"status", Hex(St, 4)},
                           {"channel", (St & 1) ? "primary" : (St & 2) ? "secondary" : "none"},
                           {"location", PciName(Dword(H + kHddBus), Dword(H + kHddDevice), Dword(H + kHddFunction))},
                           {"command_base", Hex(Word(H + kHddCommandBase), 4)},
                           {"control_base", Hex(Word(H + kHddControlBase), 4)},
                           {"bus_master", Hex(Word(H + kHddBusMaster), 4)},
                           {"irq", H[kHddIrq]}});
      }
      Outputs["hdd_info"] = Records;
    }
    Record["outputs"] = Outputs;
  }

  void PlayPlatformHooks(const PlannedCall& S, Json& Record) {
    Record["mode"] = HookModeName(S.Mode);
    Record["arguments"] = {{"type", S.Type}};
    // Sampled on both sides of the call, since the hook returns nothing but a status. The outputs
    // are left out when neither sample has a state.
    Json Before = VideoState(M_);
    EFI_STATUS Status = P_->PlatformHooks(P_, static_cast<EFI_GET_PLATFORM_HOOK_MODE>(S.Mode), S.Type, nullptr,
                                          nullptr, nullptr, nullptr);
    Record["status"] = StatusHex(Status);
    Json After = VideoState(M_);
    if (!Before.is_null() || !After.is_null()) Record["outputs"] = {{"video_before", Before}, {"video_after", After}};
  }

  void PlayRoutingTable(const PlannedCall& S, Json& Record) {
    Record["arguments"] = {{"pir", S.Pir}, {"priority", S.Priority}};
    VOID* Rows = nullptr;
    UINTN RowCount = 0;
    VOID* Pir = nullptr;
    UINTN PirSize = 0;
    VOID* Priority = nullptr;
    UINTN PriorityCount = 0;
    // Each optional table and its count are requested together or both passed as null.
    EFI_STATUS Status = P_->GetRoutingTable(P_, &Rows, &RowCount, S.Pir ? &Pir : nullptr, S.Pir ? &PirSize : nullptr,
                                            S.Priority ? &Priority : nullptr, S.Priority ? &PriorityCount : nullptr);
    Record["status"] = StatusHex(Status);
    Json Outputs;
    Outputs["routing_table_entries"] = RowCount;
    if (S.Pir) Outputs["pirq_table_size"] = PirSize;
    if (S.Priority) {
      Outputs["irq_priority_table_entries"] = PriorityCount;
      Json Entries = Json::array();
      constexpr UINTN kMostEntries = 16;
      auto* E = static_cast<const uint8_t*>(Priority);
      // Entries are two bytes, the IRQ and then its use. At most 16 are read, whatever count the
      // driver gave, and a null table gives an empty list.
      for (UINTN I = 0; E != nullptr && I < std::min(PriorityCount, kMostEntries); ++I) {
        Entries.push_back({{"irq", E[2 * I]}, {"used", Hex(E[2 * I + 1], 2)}});
      }
      Outputs["irq_priority_table"] = Entries;
    }
    // Pir stays null unless the plan asked for it, so Place has no effect without it.
    if (!EFI_ERROR(Status) && S.Place && Pir != nullptr && PirSize > 0) {
      if (auto Address = Allocator_.Reserve(static_cast<uint32_t>(PirSize), kMinimumAlignment)) {
        // Needs no limit of its own, as the area was reserved for exactly this size.
        CopyToLegacy(*Address, Pir, PirSize, std::nullopt, Outputs);
        // The last table placed is the one reported.
        Played_.PirAddress = *Address;
      } else {
        Out_.FlowFindings.push_back({Severity::Violation, "$PIR",
                                     "no free area of " + std::to_string(PirSize) + " bytes in the F-segment", "run.pir.no-room"});
      }
    }
    Record["outputs"] = Outputs;
  }

  void PlayTranslatePirq(const PlannedCall& S, Json& Record) {
    Record["arguments"] = {{"bus", S.Bus}, {"device", S.Device}, {"function", S.Function}, {"pin", S.Pin}};
    sim::InterruptRouter* Router = M_.Find<sim::InterruptRouter>();
    std::array<uint8_t, sim::InterruptRouter::kPirqCount> Lines{};
    if (Router != nullptr) {
      // The routing before the call, kept to tell a line this call routed from one that was routed
      // already.
      for (uint8_t L = 0; L < Lines.size(); ++L) Lines[L] = Router->RoutedIrq(L);
    }
    constexpr uint8_t kUnset = 0xFF;
    // Used in both directions: the pin goes in and the PIRQ line comes out.
    UINT8 Pirq = S.Pin;
    UINT8 Irq = kUnset;
    EFI_STATUS Status = P_->TranslatePirq(P_, S.Bus, S.Device, S.Function, &Pirq, &Irq);
    Record["status"] = StatusHex(Status);
    RoutingDecision D;
    D.Bus = static_cast<uint8_t>(S.Bus);
    // The plan's device number is shifted left by three, as the member takes it: 0xF8 is device
    // 31.
    D.Device = static_cast<uint8_t>(S.Device >> 3);
    D.Function = static_cast<uint8_t>(S.Function);
    D.Pin = S.Pin;
    // The member leaves its outputs alone when no routing row names the device.
    D.Answered = !EFI_ERROR(Status) && Irq != kUnset;
    D.Pirq = Pirq;
    D.Irq = Irq;
    // The legacy-BIOS driver writes the IRQ it got into the function's
    // interrupt line, where later readers (the HDD_INFO records) find it.
    if (D.Answered && S.Bus <= 0xFF && S.Device <= 0xFF && S.Function <= 7) {
      if (sim::PciFunction* F = M_.FindPci(D.Bus, D.Device, D.Function)) F->Config[kInterruptLineRegister] = Irq;
    }
    Json Outputs;
    if (D.Answered) {
      Outputs["pirq"] = Pirq;
      Outputs["irq"] = Irq;
      if (Router != nullptr && Pirq < Lines.size()) {
        // True only when the line went from IRQ 0 to a nonzero one. A line beyond the router's
        // count leaves RoutedNow unset.
        D.RoutedNow = Lines[Pirq] == 0 && Router->RoutedIrq(Pirq) != 0;
        Outputs["routed_now"] = *D.RoutedNow;
      }
    } else {
      Outputs["answered"] = false;
    }
    Record["outputs"] = Outputs;
    // Only a call with a real address and pin can be held against the board. Others stay in the
    // call record but give no routing row and no decision.
    if (S.Bus <= 0xFF && S.Device <= 0xFF && S.Function <= 7 && S.Pin < 4) {
      Json R = {{"device", PciName(D.Bus, D.Device, D.Function)}, {"pin", std::string("INT") + char('A' + D.Pin)}};
      if (D.Answered) {
        R["pirq"] = std::string("PIRQ") + char('A' + (Pirq & 7));
        R["pirq_index"] = Pirq;
        R["irq"] = Irq;
        if (D.RoutedNow) R["routed_now"] = *D.RoutedNow;
      } else {
        R["pirq"] = nullptr;
        R["note"] = EFI_ERROR(Status) ? "member failed" : "no routing row names this device";
      }
      Played_.Routing.push_back(R);
      Out_.Decisions.push_back(D);
    }
  }

  void PlayPrepareToBoot(const PlannedCall& S, Json& Record) {
    // The plan's flags come first, then the board's, then both A20 flags.
    uint32_t Flags = S.BootFlags ? *S.BootFlags : BoardSioFlags(M_).value_or(kBothA20Flags);
    Json Args = {{"boot_flags", Hex(Flags, 8)}};
    std::array<uint8_t, kBbsDevicePathSize> Path{};
    if (S.DeviceType) {
      Path[0] = kBbsDevicePathType;
      Path[1] = kBbsDevicePathSubType;
      // The header's length field covers the whole 16-byte path. Without a device type the path
      // stays zero and the driver gets null instead.
      PutWord(&Path[2], static_cast<uint16_t>(Path.size()));
      PutWord(&Path[kBbsDevicePathDeviceType], *S.DeviceType);
      Args["device_type"] = *S.DeviceType;
    } else {
      Args["device_type"] = nullptr;
    }
    Record["arguments"] = Args;
    // The driver changes the table in place, and the changed table is what the next PrepareToBoot
    // starts from. The copy is the only record of the priorities before this call.
    std::vector<uint8_t> Before = Bbs_;
    // Written anew each time, so flags the driver altered in an earlier call do not carry over.
    PutDword(&BootTable_[kBootTableSioFlags], Flags);
    EFI_STATUS Status = P_->PrepareToBoot(P_, S.DeviceType ? reinterpret_cast<BBS_BBS_DEVICE_PATH*>(Path.data()) : nullptr,
                                          Bbs_.data(), 0, nullptr, BootTable_.data());
    Record["status"] = StatusHex(Status);
    Json Entries = Json::array();
    for (size_t I = 0; I < kBbsEntries; ++I) {
      const uint8_t* B = Before.data() + I * kBbsEntrySize;
      const uint8_t* A = Bbs_.data() + I * kBbsEntrySize;
      uint16_t PB = Word(B + kBbsPriority), PA = Word(A + kBbsPriority);
      // Skipped only when ignored both before and after, so an entry the driver enabled or
      // disabled is still listed.
      if (PB == kBbsIgnoreEntry && PA == kBbsIgnoreEntry) continue;
      Entries.push_back({{"entry", I},
                         {"device_type", Word(A + kBbsDeviceType)},
                         {"class", Hex(A[kBbsClass], 2)},
                         {"subclass", Hex(A[kBbsSubClass], 2)},
                         {"priority_before", Hex(PB, 4)},
                         {"priority_after", Hex(PA, 4)}});
    }
    Record["outputs"] = {{"bbs", Entries},
                         {"sio_flags_before", Hex(Flags, 8)},
                         {"sio_flags_after", Hex(Dword(&BootTable_[kBootTableSioFlags]), 8)}};
  }

  sim::Machine& M_;
  EFI_LEGACY_BIOS_PLATFORM_PROTOCOL* P_;
  bool Trace_;
  // Receives findings and routing decisions during play, so they are there before PlayCalls
  // returns.
  RunOutcome& Out_;
  FSegmentAllocator Allocator_;
  // Both maps are keyed by GetPlatformInfo mode. LastSize_ is filled by asking calls, Reserved_
  // only where the plan sets Reserve.
  std::map<uint32_t, Reservation> Reserved_;
  std::map<uint32_t, UINTN> LastSize_;
  std::vector<uint8_t> Hdd_, Bbs_, BootTable_;
  PlayedCalls Played_;
};

}  // namespace

// Plays the calls strictly in the order given. A failed call does not end the run; the calls after
// it are still made.
PlayedCalls PlayCalls(sim::Machine& M, EFI_LEGACY_BIOS_PLATFORM_PROTOCOL* P, const std::vector<PlannedCall>& Calls,
                      const RunOptions& Options, RunOutcome& Out) {
  Player Calling(M, P, Options.Trace, Out);
  for (const PlannedCall& Call : Calls) {
    // Called before the step, so the callback sees the machine as the previous call left it.
    if (Options.OnStep) Options.OnStep(M, CallName(Call));
    Calling.Play(Call);
  }
  // Empties the player's records, so this must remain its last use.
  return std::move(Calling.Played());
}

}  // namespace csmplat
