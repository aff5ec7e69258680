// The command line of csmplat: run, check, inspect, boards.
#pragma once

namespace csmplat {

// Exit status: 0 all well, 1 a rule broken (check, inspect) or a run that
// failed, 2 bad usage or bad input files.
int RunCommandLine(int Argc, char** Argv);

}  // namespace csmplat
