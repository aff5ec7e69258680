// The readable form of csmplat's reports; --json prints the same documents
// as JSON.
#pragma once

#include <string>
#include <vector>

#include "tools/csmplat/decode/mp_decoder.h"
#include "tools/csmplat/decode/mp_view.h"
#include "tools/csmplat/play/flow.h"

namespace csmplat {

// Memory is the legacy memory after the run (the MP tables are decoded from it).
std::string RenderRunText(const Json& Report, const std::vector<uint8_t>& Memory);
std::string RenderFindingsText(const std::vector<Finding>& Findings);
// Decoded $PIR and MP tables of a report or an image, as text.
std::string RenderPirText(const uint8_t* Bytes, size_t Size, uint32_t Address);
std::string RenderMpText(const uint8_t* Legacy, size_t Size, uint32_t DumpStart = 0);
// One configuration table: its header and every entry, a line each.
std::string RenderMpTableText(const MpTable& T);

}  // namespace csmplat
