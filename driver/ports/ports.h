// Every board port, and the one the driver runs with. A new port is a header
// beside this one, listed here (and in CSM_PORTS of driver/CMakeLists.txt).
#pragma once

#include "lib/module_data.h"
#include "ports/board_port.h"
#include "ports/q35.h"
#include "ports/reference.h"

inline constexpr const BOARD_PORT* AllBoardPorts[] = {&ports::reference, &ports::q35};

// One placeholder mark bit per row (routing_data.h), one entry per ISA IRQ.
inline constexpr UINTN PORT_MAX_ROWS = 32;
inline constexpr UINTN PORT_MAX_IRQ_PRIORITIES = 16;
constexpr bool EveryPortFits() {
  for (const BOARD_PORT* Port : AllBoardPorts) {
    if (Port->RowCount > PORT_MAX_ROWS || Port->IrqPriorityCount > PORT_MAX_IRQ_PRIORITIES) return false;
  }
  return true;
}
static_assert(EveryPortFits());

// The port that initialises the driver's data: the image's (CSM_BOARD), or
// reference on the host, where a machine may then choose another.
#if defined(CSM_BOARD_PORT)
inline constexpr const BOARD_PORT& BUILD_PORT = CSM_BOARD_PORT;
#else
inline constexpr const BOARD_PORT& BUILD_PORT = ports::reference;
#endif

#if defined(CSM_HOST_BUILD)
// The port of this machine's driver; module data (driver/ports/board_port.cpp).
extern const BOARD_PORT* ActiveBoardPort;
inline const BOARD_PORT& BoardPort() { return *ActiveBoardPort; }
// Gives the freshly loaded driver the data of Port in place of the build's;
// the simulator calls it before the driver's entry point runs.
void UseBoardPort(const BOARD_PORT& Port);

// The host's tables hold as many entries as any port may have (one mark bit
// per row, one entry per ISA IRQ); each machine uses its port's part.
inline constexpr UINTN PORT_ROW_CAPACITY = PORT_MAX_ROWS;
inline constexpr UINTN PORT_PRIORITY_CAPACITY = PORT_MAX_IRQ_PRIORITIES;
// Data that is constant in the image but set from the machine's port here.
#define CSM_PORT_CONST
#define CSM_PORT_DATA CSM_MODULE_DATA
#else
constexpr const BOARD_PORT& BoardPort() { return BUILD_PORT; }
inline constexpr UINTN PORT_ROW_CAPACITY = BUILD_PORT.RowCount;
inline constexpr UINTN PORT_PRIORITY_CAPACITY = BUILD_PORT.IrqPriorityCount;
#define CSM_PORT_CONST const
#define CSM_PORT_DATA
#endif
