// csmplat diff: two runs compared by what they mean (routing decisions,
// $PIR rows, MP entries, handles, BBS priorities), not line by line, so that
// a board change shows as its effect.
#pragma once

#include <string>
#include <vector>

#include "tools/csmplat/play/flow.h"

namespace csmplat {

struct Difference {
  std::string Section;  // "routing decisions", "$PIR rows", ...
  std::string Key;      // "00:1f.2 INTB", "bus 06 device 05", ...
  std::string Before;   // empty: only in the second run
  std::string After;    // empty: only in the first run
};

// The differences between two run reports (run --json documents), in
// section order.
std::vector<Difference> DiffReports(const Json& A, const Json& B);

// Where a report read from a file lacks what diff reads of it, as
// "calls[3].outputs.bbs: expected an array"; empty when it has it all.
std::string ReportShapeProblem(const Json& Report);

std::string RenderDiffText(const std::vector<Difference>& Differences);
Json DiffJson(const std::vector<Difference>& Differences);

}  // namespace csmplat
