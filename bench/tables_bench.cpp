// How much the protocol members and the whole standard flow cost, on the
// reference board and on a generated large board: time per call, and beside
// it the firmware calls and configuration-space accesses each one makes
// (counted from the machine's trace), which is what dominates on real
// hardware.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "bench/large_board.h"
#include "sim/bbs_table.h"
#include "sim/board.h"
#include "sim/legacy_bios.h"
#include "sim/machine.h"
#include "tools/csmplat/play/flow.h"

namespace {

struct BoardUnderTest {
  sim::Machine M;
  EFI_LEGACY_BIOS_PLATFORM_PROTOCOL* P = nullptr;
  explicit BoardUnderTest(bool Large) {
    if (Large) {
      sim::LoadBoard(M, bench::LargeBoardJson(bench::kFillingDevicesPerBus), sim::BoardContext{"large", ""});
    } else {
      sim::LoadBuiltinBoard(M, sim::kReferenceBoard);
    }
    M.LoadDriver();
    P = M.Platform();
  }
  size_t Count(const char* Part) const {
    size_t N = 0;
    for (const sim::TraceEntry& E : M.TraceLog()) N += E.Service.find(Part) != std::string::npos;
    return N;
  }
  // Pool blocks handed out by a member stay live; the benchmark drops them
  // between iterations so that the pool does not grow without end.
  void ReleaseAll() {
    for (const void* Block : M.LiveBlocks()) M.ReleaseBlock(const_cast<void*>(Block));
  }
  void AskForPir() {
    VOID *Rows, *Pir, *Priorities;
    UINTN RowCount, PirSize, PriorityCount;
    P->GetRoutingTable(P, &Rows, &RowCount, &Pir, &PirSize, &Priorities, &PriorityCount);
  }
};

using Member = std::function<void(BoardUnderTest&)>;

// Times Call on a board prepared by Setup, and reports the firmware calls
// and configuration accesses of one call.
void RunMember(benchmark::State& State, bool Large, const Member& Setup, const Member& Call) {
  BoardUnderTest B(Large);
  if (Setup) Setup(B);
  size_t Calls = 0, Config = 0;
  for (auto _ : State) {
    B.M.ClearTrace();
    Call(B);
    State.PauseTiming();
    Calls = B.M.TraceLog().size();
    Config = B.Count(".Pci.");
    B.ReleaseAll();
    State.ResumeTiming();
  }
  State.counters["firmware_calls"] = static_cast<double>(Calls);
  State.counters["config_accesses"] = static_cast<double>(Config);
}

void PlatformInfo(BoardUnderTest& B, EFI_GET_PLATFORM_INFO_MODE Mode) {
  VOID* Table = nullptr;
  UINTN Size = 0, Location = 0, Alignment = 0;
  B.P->GetPlatformInfo(B.P, Mode, &Table, &Size, &Location, &Alignment, 0, 0);
}

void PlatformHandle(BoardUnderTest& B, EFI_GET_PLATFORM_HANDLE_MODE Mode) {
  EFI_HANDLE* Buffer = nullptr;
  UINTN Count = 0;
  VOID* Hdd = nullptr;
  if (auto* Bios = B.M.Find<sim::LegacyBios>()) Hdd = Bios->BootTable().HddInfo;
  B.P->GetPlatformHandle(B.P, Mode, 0, &Buffer, &Count, &Hdd);
}

struct MemberCase {
  const char* Name;
  Member Setup;
  Member Call;
};

const MemberCase kMembers[] = {
    {"GetPlatformInfo/SystemRom", nullptr, [](BoardUnderTest& B) { PlatformInfo(B, EfiGetPlatformBinarySystemRom); }},
    {"GetPlatformInfo/Oem16Data", nullptr, [](BoardUnderTest& B) { PlatformInfo(B, EfiGetPlatformBinaryOem16Data); }},
    {"GetPlatformInfo/MpTable", [](BoardUnderTest& B) { B.AskForPir(); },
     [](BoardUnderTest& B) { PlatformInfo(B, EfiGetPlatformBinaryMpTable); }},
    {"GetRoutingTable/WithPir", nullptr, [](BoardUnderTest& B) { B.AskForPir(); }},
    {"TranslatePirq", [](BoardUnderTest& B) { B.AskForPir(); },
     [](BoardUnderTest& B) {
       UINT8 Pin = 1, Irq = 0;  // INTB of the SATA controller at 00:1f.2
       B.P->TranslatePirq(B.P, 0, 0x1f << 3, 2, &Pin, &Irq);
       benchmark::DoNotOptimize(Irq);
     }},
    {"GetPlatformHandle/Vga", nullptr, [](BoardUnderTest& B) { PlatformHandle(B, EfiGetPlatformVgaHandle); }},
    {"GetPlatformHandle/Ide", nullptr, [](BoardUnderTest& B) { PlatformHandle(B, EfiGetPlatformIdeHandle); }},
    {"GetPlatformHandle/Isa", nullptr, [](BoardUnderTest& B) { PlatformHandle(B, EfiGetPlatformIsaBusHandle); }},
    // The hook modules are placed once per boot: later iterations time what
    // a repeated call costs.
    {"PlatformHooks/PrepareToScanRom", nullptr,
     [](BoardUnderTest& B) {
       B.P->PlatformHooks(B.P, EfiPlatformHookPrepareToScanRom, 0, nullptr, nullptr, nullptr, nullptr);
     }},
    {"PlatformHooks/ShadowServiceRoms", nullptr,
     [](BoardUnderTest& B) {
       B.P->PlatformHooks(B.P, EfiPlatformHookShadowServiceRoms, 0, nullptr, nullptr, nullptr, nullptr);
     }},
    {"PrepareToBoot", nullptr,
     [](BoardUnderTest& B) {
       auto* Bios = B.M.Find<sim::LegacyBios>();
       B.P->PrepareToBoot(B.P, nullptr, sim::BbsTableOf(B.M).Data(), 0, nullptr, &Bios->BootTable());
     }},
};

// The whole standard flow as csmplat runs it, board loading included.
void StandardFlow(benchmark::State& State, std::string Board) {
  csmplat::RunOptions Options;
  Options.Board = Board;
  Options.Trace = true;
  size_t Calls = 0;
  for (auto _ : State) {
    csmplat::RunOutcome Run = csmplat::RunBoard(Options);
    State.PauseTiming();
    Calls = 0;
    for (const auto& Call : Run.Report["calls"]) Calls += Call["trace"].size();
    State.ResumeTiming();
  }
  State.counters["firmware_calls"] = static_cast<double>(Calls);
}

std::string LargeBoardFile() {
  auto Path = std::filesystem::temp_directory_path() / "csm-platform-large-board.json";
  std::ofstream(Path) << bench::LargeBoardJson(bench::kFillingDevicesPerBus);
  return Path.string();
}

}  // namespace

int main(int argc, char** argv) {
  for (bool Large : {false, true}) {
    const std::string Board = Large ? "large" : "reference";
    for (const MemberCase& C : kMembers) {
      benchmark::RegisterBenchmark((Board + "/" + C.Name).c_str(), RunMember, Large, C.Setup, C.Call);
    }
  }
  const std::string LargeFile = LargeBoardFile();
  benchmark::RegisterBenchmark("reference/StandardFlow", StandardFlow, std::string("reference"));
  benchmark::RegisterBenchmark("large/StandardFlow", StandardFlow, LargeFile);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove(LargeFile);
  return 0;
}
