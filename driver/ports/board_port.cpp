// The host's choice of port: every machine may run the driver with another
// board's data. The image has no such choice; its port is fixed at build.
#include "ports/ports.h"

#if defined(CSM_HOST_BUILD)
#include "lib/module_data.h"
#include "mptable/mp_writers.h"
#include "routing/routing_data.h"

// Set by UseBoardPort; back to the build's port with the rest of the module
// data whenever a machine is made.
CSM_MODULE_DATA constinit const BOARD_PORT* ActiveBoardPort = &BUILD_PORT;

void UseBoardPort(const BOARD_PORT& Port) {
  ActiveBoardPort = &Port;
  PirqTable = PirqTableOf(Port);
  PlaceholderRows = PlaceholderRowsOf(Port);
  IrqPriorityTable = IrqPrioritiesOf(Port);
  IoApicEntryTemplate.IoApicId = Port.IoApicId;
  IoApicEntryTemplate.IoApicAddress = Port.IoApicAddress;
}
#endif
