// The calls the firmware's legacy-BIOS driver makes on a board, in its order.
#pragma once

#include <vector>

#include "tools/csmplat/play/calls.h"

namespace sim {
class Machine;
}

namespace csmplat {

// TranslatePirq is asked for every present function of the board with an
// interrupt pin; the MP table comes after the routing calls so that its
// interrupt entries reflect them.
std::vector<PlannedCall> StandardFlow(const sim::Machine& M);

}  // namespace csmplat
