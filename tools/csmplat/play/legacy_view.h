// What the legacy boot services left for the legacy BIOS, as the tool
// (playing the legacy-BIOS driver) sees it: the F-segment allocator of the
// board's legacy-BIOS model, the board's BBS table, the video mode, the
// hook modules placed and the vector-table changes.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "sim/machine.h"

namespace csmplat {

// An F-segment area from the board's legacy-BIOS model; nullopt when the
// board has none (the caller then picks a free area itself).
std::optional<uint32_t> ReserveThroughModel(sim::Machine& M, uint32_t Size, uint32_t Alignment);

// The 256-entry BBS table the board's legacy-BIOS driver would pass; every
// entry ignored when the board has none.
std::vector<uint8_t> BoardBbsTable(sim::Machine& M);

// The SIO flags word of the board's legacy-BIOS boot table; nullopt without one.
std::optional<uint32_t> BoardSioFlags(sim::Machine& M);

// The video BIOS's current mode, or null without a video model.
nlohmann::ordered_json VideoState(sim::Machine& M);

// "vector_table_changes" and "hook_modules" of the report.
nlohmann::ordered_json DescribeLegacyServices(sim::Machine& M, const std::vector<uint8_t>& VectorsBefore);

}  // namespace csmplat
