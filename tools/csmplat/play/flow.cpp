/*
 * Performs one run on a fresh simulated machine and gathers the result in a RunOutcome. RunBoard
 * parses the calls, loads the board and the driver, installs the board's policy protocols through
 * the hook layer, plays the calls and then describes what lies in legacy memory. The report is
 * built up along the way, and later steps look in it for what earlier ones recorded. If the driver
 * does not load, the steps that need its protocol are left out, but wiring, violations and the
 * memory image are still captured.
 */
#include "tools/csmplat/play/flow.h"

#include <cstring>
#include <filesystem>

#include "entry/protocol.h"
#include "policy/policy_hooks.h"
#include "sim/board.h"
#include "sim/machine.h"
#include "sim/policy_protocols.h"
#include "tools/csmplat/common/bytes.h"
#include "tools/csmplat/common/format.h"
#include "tools/csmplat/decode/mp_view.h"
#include "tools/csmplat/play/call_player.h"
#include "tools/csmplat/play/handover.h"
#include "tools/csmplat/play/legacy_view.h"
#include "tools/csmplat/play/standard_flow.h"

namespace csmplat {

namespace {


// The real-mode interrupt vector table at address 0: 256 vectors of four bytes, 1024 bytes in all.
constexpr uint32_t kVectorTableSize = 256 * 4;

// What the hook changed in a policy protocol passed through the layer.
Json InstallPolicies(sim::Machine& M, RunOutcome& Out, const RunOptions& Options) {
  sim::PolicyProtocols* P = M.Find<sim::PolicyProtocols>();
  // Null, unlike an empty array, makes RunBoard leave "policy" out of the report.
  if (P == nullptr) return nullptr;
  Json Result = Json::array();
  auto Install = [&](const char* Name, const EFI_GUID& Guid, uint8_t* Interface, auto&& Describe) {
    if (Options.OnStep) Options.OnStep(M, std::string("install ") + Name);
    // Marked after OnStep, so whatever the callback adds to the trace log is not counted as part
    // of this installation.
    size_t TraceStart = M.TraceLog().size();
    // Describe reads the blocks afresh on each call; comparing this record with the one taken
    // after the installation shows what changed in between.
    Json Before = Describe();
    EFI_HANDLE Handle = nullptr;
    EFI_STATUS HookStatus = 0;
    EFI_STATUS Status = InstallProtocolsWithHooks(M.BootServices(), &Handle, &HookStatus, &Guid, Interface, nullptr);
    Json Entry = {{"protocol", Name},
                  {"status", StatusHex(Status)},
                  {"status_name", StatusName(Status)},
                  {"installed", M.InterfaceOf(Handle, Guid) == Interface},
                  {"before", Before},
                  {"after", Describe()}};
    if (Options.Trace) Entry["trace"] = TraceSince(M, TraceStart);
    // A failed installation becomes a finding and does not end the run: its entry is still
    // recorded and the next protocol is still installed.
    if (Status != EFI_SUCCESS) {
      Out.FlowFindings.push_back({Severity::Violation, Name, "the installation layer returned " + StatusHex(Status), "run.policy.install-failed"});
    }
    Result.push_back(Entry);
  };
  if (P->DeviceInterface != nullptr) {
    Install("DEVICE_POLICY_PROTOCOL", DEVICE_POLICY_PROTOCOL_GUID, P->DeviceInterface, [&] {
      const uint8_t* Block = P->DeviceConfigBlock;
      uint8_t Count = Block[DEVICE_POLICY_OVERRIDE_COUNT_OFFSET];
      uintptr_t Records = 0;
      // A byte offset need not be aligned for a pointer, so the value is copied out instead of
      // being read through a cast.
      std::memcpy(&Records, Block + DEVICE_POLICY_OVERRIDE_TABLE_OFFSET, sizeof Records);
      Json D = {{"override_count", Count}};
      // A null table address is reported as null, which keeps it apart from a table that is there
      // but lists no records.
      if (Records == 0) {
        D["override_records"] = nullptr;
      } else {
        auto* R = reinterpret_cast<const uint8_t*>(Records);
        size_t Size = M.Block(R) != nullptr ? M.Block(R)->Size : 0;
        Json List = Json::array();
        // The count byte is only a claim, so the loop is also bounded by the allocation: a count
        // of 5 over a block with room for two records lists two. An address for which the machine
        // has no block gives size 0 and an empty list.
        for (size_t I = 0; I < std::min<size_t>(Count, Size / DEVICE_OVERRIDE_RECORD_SIZE); ++I) {
          const uint8_t* Rec = R + I * DEVICE_OVERRIDE_RECORD_SIZE;
          List.push_back({{"vendor", Hex(Word(Rec), 4)},
                          {"device", Hex(Word(Rec + 2), 4)},
                          {"bytes", HexBytes(Rec, DEVICE_OVERRIDE_RECORD_SIZE)}});
        }
        D["override_records"] = List;
        if (M.Block(R) != nullptr) D["records_memory_type"] = MemoryTypeName(M.Block(R)->Type);
      }
      return D;
    });
  }
  if (P->CpuInterface != nullptr) {
    Install("CPU_POLICY_PROTOCOL", CPU_POLICY_PROTOCOL_GUID, P->CpuInterface, [&] {
      const uint8_t* L = P->CpuPowerLimitBlock;
      return Json{{"feature_flags", Hex(P->CpuFeatureBlock[CPU_FEATURE_FLAGS_OFFSET], 2)},
                  {"power_limits", HexBytes(L, sim::PolicyProtocols::kCpuPowerLimitBlockSize)},
                  {"package_power", Word(L + POWER_LIMIT_PACKAGE_POWER_OFFSET)},
                  {"boost_power", Word(L + POWER_LIMIT_BOOST_POWER_OFFSET)},
                  {"time_window", L[POWER_LIMIT_TIME_WINDOW_OFFSET]},
                  {"ratio", L[POWER_LIMIT_RATIO_OFFSET]}};
    });
  }
  return Result;
}

sim::BoardInfo LoadBoardByName(sim::Machine& M, const std::string& Board) {
  // Built-in names come before files. A board file that shares such a name can still be reached
  // with a path such as "./reference".
  for (auto& [BuiltinName, Text] : sim::BuiltinBoards()) {
    if (BuiltinName == Board) return sim::LoadBuiltinBoard(M, Board);
  }
  if (!std::filesystem::is_regular_file(Board)) {
    std::string Names;
    for (auto& B : sim::BuiltinBoards()) Names += (Names.empty() ? "" : ", ") + B.first;
    throw sim::BoardError(Board, "", "a built-in board (" + Names + ") or a readable board file");
  }
  return sim::LoadBoardFile(M, Board);
}

}  // namespace

RunOutcome RunBoard(const RunOptions& Options) {
  // Read the calls first: a bad calls file stops the run before anything is loaded.
  std::optional<std::vector<PlannedCall>> Calls;
  if (Options.CallsFile) Calls = ReadCallsFile(*Options.CallsFile);
  // When both are given, the text replaces the list read from the file.
  if (Options.CallsText) Calls = ParseCalls(*Options.CallsText, "calls.json");

  RunOutcome Out;
  sim::Machine M;
  // Refused accesses are not acted on as they happen; the run goes on and collects them from
  // M.Violations() at the end.
  M.OnViolation([](const std::string&) {});
  sim::BoardInfo Info = Options.BoardText ? sim::LoadBoard(M, *Options.BoardText, sim::BoardContext{"board.json", ""})
                                           : LoadBoardByName(M, Options.Board);
  const std::string& Name = Info.Name;
  for (const sim::BoardFinding& F : Info.Findings) Out.BoardFindings.push_back({Severity::Violation, "board: " + F.Field, F.Message, F.Rule});
  Out.Board = ViewOf(M, Name);
  // Copied before the driver loads, so that vectors changed by its entry point also show up in
  // DescribeLegacyServices.
  std::vector<uint8_t> VectorsBefore(M.Legacy(), M.Legacy() + kVectorTableSize);

  Json& R = Out.Report;
  R["board"] = Name;
  R["flow"] = Calls ? "calls file " + Options.CallsFile.value_or("calls.json") : std::string("standard");
  if (Options.OnStep) Options.OnStep(M, "ImageEntryPoint");
  sim::Machine::LoadResult Load = M.LoadDriver();
  EFI_LEGACY_BIOS_PLATFORM_PROTOCOL* P = M.Platform();
  R["image_entry_point"] = {{"status", StatusHex(Load.Status)},
                            {"status_name", StatusName(Load.Status)},
                            {"exited", Load.Exited},
                            {"protocol_installed", P != nullptr}};
  if (Options.Trace) R["image_entry_point"]["trace"] = TraceSince(M, 0);
  // Both conditions are needed: an entry point may report success without having installed the
  // protocol that the calls go through.
  Out.Loaded = Load.Status == EFI_SUCCESS && P != nullptr;
  if (Out.Loaded) {
    Json Policies = InstallPolicies(M, Out, Options);
    if (!Policies.is_null()) R["policy"] = Policies;
    // The test is for a calls list being given, not for its length, so an empty list plays nothing
    // instead of the standard flow.
    PlayedCalls Played = PlayCalls(M, P, Calls ? *Calls : StandardFlow(M), Options, Out);
    R["calls"] = Played.Calls;
    R["routing"] = Played.Routing;
    R["pir"] = Played.PirAddress ? DescribePlacedPir(M.Legacy(), *Played.PirAddress) : Json(nullptr);
    R["mp"] = DescribeMpInMemory(M.Legacy(), sim::Machine::kLegacySize);
    // A table built and copied, but which no floating pointer names, is still shown.
    if (auto Built = MpTableCopiedTo(R)) {
      Json Unnamed = DescribeBuiltMpTable(M.Legacy(), sim::Machine::kLegacySize, *Built);
      if (!Unnamed.is_null()) R["mp_built"] = Unnamed;
    }
    Json Legacy = DescribeLegacyServices(M, VectorsBefore);
    for (auto It = Legacy.begin(); It != Legacy.end(); ++It) R[It.key()] = It.value();
  }
  // Changes made by this last callback still reach the wiring, the violations and the memory image
  // below, but not the report sections already written above.
  if (Options.OnStep) Options.OnStep(M, "");
  Out.Wiring = ReadBoardWiring(M, Out.Board);
  for (const std::string& V : M.Violations()) Out.Violations.push_back(V);
  Json V = Json::array();
  for (const std::string& Text : Out.Violations) V.push_back(Text);
  R["violations"] = V;
  // The machine ends with this function, so its memory is copied into the outcome.
  Out.Memory.assign(M.Legacy(), M.Legacy() + sim::Machine::kLegacySize);
  return Out;
}

}  // namespace csmplat
