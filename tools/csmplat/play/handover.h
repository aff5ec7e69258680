// Which of the tables consumers read (the MP table, $PIR) a run's members
// failed to hand over, and where the run copied the MP table it was handed:
// read from the run's call records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/csmplat/play/report_parts.h"

namespace csmplat {

struct TableNotHandedOver {
  std::string Table;   // "the MP table"
  std::string Call;    // "GetPlatformInfo EfiGetPlatformBinaryMpTable"
  std::string Status;  // "EFI_NOT_FOUND"
  std::string Note;    // why, when the run could tell ("MP table not built: no data hub protocol (...)")
};

// The tables asked for whose every call failed, each with the first failure.
std::vector<TableNotHandedOver> TablesNotHandedOver(const Json& Report);
// "the MP table (GetPlatformInfo EfiGetPlatformBinaryMpTable: EFI_NOT_FOUND, ...)"
std::string NotHandedOverText(const TableNotHandedOver& T);

// Where the run copied the MP table its last successful call returned.
std::optional<uint32_t> MpTableCopiedTo(const Json& Report);

}  // namespace csmplat
