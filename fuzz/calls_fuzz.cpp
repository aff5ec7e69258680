// Calls files come from users: whatever the bytes, reading one either gives
// the planned calls or reports which field is wrong; any other exception
// would end the tool, so the target lets it through.
#include "fuzz/fuzz_target.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/board.h"
#include "tools/csmplat/core/calls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  try {
    csmplat::ParseCalls(std::string(reinterpret_cast<const char*>(Data), Size), "fuzz.json");
  } catch (const sim::BoardError&) {
  }
  return 0;
}
