// What the tool says of legacy memory and of a run: the decoders and the
// judges find it, the run records it, the reports print it.
#pragma once

#include <string>

namespace csmplat {

enum class Severity { Violation, Warning };

// One broken rule: where, and what a consumer expected there.
struct Finding {
  Severity Level;
  std::string Where;    // e.g. "MP table entry 17 (I/O interrupt)"
  std::string Message;  // e.g. "source bus 9 is not declared by a bus entry"
  // Stable id of the rule, "area.subject.rule" (e.g. "mp.fp.default-config"),
  // so that a team can gate a build on it; empty where none is given yet.
  std::string Rule = {};
};

}  // namespace csmplat
