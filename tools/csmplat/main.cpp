// csmplat: runs the driver on a simulated board and shows what it hands out.
#include <cstdio>

#include "sim/board.h"
#include "sim/machine.h"

int main() {
  sim::Machine Machine;
  sim::LoadBuiltinBoard(Machine, sim::kReferenceBoard);
  sim::Machine::LoadResult Result = Machine.LoadDriver();
  std::printf("ImageEntryPoint: %s\n", sim::Hex(Result.Status, 16).c_str());
  EFI_LEGACY_BIOS_PLATFORM_PROTOCOL* Platform = Machine.Platform();
  if (Platform == nullptr) {
    std::printf("no EFI_LEGACY_BIOS_PLATFORM_PROTOCOL installed\n");
    return 1;
  }
  std::printf("EFI_LEGACY_BIOS_PLATFORM_PROTOCOL at %p\n", static_cast<void*>(Platform));
  return 0;
}
