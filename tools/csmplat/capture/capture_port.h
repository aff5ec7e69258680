// csmplat capture's board port: the captured machine's wiring written as a
// port where the machine tells it, and a note for every captured device
// whose pin the port has no row for.
#pragma once

#include "tools/csmplat/capture/capture.h"

namespace csmplat {

// Adds the "port" section to Out.Board. With a legacy BIOS's $PIR in the
// legacy memory of Sources.DevMem, the port comes from it: the rows (a row
// behind a bus-0 bridge gets a placeholder for that bridge's secondary bus),
// the router and its compatible ids; from the rest of the capture the I/O
// APIC id, from the MP table in memory the I/O APIC's address and the OEM
// and product ids, from the router's route registers the IRQ preferences.
// Without one the board names Sources.Port (reference when none is given).
// Runs after every other section is captured.
void CapturePort(const CaptureSources& Sources, Captured& Out);

}  // namespace csmplat
