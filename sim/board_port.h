// The board port of a simulated machine: the data the driver is loaded with
// (a built-in port of driver/ports/, or one a board file carries) and the
// wiring it describes, which the simulator answers from on its own: which
// PIRQ line a function's pin raises on this machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ports/ports.h"
#include "sim/machine.h"

namespace sim {

class BoardField;

// A port read from a board file: its tables live here, the driver reads them
// through Port.
struct CarriedPort {
  std::string Name, OemId, ProductId;
  std::vector<EFI_LEGACY_IRQ_ROUTING_ENTRY> Rows;
  std::vector<BRIDGE_BUS_ENTRY> Bridges;
  std::vector<UINT8> IrqPriorities;
  BOARD_PORT Port{};
};

// The built-in port of that name, or null.
const BOARD_PORT* FindBuiltinPort(const std::string& Name);
std::string BuiltinPortNames();

// The port the machine's driver runs with: the one its board chose, else the
// build's (reference).
const BOARD_PORT& PortOf(Machine& M);
// Gives the driver of a machine that has not loaded it yet Port's data. The
// port must outlive the machine (built-in, or attached to it).
void UsePort(Machine& M, const BOARD_PORT& Port);

// Board section "port": the name of a built-in port, or a port of the
// board's own (docs/ports.md); the driver is loaded with its data.
void LoadPortSection(Machine& M, const BoardField& Section);

// Where a function's pin is wired, as the port says for this machine: the
// port's row for its bus and device (a placeholder standing for the
// secondary bus of the bridge that carries it), else the pin rotated by the
// device number up to the bridge above, and so on to a device with a row.
struct WiredLine {
  uint8_t Pirq = 0;  // 0-7 for PIRQA-H
  uint8_t Link = 0;  // the row's link value
  // The device whose row answered (bus, device) and the pin there (0-3).
  uint8_t RowBus = 0, RowDevice = 0, RowPin = 0;
  bool OwnRow = false;  // the function's own device has the row
};
// Pin is 0-3 for INTA-INTD. Nothing for a pin the port does not wire: no
// row on the way up, or a row whose link for the pin is 0.
std::optional<WiredLine> WiredLineOf(Machine& M, const BOARD_PORT& Port, uint8_t Bus, uint8_t Device, uint8_t Pin);

// The PIRQ index (0-7) of a link value, as the router numbers its lines;
// nothing for a value that names no line.
std::optional<uint8_t> PirqOfLink(uint8_t Link);

}  // namespace sim
