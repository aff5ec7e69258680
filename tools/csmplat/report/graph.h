// The routing of a run as a Graphviz graph: device pin -> PIRQ line -> IRQ
// -> I/O APIC input, with the PCI buses and the bridges that lead to them,
// so that a wrong swizzle shows at a glance.
#pragma once

#include <string>

#include "tools/csmplat/play/flow.h"

namespace csmplat {

// The graph in the dot language.
std::string RoutingGraph(const RunOutcome& Run);

// Writes the graph to Path: dot text for "*.dot", an SVG drawn by
// Graphviz's dot for "*.svg". Returns an error message, empty on success.
std::string WriteRoutingGraph(const RunOutcome& Run, const std::string& Path);

}  // namespace csmplat
