// Runs the driver on a simulated board the way the firmware's legacy-BIOS
// driver calls it, and records what the board got: every call with its
// status and outputs, the tables as placed in legacy memory, the memory
// image, and what the validators of check need to know about the board.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/csmplat/decode/mp_decoder.h"
#include "tools/csmplat/play/board_view.h"
#include "tools/csmplat/play/calls.h"
#include "tools/csmplat/play/report_parts.h"

namespace sim {
class Machine;
}

namespace csmplat {

// One TranslatePirq answer: device pin -> PIRQ line -> IRQ.
struct RoutingDecision {
  uint8_t Bus = 0, Device = 0, Function = 0, Pin = 0;  // Device: plain device number; Pin 0-3 (INTA-INTD)
  bool Answered = false;  // the member succeeded and stored its outputs
  uint8_t Pirq = 0, Irq = 0;
  std::optional<bool> RoutedNow;  // unknown without an interrupt router model
};

struct RunOptions {
  std::string Board = "reference";  // a built-in board's name or a board file
  std::optional<std::string> CallsFile;
  // The text of a board or calls file itself, in place of Board or
  // CallsFile (the fuzz targets); messages name them "board.json", "calls.json".
  std::optional<std::string> BoardText, CallsText;
  bool Trace = false;
  // Called before each step of the run ("ImageEntryPoint", "install" and the
  // policy protocol's name, each call as CallName names it) and once after
  // the last with an empty name: where a test sets failures or looks at the
  // machine.
  std::function<void(sim::Machine&, const std::string& Step)> OnStep;
};

struct RunOutcome {
  bool Loaded = false;  // ImageEntryPoint succeeded and the protocol is there
  Json Report;
  std::vector<uint8_t> Memory;          // the 1 MiB of legacy memory after the run
  std::vector<std::string> Violations;  // accesses the machine refused
  std::vector<Finding> FlowFindings;    // faults seen while playing the calls
  std::vector<Finding> BoardFindings;   // what the board says that no real board can be
  BoardView Board;
  BoardWiring Wiring;  // the board's routing rows, and its router after the run
  std::vector<RoutingDecision> Decisions;
};

// Loads the board and the driver and plays the standard flow or the calls
// file. Throws sim::BoardError for a bad board or calls file.
RunOutcome RunBoard(const RunOptions& Options);

}  // namespace csmplat
