// Plays protocol calls on the loaded driver as the legacy-BIOS driver makes
// them: the caller's buffers, the F-segment areas it reserves and the
// copies it places there, and what each call returned.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tools/csmplat/play/calls.h"
#include "tools/csmplat/play/flow.h"
#include "uefi/legacy_bios_platform.h"

namespace csmplat {

struct PlayedCalls {
  Json Calls = Json::array();    // one record per call, in order
  Json Routing = Json::array();  // one decision per TranslatePirq on a valid device
  std::optional<uint32_t> PirAddress;  // where the returned $PIR was placed
};

// Plays Calls in order, each after Options.OnStep; faults seen while playing
// go to Out.FlowFindings, routing decisions to Out.Decisions.
PlayedCalls PlayCalls(sim::Machine& M, EFI_LEGACY_BIOS_PLATFORM_PROTOCOL* P, const std::vector<PlannedCall>& Calls,
                      const RunOptions& Options, RunOutcome& Out);

}  // namespace csmplat
