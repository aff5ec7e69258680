// Calls files come from users: whatever the bytes, csmplat either reports
// which field is wrong or plays the calls on the reference board, checks and
// renders the result; any other exception would end the tool, so the target
// lets it through.
#include "fuzz/fuzz_target.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/board.h"
#include "tools/csmplat/judge/validate.h"
#include "tools/csmplat/play/flow.h"
#include "tools/csmplat/report/report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  csmplat::RunOptions Options;
  Options.CallsText = std::string(reinterpret_cast<const char*>(Data), Size);
  try {
    csmplat::RunOutcome Run = csmplat::RunBoard(Options);
    csmplat::RenderFindingsText(csmplat::CheckRun(Run));
    csmplat::RenderRunText(Run.Report, Run.Memory);
  } catch (const sim::BoardError&) {
  }
  return 0;
}
