// Runs one member once on the generated large board with the given number
// of devices per bus, for growth.sh to count under callgrind: the member
// runs inside MeasuredCall, which the script names to callgrind. Prints the
// MP entries that the board's MP build writes (building the table after the
// member if the member was not the MP build).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/large_board.h"
#include "sim/machine.h"

namespace {

EFI_LEGACY_BIOS_PLATFORM_PROTOCOL* P = nullptr;

void AskForPir() {
  VOID *Rows, *Pir, *Priorities;
  UINTN RowCount, PirSize, PriorityCount;
  P->GetRoutingTable(P, &Rows, &RowCount, &Pir, &PirSize, &Priorities, &PriorityCount);
}

void BuildMpTable() {
  VOID* Table = nullptr;
  UINTN Size = 0, Location = 0, Alignment = 0;
  P->GetPlatformInfo(P, EfiGetPlatformBinaryMpTable, &Table, &Size, &Location, &Alignment, 0, 0);
}

// The entry count in the header of the table the build left in pool (the
// first call hands out only its size), its bus entries, and a hash of all
// its bytes, so that two builds of the driver can be shown to give the same
// table.
struct MpSummary {
  unsigned Entries = 0;
  unsigned Buses = 0;
  uint64_t Hash = 0;
};
MpSummary SummariseMpTable(const sim::Machine& M) {
  constexpr size_t kHeaderSize = 44, kEntryCountOffset = 34;
  for (const void* Block : M.LiveBlocks()) {
    const auto* Bytes = static_cast<const uint8_t*>(Block);
    const size_t Size = M.Block(Block)->Size;
    if (Size >= kHeaderSize && std::memcmp(Bytes, "PCMP", 4) == 0) {
      uint64_t Hash = 0xCBF29CE484222325;  // FNV-1a
      for (size_t I = 0; I < Size; ++I) Hash = (Hash ^ Bytes[I]) * 0x100000001B3;
      const unsigned Entries = Bytes[kEntryCountOffset] | (Bytes[kEntryCountOffset + 1] << 8);
      // Processor entries take 20 bytes, every other base entry 8.
      constexpr uint8_t kProcessor = 0, kBus = 1;
      unsigned Buses = 0;
      for (size_t At = kHeaderSize, Index = 0; Index < Entries && At < Size; ++Index) {
        Buses += Bytes[At] == kBus;
        At += Bytes[At] == kProcessor ? 20 : 8;
      }
      return {Entries, Buses, Hash};
    }
  }
  return {};
}

// TranslatePirq for every present function with an interrupt pin, as the
// standard flow asks.
void TranslateAll(sim::Machine& M) {
  for (const sim::PciFunction& F : M.PciFunctions()) {
    const uint8_t InterruptPin = F.Config[0x3D];
    if (InterruptPin == 0 || InterruptPin > 4) continue;
    UINT8 Pin = static_cast<UINT8>(InterruptPin - 1), Irq = 0;
    P->TranslatePirq(P, F.Bus, static_cast<UINTN>(F.Device) << 3, F.Function, &Pin, &Irq);
  }
}

__attribute__((noinline)) void MeasuredCall(const std::string& Member, sim::Machine& M) {
  if (Member == "mp") {
    BuildMpTable();
  } else if (Member == "routing") {
    AskForPir();
  } else {
    TranslateAll(M);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc != 3 && argc != 4) || (std::strcmp(argv[2], "mp") != 0 && std::strcmp(argv[2], "routing") != 0 &&
                                    std::strcmp(argv[2], "pirq") != 0 && std::strcmp(argv[2], "board") != 0)) {
    std::fprintf(stderr, "usage: growth_probe DEVICES_PER_BUS mp|routing|pirq|board [BUSES_PER_PORT]\n");
    return 2;
  }
  const int BusesPerPort = argc == 4 ? std::atoi(argv[3]) : bench::kBusesPerPort;
  if (BusesPerPort < 4 || BusesPerPort > bench::kMostBusesPerPort) {
    std::fprintf(stderr, "growth_probe: BUSES_PER_PORT from 4 to %d\n", bench::kMostBusesPerPort);
    return 2;
  }
  // The board file itself, for sim_growth.sh to run the tool on.
  if (std::strcmp(argv[2], "board") == 0) {
    std::printf("%s\n", bench::LargeBoardJson(std::atoi(argv[1]), BusesPerPort).c_str());
    return 0;
  }
  sim::Machine M;
  sim::LoadBoard(M, bench::LargeBoardJson(std::atoi(argv[1]), BusesPerPort), sim::BoardContext{"large", ""});
  M.LoadDriver();
  P = M.Platform();
  const std::string Member = argv[2];
  if (Member != "routing") AskForPir();
  MeasuredCall(Member, M);
  if (Member != "mp") BuildMpTable();
  const MpSummary Table = SummariseMpTable(M);
  std::printf("entries %u\nbuses %u\ntable %016llx\n", Table.Entries, Table.Buses,
              static_cast<unsigned long long>(Table.Hash));
  return 0;
}
