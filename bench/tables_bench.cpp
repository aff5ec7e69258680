// How much the protocol members cost on the reference board: time per call,
// and the configuration-space accesses each one makes (counted from the
// machine's trace), which is what dominates on real hardware.
#include <benchmark/benchmark.h>

#include <string>

#include "sim/board.h"
#include "sim/machine.h"

namespace {

struct ReferenceBoard {
  sim::Machine M;
  EFI_LEGACY_BIOS_PLATFORM_PROTOCOL* P = nullptr;
  ReferenceBoard() {
    sim::LoadBuiltinBoard(M, sim::kReferenceBoard);
    M.LoadDriver();
    P = M.Platform();
  }
  size_t ConfigAccesses() const {
    size_t Count = 0;
    for (const sim::TraceEntry& E : M.TraceLog()) {
      Count += E.Service.find(".Pci.") != std::string::npos;
    }
    return Count;
  }
};

void BM_RoutingTableWithPir(benchmark::State& State) {
  ReferenceBoard B;
  size_t Accesses = 0;
  for (auto _ : State) {
    B.M.ClearTrace();
    VOID *Rows, *Pir, *Priorities;
    UINTN RowCount, PirSize, PriorityCount;
    B.P->GetRoutingTable(B.P, &Rows, &RowCount, &Pir, &PirSize, &Priorities, &PriorityCount);
    Accesses = B.ConfigAccesses();
  }
  State.counters["config_accesses"] = static_cast<double>(Accesses);
}
BENCHMARK(BM_RoutingTableWithPir);

void BM_TranslatePirq(benchmark::State& State) {
  ReferenceBoard B;
  for (auto _ : State) {
    B.M.ClearTrace();
    UINT8 Pin = 0, Irq = 0;
    B.P->TranslatePirq(B.P, 0, 0xE8, 0, &Pin, &Irq);
    benchmark::DoNotOptimize(Irq);
  }
}
BENCHMARK(BM_TranslatePirq);

void BM_MpTableBuild(benchmark::State& State) {
  ReferenceBoard B;
  VOID *Rows, *Pir, *Priorities;
  UINTN RowCount, PirSize, PriorityCount;
  B.P->GetRoutingTable(B.P, &Rows, &RowCount, &Pir, &PirSize, &Priorities, &PriorityCount);
  size_t Accesses = 0;
  UINTN Size = 0;
  for (auto _ : State) {
    B.M.ClearTrace();
    VOID* Table = nullptr;
    UINTN Location = 0, Alignment = 0;
    B.P->GetPlatformInfo(B.P, EfiGetPlatformBinaryMpTable, &Table, &Size, &Location, &Alignment, 0, 0);
    Accesses = B.ConfigAccesses();
    // Each build hands out a new table block; the caller's copy is all it needs.
    State.PauseTiming();
    for (const void* Block : B.M.LiveBlocks()) {
      if (B.M.Block(Block)->Size == Size) B.M.ReleaseBlock(const_cast<void*>(Block));
    }
    State.ResumeTiming();
  }
  State.counters["config_accesses"] = static_cast<double>(Accesses);
  State.counters["table_bytes"] = static_cast<double>(Size);
}
BENCHMARK(BM_MpTableBuild);

}  // namespace

BENCHMARK_MAIN();
