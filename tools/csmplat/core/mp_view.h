// The MP floating pointer and configuration table as a consumer finds them
// in legacy memory, for the report and for the validators.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "tools/csmplat/core/mp_decoder.h"

namespace csmplat {

struct MpInMemory {
  std::optional<uint32_t> FloatingPointerAddress;
  std::optional<MpFloatingPointer> FloatingPointer;
  std::optional<MpTable> Table;
  size_t TableBytes = 0;  // bytes of the table as placed (base and extended)
};

// Floating pointers where an operating system looks for them, in its order.
std::vector<uint32_t> FindFloatingPointers(const uint8_t* Legacy, size_t Size);

// Finds the first floating pointer, decodes it and the table it points to;
// what breaks a consumer's rules is appended to Findings.
MpInMemory ReadMpFromMemory(const uint8_t* Legacy, size_t Size, std::vector<Finding>& Findings);

// The report's "mp" member: addresses, bytes as placed, and the decoded
// entries; null when no floating pointer is found.
nlohmann::ordered_json DescribeMpInMemory(const uint8_t* Legacy, size_t Size);

}  // namespace csmplat
