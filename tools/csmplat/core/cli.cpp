/*
 * Parses a command line into one Options value and hands it to the handler of the chosen
 * subcommand, which prints either JSON or plain text to standard output. Running and checking both
 * play a board through RunBoard, while inspecting reads a memory image from disk and needs no
 * board. The handlers return the process exit code, and exceptions they let through are turned
 * into a message and a code in RunCommandLine.
 */
#include "tools/csmplat/core/cli.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>

#include "sim/board.h"
#include "tools/csmplat/core/flow.h"
#include "tools/csmplat/core/mp_view.h"
#include "tools/csmplat/core/pir_decoder.h"
#include "tools/csmplat/core/report.h"
#include "tools/csmplat/core/validate.h"

namespace csmplat {

namespace {

// Broken means the command did its work and the result fell short. Usage covers bad arguments,
// files that cannot be read or written and unusable input, so a script can tell the two apart.
constexpr int kExitOk = 0, kExitBroken = 1, kExitUsage = 2;
constexpr size_t kImageSize = 0x100000;

// Shared by the subcommands: several of them bind --board and --json to the same fields, which
// works because a command line selects exactly one subcommand. An empty string means the option
// was not given.
struct Options {
  std::string Board = sim::kReferenceBoard;
  std::string Calls;
  std::string MemoryImage;
  std::string Image;
  bool Json = false;
  bool Trace = false;
};

void Print(const csmplat::Json& J) { std::cout << J.dump(2) << "\n"; }

// Plays the board once and uses the outcome three ways: raw memory for the image file, the report
// for standard output, and the recorded faults for the exit code. The image is written before the
// report is printed, so a failed write leaves standard output empty.
int Run(const Options& O) {
  RunOptions R;
  R.Board = O.Board;
  // Set only when a file was named; left unset, the run plays the standard boot flow.
  if (!O.Calls.empty()) R.CallsFile = O.Calls;
  R.Trace = O.Trace;
  RunOutcome Out = RunBoard(R);
  if (!O.MemoryImage.empty()) {
    std::ofstream File(O.MemoryImage, std::ios::binary | std::ios::trunc);
    File.write(reinterpret_cast<const char*>(Out.Memory.data()), static_cast<std::streamsize>(Out.Memory.size()));
    // One test covers a failed open too, because a stream that did not open stays in the failed
    // state through the write.
    if (!File) {
      std::cerr << "csmplat: " << O.MemoryImage << ": cannot write the memory image\n";
      return kExitUsage;
    }
  }
  // Merged before printing so that the JSON document carries them. The key is absent when there
  // are no findings.
  if (!Out.FlowFindings.empty()) Out.Report["flow_findings"] = FindingsJson(Out.FlowFindings);
  if (O.Json) {
    Print(Out.Report);
  } else {
    std::cout << RenderRunText(Out.Report, Out.Memory);
    if (!Out.FlowFindings.empty()) std::cout << "\nFaults seen while playing the calls\n" << RenderFindingsText(Out.FlowFindings);
  }
  // A run that could not start the driver, in which the machine refused an
  // access, or in which a table could not be handed over, did not give the
  // board what it needs.
  bool Faults = !Out.Violations.empty() || CountViolations(Out.FlowFindings) != 0;
  // Warnings do not count: a loaded driver with two flow warnings still gives 0, while a single
  // violation gives 1.
  return Out.Loaded && !Faults ? kExitOk : kExitBroken;
}

int Check(const Options& O) {
  RunOptions R;
  R.Board = O.Board;
  RunOutcome Out = RunBoard(R);
  std::vector<Finding> Findings = CheckRun(Out);
  size_t Violations = CountViolations(Findings);
  // Whatever is not a violation is a warning, so five findings with two violations leave three
  // warnings.
  size_t Warnings = Findings.size() - Violations;
  if (O.Json) {
    Print({{"board", Out.Report["board"]},
           {"violations", Violations},
           {"warnings", Warnings},
           {"findings", FindingsJson(Findings)}});
  } else {
    std::cout << RenderFindingsText(Findings);
    std::cout << "check of board " << Out.Report["board"].get<std::string>() << ": " << Violations
              << " violation(s), " << Warnings << " warning(s)\n";
  }
  return Violations == 0 ? kExitOk : kExitBroken;
}

int Inspect(const Options& O) {
  std::ifstream File(O.Image, std::ios::binary);
  if (!File) {
    std::cerr << "csmplat: " << O.Image << ": cannot read the image\n";
    return kExitUsage;
  }
  // Stream buffer iterators copy the bytes unchanged, whitespace included. The extra parentheses
  // around the first argument keep the line from being parsed as a function declaration.
  std::vector<uint8_t> Image((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
  // The size must match exactly because an offset into the vector is used as the legacy address:
  // what the board has at 0xF0000 must sit at index 0xF0000.
  if (Image.size() != kImageSize) {
    std::cerr << "csmplat: " << O.Image << ": expected a 1 MiB image of legacy memory (" << kImageSize
              << " bytes), found " << Image.size() << " bytes\n";
    return kExitUsage;
  }
  // A bare dump comes without a board or routing decisions. With both null, the validator skips
  // the comparisons that need them.
  ValidationInput In{Image.data(), Image.size(), nullptr, nullptr};
  std::vector<Finding> Findings = ValidateLegacyMemory(In);
  size_t Violations = CountViolations(Findings);
  std::vector<uint32_t> Pirs = FindPirTables(Image.data(), Image.size());
  if (O.Json) {
    csmplat::Json J;
    J["image"] = O.Image;
    if (Pirs.empty()) {
      J["pir"] = nullptr;
    } else {
      // ValidateLegacyMemory has already reported on this first table. It is decoded again only to
      // learn its size, so the findings of the second pass are dropped.
      std::vector<Finding> Ignored;
      auto T = DecodePirTable(Image.data() + Pirs.front(), Image.size() - Pirs.front(), Pirs.front(), Ignored);
      // The size is a value from the image and is limited to what is left of it: a table at
      // 0xFFF00 that claims 0x200 bytes is printed as 0x100 bytes. A table that does not decode
      // gives an empty byte string.
      size_t Size = T ? std::min<size_t>(T->TableSize, Image.size() - Pirs.front()) : 0;
      J["pir"] = {{"address", Pirs.front()}, {"bytes", HexBytes(Image.data() + Pirs.front(), Size)}};
    }
    J["mp"] = DescribeMpInMemory(Image.data(), Image.size());
    J["violations"] = Violations;
    J["warnings"] = Findings.size() - Violations;
    J["findings"] = FindingsJson(Findings);
    Print(J);
  } else {
    std::cout << "$PIR table\n";
    if (Pirs.empty()) {
      std::cout << "  none\n";
    } else {
      std::cout << "  at " << sim::Hex(Pirs.front(), 5) << "\n"
                << RenderPirText(Image.data() + Pirs.front(), Image.size() - Pirs.front(), Pirs.front());
    }
    std::cout << "\nMP tables\n" << RenderMpText(Image.data(), Image.size()) << "\n";
    std::cout << RenderFindingsText(Findings);
    std::cout << "inspect of " << O.Image << ": " << Violations << " violation(s), " << Findings.size() - Violations
              << " warning(s)\n";
  }
  return Violations == 0 ? kExitOk : kExitBroken;
}

int Boards() {
  for (auto& [Name, Text] : sim::BuiltinBoards()) {
    std::string Description;
    // A board whose text does not parse, or whose description is not a string, is still listed,
    // with an empty description.
    try {
      auto J = nlohmann::json::parse(Text);
      Description = J.value("description", "");
    } catch (const nlohmann::json::exception&) {
    }
    std::cout << Name << (Name == sim::kReferenceBoard ? " (default)" : "") << ": " << Description << "\n";
  }
  return kExitOk;
}

}  // namespace

// The parser writes straight into O through references, so O has to outlive the parse, and fields
// whose options are absent keep their defaults.
int RunCommandLine(int Argc, char** Argv) {
  Options O;
  CLI::App App{"csmplat: runs the legacy-boot platform driver on a simulated board and shows and validates what "
               "the board gets"};
  App.require_subcommand(1);
  App.fallthrough(false);

  auto* RunCommand = App.add_subcommand("run", "Load the driver on a board and play the standard boot flow (or a calls file)");
  RunCommand->add_option("--board", O.Board, "A built-in board's name or a board file (default: reference)");
  // Checked while parsing, unlike --board, which may be a built-in name instead of a path.
  RunCommand->add_option("--calls", O.Calls, "Play exactly the protocol calls of this JSON file instead of the standard flow")
      ->check(CLI::ExistingFile);
  RunCommand->add_flag("--json", O.Json, "Print the report as one JSON document");
  RunCommand->add_option("--memory-image", O.MemoryImage, "Write the 1 MiB of legacy memory after the run to this file");
  RunCommand->add_flag("--trace", O.Trace, "Add every firmware call the driver made, in order");

  auto* CheckCommand = App.add_subcommand("check", "Run the standard flow and validate everything the board got");
  CheckCommand->add_option("--board", O.Board, "A built-in board's name or a board file (default: reference)");
  CheckCommand->add_flag("--json", O.Json, "Print the findings as one JSON document");

  auto* InspectCommand = App.add_subcommand("inspect", "Find, decode and validate the MP and $PIR tables in a 1 MiB legacy memory image");
  InspectCommand->add_option("IMAGE", O.Image, "The image file")->required();
  InspectCommand->add_flag("--json", O.Json, "Print the result as one JSON document");

  auto* BoardsCommand = App.add_subcommand("boards", "List the built-in boards");

  try {
    App.parse(Argc, Argv);
  } catch (const CLI::ParseError& Error) {
    // A request for help also arrives here as a ParseError. App.exit prints the help or the error
    // and returns 0 for help; the library's other codes are folded into the usage code.
    int Code = App.exit(Error);
    return Code == 0 ? kExitOk : kExitUsage;
  }
  try {
    if (RunCommand->parsed()) return Run(O);
    if (CheckCommand->parsed()) return Check(O);
    if (InspectCommand->parsed()) return Inspect(O);
    if (BoardsCommand->parsed()) return Boards();
  } catch (const sim::BoardError& Error) {
    // Caught ahead of the general handler so that a board error is shown in its own words, without
    // the prefix used below.
    std::cerr << "csmplat: " << Error.what() << "\n";
    return kExitUsage;
  } catch (const std::exception& Error) {
    // Input that slipped past the readers' checks still ends in a message.
    std::cerr << "csmplat: cannot use the input: " << Error.what() << "\n";
    return kExitUsage;
  }
  // Not reached while require_subcommand(1) holds, since one of the four subcommands has then been
  // parsed.
  return kExitUsage;
}

}  // namespace csmplat
