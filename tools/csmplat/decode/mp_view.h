// The MP floating pointer and configuration table as a consumer finds them
// in legacy memory, for the report and for the validators.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/csmplat/decode/mp_decoder.h"

namespace csmplat {

struct MpRejected {
  uint32_t Address;
  std::string Reason;
};

struct MpInMemory {
  std::vector<MpRejected> Rejected;  // candidates consumers skip, in search order
  // The candidate a consumer takes: the first one not rejected, or the first
  // of all when every one is (then its table is not read).
  std::optional<uint32_t> FloatingPointerAddress;
  bool Accepted = false;
  std::optional<MpFloatingPointer> FloatingPointer;
  std::optional<MpTable> Table;
  size_t TableBytes = 0;  // bytes of the table as placed (base and extended)
};

// Floating pointers where an operating system looks for them, in its order.
std::vector<uint32_t> FindFloatingPointers(const uint8_t* Legacy, size_t Size);

// Finds the floating pointer a consumer takes, decodes it and the table it
// points to; what breaks a consumer's rules is appended to Findings. Bytes
// below DumpStart were not dumped: a table there is named, not judged.
MpInMemory ReadMpFromMemory(const uint8_t* Legacy, size_t Size, std::vector<Finding>& Findings,
                            uint32_t DumpStart = 0);

// The report's "mp" member: addresses, bytes as placed, and the decoded
// entries; null when no floating pointer is found.
nlohmann::ordered_json DescribeMpInMemory(const uint8_t* Legacy, size_t Size, uint32_t DumpStart = 0);
// The report's "mp_built" member: the table a run copied to Address when no
// floating pointer consumers take names it (table_address, table, decoded);
// null when one does.
nlohmann::ordered_json DescribeBuiltMpTable(const uint8_t* Legacy, size_t Size, uint32_t Address);
// The "decoded" member: header fields and every entry by kind.
nlohmann::ordered_json DescribeMpTable(const MpTable& T);

// An interrupt entry's source: "dev 0x1f INTA" on a PCI bus, "IRQ 9" elsewhere.
std::string MpSourceText(const MpTable& T, const MpInterrupt& I);

}  // namespace csmplat
