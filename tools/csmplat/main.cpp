// csmplat: runs the driver on a simulated board and shows what it hands out.
#include "tools/csmplat/cli.h"

int main(int Argc, char** Argv) { return csmplat::RunCommandLine(Argc, Argv); }
