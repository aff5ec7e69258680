// The rules of check and inspect: what real consumers apply to the MP
// floating pointer, the MP configuration table and the $PIR table in legacy
// memory, and (when the board and the routing decisions are known) their
// consistency with each other and with the board.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tools/csmplat/decode/mp_decoder.h"
#include "tools/csmplat/play/flow.h"

namespace csmplat {

struct ValidationInput {
  const uint8_t* Legacy = nullptr;
  size_t Size = 0;
  const BoardView* Board = nullptr;                     // null for a memory image of unknown origin
  const std::vector<RoutingDecision>* Decisions = nullptr;
  uint32_t DumpStart = 0;  // a dump of the upper segments only: nothing below this was read
  // A run's: the board's wiring the consumers' answers are held against,
  // and where the run copied the MP table it was handed, which is judged
  // even when no floating pointer names it.
  const BoardWiring* Wiring = nullptr;
  std::optional<uint32_t> BuiltMpTable = std::nullopt;
};

// What ValidateLegacyMemory judges of a run.
ValidationInput RunValidationInput(const RunOutcome& Run);

std::vector<Finding> ValidateLegacyMemory(const ValidationInput& Input);

// Everything check reports for a run: the machine's violations, the faults
// seen while playing the calls, and the rules above.
std::vector<Finding> CheckRun(const RunOutcome& Run);

size_t CountViolations(const std::vector<Finding>& Findings);
Json FindingsJson(const std::vector<Finding>& Findings);

}  // namespace csmplat
