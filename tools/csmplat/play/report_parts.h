// The pieces of the run report that describe what the machine recorded:
// statuses, memory types, firmware-call traces and the placed $PIR. None
// holds a host address, so that two runs print the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "tools/csmplat/common/format.h"
#include "uefi/system_table.h"

namespace sim {
class Machine;
}

namespace csmplat {

using Json = nlohmann::ordered_json;

// The status as a hex string and by name.
std::string StatusHex(uint64_t Status);
std::string StatusName(uint64_t Status);

std::string MemoryTypeName(EFI_MEMORY_TYPE Type);

// The firmware calls the machine recorded from entry Start on.
Json TraceSince(const sim::Machine& M, size_t Start);

// "pir" of the report: the bytes of the $PIR placed at Address and, when
// they decode, its header and slots.
Json DescribePlacedPir(const uint8_t* Legacy, uint32_t Address);

// Text with every GUID the driver uses replaced by its name.
std::string NameGuids(std::string Text);

}  // namespace csmplat
