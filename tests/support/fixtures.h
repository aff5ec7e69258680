// Small builders shared by the tests: a machine with the driver loaded.
#pragma once

#include <gtest/gtest.h>

#include "sim/board.h"
#include "sim/machine.h"

namespace csmtest {

// A machine with nothing on it but the firmware, and the driver loaded.
struct LoadedMachine {
  sim::Machine M;
  EFI_LEGACY_BIOS_PLATFORM_PROTOCOL* Platform = nullptr;

  LoadedMachine() { Load(); }
  explicit LoadedMachine(const std::string& Board) {
    sim::LoadBuiltinBoard(M, Board);
    Load();
  }

 private:
  void Load() {
    auto Result = M.LoadDriver();
    EXPECT_EQ(Result.Status, EFI_SUCCESS);
    EXPECT_FALSE(Result.Exited);
    Platform = M.Platform();
  }
};

}  // namespace csmtest
