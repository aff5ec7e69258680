// Board files come from users: whatever the bytes, loading one either builds
// a machine or reports a BoardError; it never crashes.
#include "fuzz/fuzz_target.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/board.h"
#include "sim/machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  sim::Machine M;
  M.OnViolation([](const std::string&) {});
  try {
    sim::LoadBoard(M, std::string(reinterpret_cast<const char*>(Data), Size), sim::BoardContext{"fuzz.json", ""});
  } catch (const sim::BoardError&) {
  }
  return 0;
}
