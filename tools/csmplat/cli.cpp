/*
 * Turns one command line into one command and one exit status. RunCommandLine binds the options of
 * all subcommands to a single Options object, lets the parser fill it and calls the function of
 * the command that was named. That function loads or reads its input, prints its result to
 * standard output and returns 0, 1 or 2; messages about unusable input go to standard error.
 * ReadMemoryDevice and RunOrReport print their own message before they return nothing, so their
 * callers just pass on status 2. The output is flushed and tested before the status counts, and
 * exceptions from the loaders end in RunCommandLine.
 */
#include "tools/csmplat/cli.h"

#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>
#include <iostream>

#include "sim/board.h"
#include "sim/board_port.h"
#include "sim/input_file.h"
#include "sim/machine.h"
#include "tools/csmplat/capture/capture.h"
#include "tools/csmplat/capture/port_header.h"
#include "tools/csmplat/common/format.h"
#include "tools/csmplat/decode/mp_view.h"
#include "tools/csmplat/decode/pir_decoder.h"
#include "tools/csmplat/judge/validate.h"
#include "tools/csmplat/play/flow.h"
#include "tools/csmplat/play/handover.h"
#include "tools/csmplat/play/report_parts.h"
#include "tools/csmplat/report/diff.h"
#include "tools/csmplat/report/graph.h"
#include "tools/csmplat/report/report.h"

namespace csmplat {

namespace {

// 1 is a result: the command did its work and found something broken or different. 2 means that
// the work could not be done, so a script can tell a bad board from a bad file name.
constexpr int kExitOk = 0, kExitBroken = 1, kExitUsage = 2;
constexpr const char* kVersion = CSMPLAT_VERSION;
constexpr size_t kImageSize = 0x100000;
// The two upper segments fill the top of the first MiB exactly: 0xE0000 + 0x20000 = 0x100000.
// kBiosArea is the highest address an image may start at, since the whole F-segment has to be in
// it.
constexpr size_t kUpperSegmentsSize = 0x20000, kUpperSegments = 0xE0000, kBiosArea = 0xF0000;

// Members are shared between commands: run, check and port all fill Board, and --json and --quiet
// set the same two flags wherever they exist. A value set here is what a command sees when its
// option is absent, so a changed default also needs its help text changed.
struct Options {
  std::string Board = sim::kReferenceBoard;
  std::string Calls;
  std::string MemoryImage;
  std::string Graph;
  std::string DiffA, DiffB;
  CaptureSources Capture;
  std::string CaptureOutput;
  std::string PortName, PortOutput;
  std::string Image = "/dev/mem";
  // Empty until Inspect converts BaseText; while it is empty, the start address follows from the
  // size of the dump. Zero is a valid address, so it could not serve as the mark for an absent
  // option.
  std::optional<uint64_t> Base;
  std::string BaseText;
  bool Json = false;
  bool Quiet = false;  // the verdict line alone
  bool Trace = false;
};

// A file name or text that is not UTF-8 (a path on a Linux file system may be
// any bytes) is printed with U+FFFD in place of each bad byte: JSON cannot
// carry it as it is.
// Every JSON document a command prints starts with the version of its
// shape, raised whenever a member changes meaning or goes, so that a script
// can refuse a shape it was not written for.
constexpr unsigned kJsonSchemaVersion = 1;

void Print(const csmplat::Json& J) {
  csmplat::Json Out = {{"schema_version", kJsonSchemaVersion}};
  // J's members join the version here, and one named schema_version would overwrite it.
  Out.update(J);
  std::cout << Out.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
}

// A board given by path must be a file: a directory or an unreadable file
// is named as such before anything is loaded.
bool BoardReadable(const std::string& Board) {
  // Built-in names are tried first, so a file or directory of the same name in the working
  // directory is not looked at.
  for (auto& B : sim::BuiltinBoards()) {
    if (B.first == Board) return true;
  }
  // With an error code the queries below return false instead of throwing, so a path that cannot
  // be examined goes on as if it did not exist.
  std::error_code Error;
  if (std::filesystem::is_directory(Board, Error)) {
    std::cerr << "csmplat: " << Board << ": is a directory, expected a board file or a built-in board's name\n";
    return false;
  }
  if (std::filesystem::exists(Board, Error) && !std::ifstream(Board)) {
    std::cerr << "csmplat: " << Board << ": cannot read the board file (not readable)\n";
    return false;
  }
  // A path that does not exist passes as well; only the loading of the board meets it.
  return true;
}

// The report is completed before any of it is printed: first the findings of the flow, then the
// counts of the table rules, so that the JSON and text forms rest on the same data. The memory
// image and the graph are written earlier still; if either fails, the command ends with status 2
// and prints no verdict.
int Run(const Options& O) {
  if (!BoardReadable(O.Board)) return kExitUsage;
  RunOptions R;
  R.Board = O.Board;
  if (!O.Calls.empty()) R.CallsFile = O.Calls;
  R.Trace = O.Trace;
  RunOutcome Out = RunBoard(R);
  if (!O.MemoryImage.empty()) {
    std::ofstream File(O.MemoryImage, std::ios::binary | std::ios::trunc);
    File.write(reinterpret_cast<const char*>(Out.Memory.data()), static_cast<std::streamsize>(Out.Memory.size()));
    File.close();  // a full disk may show only when the last bytes go out
    // One test covers all steps: a file that did not open stays in the failed state through the
    // write and the close.
    if (!File) {
      std::cerr << "csmplat: " << O.MemoryImage << ": cannot write the memory image\n";
      return kExitUsage;
    }
  }
  if (!O.Graph.empty()) {
    std::string Error = WriteRoutingGraph(Out, O.Graph);
    if (!Error.empty()) {
      std::cerr << "csmplat: " << Error << "\n";
      return kExitUsage;
    }
  }
  // The member exists only when something was found, so a reader of the JSON has to allow for its
  // absence.
  if (!Out.FlowFindings.empty()) Out.Report["flow_findings"] = FindingsJson(Out.FlowFindings);
  // run judges the start, the refused accesses and the hand-overs; the
  // tables' rules are check's, so say what they make of this run's tables.
  bool Faults = !Out.Violations.empty() || CountViolations(Out.FlowFindings) != 0;
  // The board's own findings count even when the driver did not load; the tables are judged only
  // if it did.
  std::vector<Finding> Rules = Out.BoardFindings;
  if (Out.Loaded) {
    std::vector<Finding> Tables = ValidateLegacyMemory(RunValidationInput(Out));
    Rules.insert(Rules.end(), Tables.begin(), Tables.end());
  }
  size_t RuleViolations = CountViolations(Rules);
  // A finding is either a violation or a warning, so the warnings are the rest: 5 findings with 2
  // violations leave 3.
  Out.Report["check"] = {{"violations", RuleViolations}, {"warnings", Rules.size() - RuleViolations}};
  // A member that failed for want of a board section is a result, not a
  // fault, but the verdict must not claim its table was handed over.
  std::string Missing;
  for (const TableNotHandedOver& T : TablesNotHandedOver(Out.Report)) {
    Missing += (Missing.empty() ? "" : "; ") + NotHandedOverText(T);
  }
  // The first case that applies wins: a failed start hides faults, and faults hide the list of
  // missing tables. That list changes only the words: a run that loaded without faults but lacks a
  // table for want of a board section still returns 0.
  std::string RunVerdict = !Out.Loaded       ? "the driver did not start"
                           : Faults          ? "faults seen (refused accesses or tables not handed over)"
                           : Missing.empty() ? "the driver started, no access refused, every table handed over"
                                             : "the driver started, no access refused; not handed over: " + Missing;
  if (O.Json) {
    Print(Out.Report);
  } else if (O.Quiet) {
    std::cout << "run of board " << Out.Report["board"].get<std::string>() << ": " << RunVerdict << "; tables: "
              << RuleViolations << " violation(s), " << Rules.size() - RuleViolations << " warning(s)\n";
  } else {
    std::cout << RenderRunText(Out.Report, Out.Memory);
    if (!Out.FlowFindings.empty()) std::cout << "\nFaults seen while playing the calls\n" << RenderFindingsText(Out.FlowFindings);
    std::cout << "\nVerdict\n  run: " << RunVerdict << "\n  tables: " << RuleViolations << " violation(s), " << Rules.size() - RuleViolations
              << " warning(s) by the rules of check; csmplat check";
    // The hint has to work as typed, so a board other than the default is named in it. After a run
    // with --calls it also mentions the standard flow, because check takes no calls file and may
    // therefore see other tables.
    if (O.Board != sim::kReferenceBoard) std::cout << " --board " << O.Board;
    std::cout << " lists them" << (O.Calls.empty() ? "" : " for the standard flow") << "\n";
  }
  // A run that could not start the driver, in which the machine refused an
  // access, or in which a table could not be handed over, did not give the
  // board what it needs.
  return Out.Loaded && !Faults ? kExitOk : kExitBroken;
}

// Runs the board without a calls file or a trace and lets CheckRun gather the findings. Only
// violations decide the status: a board with warnings alone returns 0.
int Check(const Options& O) {
  if (!BoardReadable(O.Board)) return kExitUsage;
  RunOptions R;
  R.Board = O.Board;
  RunOutcome Out = RunBoard(R);
  std::vector<Finding> Findings = CheckRun(Out);
  size_t Violations = CountViolations(Findings);
  size_t Warnings = Findings.size() - Violations;
  if (O.Json) {
    Print({{"board", Out.Report["board"]},
           {"violations", Violations},
           {"warnings", Warnings},
           {"findings", FindingsJson(Findings)}});
  } else {
    // --quiet drops the list and keeps the count line, which ends the normal text as well.
    if (!O.Quiet) std::cout << RenderFindingsText(Findings);
    std::cout << "check of board " << Out.Report["board"].get<std::string>() << ": " << Violations
              << " violation(s), " << Warnings << " warning(s)\n";
  }
  return Violations == 0 ? kExitOk : kExitBroken;
}

// Names an input file that could not be read, and why.
void ReportUnread(const std::string& Path, const char* What, const sim::InputFile& In) {
  // Problem is worded to follow "it" in a sentence. This one text is compared literally, so new
  // wording in the reader would send directories to the general message.
  if (In.Problem == "is a directory") {
    std::cerr << "csmplat: " << Path << ": is a directory, expected a file (the " << What << ")\n";
  } else {
    std::cerr << "csmplat: " << Path << ": cannot read the " << What << " (it " << In.Problem << ")\n";
  }
}

// /dev/mem and its like: a device or pipe, not a file of known size (a
// missing /dev path too, so that its absence is explained as a device's).
bool IsMemoryDevice(const std::string& Path) {
  namespace fs = std::filesystem;
  std::error_code Error;
  // For a missing path this gives a type that is neither file nor directory and does not throw,
  // which leaves the decision to the last condition below.
  fs::file_status Status = fs::status(Path, Error);
  // An absent /dev/mem counts as a device through its prefix, while an absent dump.bin gives false
  // and is reported as an unreadable file. rfind with position 0 matches only at the start of the
  // path.
  return !fs::is_regular_file(Status) && !fs::is_directory(Status) &&
         (fs::exists(Status) || Path.rfind("/dev/", 0) == 0);
}

// The running machine's memory from Base to 1 MiB and not a byte further:
// /dev/mem goes on far beyond it. Where the kernel refuses, it says why.
std::optional<std::vector<uint8_t>> ReadMemoryDevice(const std::string& Path, uint64_t Base) {
  static const std::string Dump = "take a dump where it can be read, or from QEMU's monitor (docs/csmplat.md, \"Taking a dump\")";
  // This also keeps the buffer size below from wrapping: with Base at most 0xF0000, kImageSize -
  // Base is at least 0x10000.
  if (Base > kBiosArea) {
    std::cerr << "csmplat: --base " << Hex(Base, 5) << ": the read must hold 0xF0000-0xFFFFF, so start at 0xF0000 or below\n";
    return std::nullopt;
  }
  int Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) {
    // Saved at once, because the output that follows may change errno.
    int Error = errno;
    std::cerr << "csmplat: " << Path << ": "
              << (Error == EACCES ? "permission denied: reading the machine's memory needs root (sudo csmplat inspect)"
                  : Error == EPERM ? "the kernel refuses access (a locked-down kernel, as under Secure Boot, gives no /dev/mem); " + Dump
                  : Error == ENOENT || Error == ENODEV || Error == ENXIO
                      ? "no such device: this kernel or container gives no /dev/mem; " + Dump
                      : std::string(std::strerror(Error)))
              << "\n";
    return std::nullopt;
  }
  // A pipe cannot seek: its first byte is taken to lie at Base, as a file's.
  ::lseek(Fd, static_cast<off_t>(Base), SEEK_SET);
  // Base 0 asks for all 0x100000 bytes, 0xE0000 for 0x20000.
  std::vector<uint8_t> Memory(kImageSize - Base);
  size_t Done = 0;
  int Error = 0;
  // read may hand over less than was asked, so it is repeated from where it stopped until the
  // buffer is full.
  while (Done < Memory.size()) {
    ssize_t N = ::read(Fd, Memory.data() + Done, Memory.size() - Done);
    // A signal came before any byte did: the same read is tried again.
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) {
      // A result of 0 is the end of the data and sets no errno, so Error stays 0 and the message
      // says "end of file".
      Error = N < 0 ? errno : 0;
      break;
    }
    Done += static_cast<size_t>(N);
  }
  ::close(Fd);
  // A partial read is refused as a whole, because what is missing is the end, and the F-segment
  // lies there.
  if (Done < Memory.size()) {
    std::cerr << "csmplat: " << Path << ": the kernel gave " << Done << " of the " << Memory.size() << " bytes from "
              << Hex(Base, 5) << " to 1 MiB (" << (Error ? std::strerror(Error) : "end of file")
              << "); " << Dump << "\n";
    return std::nullopt;
  }
  constexpr size_t kBdaStart = 0x400, kBdaEnd = 0x500;
  // Only with Base 0 does an index into Memory equal the address, so only then can 0x400-0x4FF be
  // tested. Zeros there bring a note, not a failure: the bytes are still returned and inspected.
  if (Base == 0 && std::all_of(Memory.begin() + kBdaStart, Memory.begin() + kBdaEnd, [](uint8_t B) { return B == 0; })) {
    std::cerr << "csmplat: note: " << Path << " shows the BIOS data area as zeros (as a kernel that hides RAM below 1 MiB does): "
              << "no EBDA can be located, so only the F-segment is searched\n";
  }
  return Memory;
}

// Brings a device or a file to one form, bytes and a start address, and places them in a full 1
// MiB image, so that an index is an address for the decoders. O is taken by value because the
// converted --base is stored in it.
int Inspect(Options O) {
  if (!O.BaseText.empty()) {
    char* End = nullptr;
    // Base 0 lets the text choose its notation: 0xE0000 and 917504 are the same address, and a
    // leading 0 means octal. A number too large for 64 bits comes back as the greatest one and
    // fails the range tests later.
    unsigned long long Value = std::strtoull(O.BaseText.c_str(), &End, 0);
    // Refused are text without digits, text with something after the number, and a leading minus,
    // which strtoull would accept and turn into a huge value.
    if (End == O.BaseText.c_str() || *End != '\0' || O.BaseText[0] == '-') {
      std::cerr << "csmplat: --base " << O.BaseText << ": expected an address such as 0xE0000\n";
      return kExitUsage;
    }
    O.Base = Value;
  }
  sim::InputFile File;
  if (IsMemoryDevice(O.Image)) {
    // Without --base a device is read from address 0, so it yields the whole MiB and the size rule
    // below arrives at 0 again.
    auto Memory = ReadMemoryDevice(O.Image, O.Base.value_or(0));
    if (!Memory) return kExitUsage;
    File.Bytes.assign(Memory->begin(), Memory->end());
  } else {
    File = sim::ReadInputFile(O.Image, kImageSize);
    // A file that is too large goes on, because the test of size and place below has the message
    // that says what was expected.
    if (!File.Read() && !File.TooLarge) {
      ReportUnread(O.Image, "image", File);
      return kExitUsage;
    }
  }
  const std::string& Dump = File.Bytes;
  // A dump of the E and F segments alone lies at 0xE0000 unless told otherwise.
  uint64_t Base = O.Base ? *O.Base : Dump.size() == kImageSize ? 0 : Dump.size() == kUpperSegmentsSize ? kUpperSegments : kImageSize;
  // Together these demand that the bytes end exactly at 1 MiB and start no higher than 0xF0000. A
  // 64 KiB dump with --base 0xF0000 passes (0xF0000 + 0x10000 = 0x100000). Without --base its
  // start was set to 0x100000, which is above kBiosArea and fails.
  if (File.TooLarge || Base + Dump.size() > kImageSize || Base > kBiosArea || Base + Dump.size() < kImageSize || Dump.empty()) {
    std::cerr << "csmplat: " << O.Image << ": expected a 1 MiB image of legacy memory (" << kImageSize
              << " bytes) or a dump that ends at 1 MiB and holds 0xF0000-0xFFFFF (the E and F segments: "
              << kUpperSegmentsSize << " bytes, --base 0xE0000), found "
              << (File.TooLarge ? "more than " + std::to_string(kImageSize) : std::to_string(Dump.size())) << " bytes"
              << (O.Base ? " at " + Hex(*O.Base, 5) : std::string()) << "\n";
    return kExitUsage;
  }
  // Below Base the image is zero filler, not memory that was read. Base is handed to the validator
  // and the MP functions along with the image to mark where the real bytes start.
  std::vector<uint8_t> Image(kImageSize, 0);
  std::copy(Dump.begin(), Dump.end(), Image.begin() + static_cast<std::ptrdiff_t>(Base));
  ValidationInput In{Image.data(), Image.size(), nullptr, nullptr, static_cast<uint32_t>(Base)};
  std::vector<Finding> Findings = ValidateLegacyMemory(In);
  size_t Violations = CountViolations(Findings);
  std::vector<Finding> Ignored;
  // This reading supplies the table to show. Findings it adds go into Ignored and are neither
  // counted nor printed; the ones that count come from ValidateLegacyMemory.
  PirInMemory Pir = ReadPirFromMemory(Image.data(), Image.size(), Ignored);
  if (O.Json) {
    csmplat::Json J;
    J["image"] = O.Image;
    J["base_address"] = Base;
    // Null unless a table was accepted. Pir.Address alone does not tell, since it may also hold
    // the place of a table that was judged but not accepted.
    J["pir"] = Pir.Accepted ? DescribePlacedPir(Image.data(), *Pir.Address) : Json(nullptr);
    J["pir_skipped"] = Json::array();
    for (const PirRejected& R : Pir.Rejected) J["pir_skipped"].push_back({{"address", R.Address}, {"reason", R.Reason}});
    J["mp"] = DescribeMpInMemory(Image.data(), Image.size(), static_cast<uint32_t>(Base));
    J["violations"] = Violations;
    J["warnings"] = Findings.size() - Violations;
    J["findings"] = FindingsJson(Findings);
    Print(J);
  } else if (!O.Quiet) {
    std::cout << "$PIR table\n";
    for (const PirRejected& R : Pir.Rejected) {
      std::cout << "  skipped at " << Hex(R.Address, 5) << ": " << R.Reason << "\n";
    }
    if (Pir.Accepted) {
      // The length passed on is what remains of the image from the table's address: 0x10000 bytes
      // for a table at 0xF0000.
      std::cout << "  at " << Hex(*Pir.Address, 5) << "\n"
                << RenderPirText(Image.data() + *Pir.Address, Image.size() - *Pir.Address, *Pir.Address);
    } else {
      std::cout << "  none that a consumer accepts\n";
      // The one judged instead is shown too, so that its faults can be read.
      if (Pir.Address) {
        std::cout << "  judged instead: the one at " << Hex(*Pir.Address, 5) << "\n"
                  << RenderPirText(Image.data() + *Pir.Address, Image.size() - *Pir.Address, *Pir.Address);
      }
    }
    std::cout << "\nMP tables\n" << RenderMpText(Image.data(), Image.size(), static_cast<uint32_t>(Base)) << "\n";
    std::cout << RenderFindingsText(Findings);
  }
  // Outside the JSON form this line is printed with --quiet too, where it is the whole output.
  if (!O.Json) {
    std::cout << "inspect of " << O.Image << ": " << Violations << " violation(s), " << Findings.size() - Violations
              << " warning(s)\n";
  }
  return Violations == 0 ? kExitOk : kExitBroken;
}

// A side of diff: a run report written by run --json, or a board to run now.
std::optional<Json> RunOrReport(const std::string& Side) {
  std::error_code Error;
  // Only a regular file is opened to see what it holds. Any other word, such as a built-in board's
  // name, goes straight to the board test further down.
  if (std::filesystem::is_regular_file(Side, Error)) {
    sim::InputFile In = sim::ReadInputFile(Side, sim::kMaxJsonInput);
    if (!In.Read()) {
      ReportUnread(Side, "report or board file", In);
      return std::nullopt;
    }
    Json J = sim::ParseOrderedJsonFile(In.Bytes, Side);
    // The member image_entry_point tells a report from a board. A report without schema_version is
    // taken; one whose version is above kJsonSchemaVersion, or is not an unsigned number, is
    // refused.
    if (J.is_object() && J.contains("image_entry_point")) {
      // A report of a later shape may mean other things by the same names.
      if (J.contains("schema_version") &&
          (!J["schema_version"].is_number_unsigned() || J["schema_version"].get<unsigned>() > kJsonSchemaVersion)) {
        std::cerr << "csmplat: " << Side << ": schema_version " << J["schema_version"].dump()
                  << ": expected a report of schema version " << kJsonSchemaVersion << " or earlier\n";
        return std::nullopt;
      }
      // An empty text means that the shape is whole, so DiffReports gets only reports that passed
      // this test or come from a run just made.
      std::string Problem = ReportShapeProblem(J);
      if (Problem.empty()) return J;
      std::cerr << "csmplat: " << Side << ": not a whole report written by run --json: " << Problem << "\n";
      return std::nullopt;
    }
    // A board file is only recognised here and its parsed form dropped; RunBoard below gets the
    // path.
    if (!J.is_object() || !J.contains("name")) {
      std::cerr << "csmplat: " << Side << ": expected a board file or a report written by run --json\n";
      return std::nullopt;
    }
  }
  if (!BoardReadable(Side)) return std::nullopt;
  RunOptions R;
  R.Board = Side;
  // Whether the driver loaded is not asked: a board on which it did not start is compared by its
  // report all the same.
  return RunBoard(R).Report;
}

// The sides are fetched one after the other, and a failure of A ends the command before B is run.
int Diff(const Options& O) {
  auto A = RunOrReport(O.DiffA);
  if (!A) return kExitUsage;
  auto B = RunOrReport(O.DiffB);
  if (!B) return kExitUsage;
  std::vector<Difference> Differences = DiffReports(*A, *B);
  if (O.Json) {
    Print({{"a", O.DiffA}, {"b", O.DiffB}, {"differences", DiffJson(Differences)}});
  } else if (O.Quiet) {
    std::cout << "diff of " << O.DiffA << " and " << O.DiffB << ": " << Differences.size() << " difference(s)\n";
  } else {
    std::cout << "diff of " << O.DiffA << " and " << O.DiffB << "\n\n" << RenderDiffText(Differences);
  }
  // A difference gives status 1, like a broken rule, so a script can use diff as a test of
  // equality.
  return Differences.empty() ? kExitOk : kExitBroken;
}

// The port a board names or carries, as the driver build's header.
int Port(const Options& O) {
  if (!BoardReadable(O.Board)) return kExitUsage;
  sim::Machine M;
  // Loading serves only to get at the port here, so violations reported on the way are dropped.
  M.OnViolation([](const std::string&) {});
  bool Builtin = false;
  // Built-in boards and board files have separate loaders, so the name is looked up again; a
  // built-in name wins over a file, as in BoardReadable.
  for (auto& B : sim::BuiltinBoards()) Builtin = Builtin || B.first == O.Board;
  if (Builtin) {
    sim::LoadBuiltinBoard(M, O.Board);
  } else {
    sim::LoadBoardFile(M, O.Board);
  }
  const BOARD_PORT& BoardPort = sim::PortOf(M);
  std::string Name = O.PortName.empty() ? BoardPort.Name : O.PortName;
  // The port's own name has to pass this test just as one given with --name does, before it goes
  // into the header.
  if (!IsPortName(Name)) {
    std::cerr << "csmplat: \"" << Name << "\" cannot name a port (lower-case letters, digits and _, a letter first): "
              << "give one with --name\n";
    return kExitUsage;
  }
  std::string Text = PortHeader(BoardPort, Name, O.Board);
  if (O.PortOutput.empty()) {
    std::cout << Text;
    return kExitOk;
  }
  // Opened only after the name has passed and the text is complete, because opening empties a file
  // that was there.
  std::ofstream File(O.PortOutput, std::ios::trunc);
  File << Text;
  File.close();
  if (!File) {
    std::cerr << "csmplat: " << O.PortOutput << ": cannot write the port header\n";
    return kExitUsage;
  }
  return kExitOk;
}

int Capture(const Options& O) {
  Captured C = CaptureBoard(O.Capture);
  // Notes and warnings go to standard error, so that standard output can be redirected into a
  // board file. They do not change the status.
  for (const std::string& Note : C.Notes) std::cerr << "csmplat: note: " << Note << "\n";
  for (const std::string& Warning : C.Warnings) std::cerr << "csmplat: warning: " << Warning << "\n";
  // Dumped directly and not through Print, which would add a schema version: this is a board file,
  // not a report.
  std::string Text = C.Board.dump(2) + "\n";
  if (O.CaptureOutput.empty()) {
    std::cout << Text;
    return kExitOk;
  }
  std::ofstream File(O.CaptureOutput, std::ios::trunc);
  File << Text;
  File.close();  // a full disk may show only when the last bytes go out
  if (!File) {
    std::cerr << "csmplat: " << O.CaptureOutput << ": cannot write the board file\n";
    return kExitUsage;
  }
  return kExitOk;
}

int Boards() {
  for (auto& [Name, Text] : sim::BuiltinBoards()) {
    std::string Description;
    // Text that does not parse, or a description that is not a string, leaves the description
    // empty, and the board is still listed.
    try {
      auto J = nlohmann::json::parse(Text);
      Description = J.value("description", "");
    } catch (const nlohmann::json::exception&) {
    }
    std::cout << Name << (Name == sim::kReferenceBoard ? " (default)" : "") << ": " << Description << "\n";
  }
  return kExitOk;
}

// Output that never arrived (a full disk, a closed pipe) is a failure,
// whatever the command found.
int OutputWritten(int Status) {
  // Text may still sit in the stream's buffer, where a failed write cannot show; the state is
  // worth testing only after this.
  std::cout.flush();
  if (std::cout) return Status;
  std::cerr << "csmplat: cannot write the output (standard output)\n";
  return kExitUsage;
}

}  // namespace

// Works in two stages: the first word is compared with the known commands, then the library parses
// the whole line. Usage errors return 2, whatever code the library gives them.
int RunCommandLine(int Argc, char** Argv) {
  Options O;
  // Named here, so that help shows "csmplat", not the path it was started by.
  CLI::App App{"csmplat: runs the legacy-boot platform driver on a simulated board and shows and validates what "
               "the board gets", "csmplat"};
  // Set before the commands are added: each inherits it for its own help.
  App.footer("Exit status:\n"
             "  0  all well: no fault, every rule of check/inspect holds; diff: the runs mean the same\n"
             "  1  run: the driver did not start, an access was refused or a table not handed over;\n"
             "     check/inspect: at least one violation (warnings never count); diff: the runs differ\n"
             "  2  bad usage, or an input file that cannot be used");
  // Exactly one command has to be given; Dispatch relies on it.
  App.require_subcommand(1);
  // An option that a command does not know is an error there and is not passed up to the main
  // application, so "run --version" is refused.
  App.fallthrough(false);
  App.set_version_flag("--version", std::string("csmplat ") + kVersion);

  // The options keep references to their targets, so O has to outlive the parse.
  auto* RunCommand = App.add_subcommand("run", "Load the driver on a board and play the standard boot flow (or a calls file)");
  RunCommand->add_option("--board", O.Board, "A built-in board's name or a board file (default: reference)");
  RunCommand->add_option("--calls", O.Calls, "Play exactly the protocol calls of this JSON file instead of the standard flow")
      ->check(CLI::ExistingFile);
  RunCommand->add_flag("--json", O.Json, "Print the report as one JSON document");
  // excludes looks --json up by name and throws if it is not there, so --json has to be added
  // first. The other commands with both flags keep the same order.
  RunCommand->add_flag("--quiet", O.Quiet, "Print only the verdict line")->excludes("--json");
  RunCommand->add_option("--memory-image", O.MemoryImage, "Write the 1 MiB of legacy memory after the run to this file");
  RunCommand->add_flag("--trace", O.Trace, "Add every firmware call the driver made, in order");
  RunCommand->add_option("--graph", O.Graph,
                         "Draw the routing to FILE.dot (Graphviz text) or FILE.svg (needs Graphviz's dot)");

  auto* CheckCommand = App.add_subcommand("check", "Run the standard flow and validate everything the board got");
  CheckCommand->add_option("--board", O.Board, "A built-in board's name or a board file (default: reference)");
  CheckCommand->add_flag("--json", O.Json, "Print the findings as one JSON document");
  CheckCommand->add_flag("--quiet", O.Quiet, "Print only the verdict line")->excludes("--json");

  auto* InspectCommand = App.add_subcommand("inspect", "Find, decode and validate the MP and $PIR tables in a 1 MiB legacy memory image");
  InspectCommand->add_option("IMAGE", O.Image, "The image file (default: the running machine's memory, /dev/mem)");
  // Kept as text here; Inspect converts and checks it, so a bad address is reported there and not
  // by the parser.
  InspectCommand->add_option("--base", O.BaseText,
                             "Where the image's first byte lies (default: 0 for 1 MiB, 0xE0000 for 128 KiB)");
  InspectCommand->add_flag("--json", O.Json, "Print the result as one JSON document");
  InspectCommand->add_flag("--quiet", O.Quiet, "Print only the verdict line")->excludes("--json");

  auto* BoardsCommand = App.add_subcommand("boards", "List the built-in boards");

  auto* CaptureCommand = App.add_subcommand(
      "capture", "Write a board file from the Linux machine this runs on (sysfs, /proc/cpuinfo, /dev/mem)");
  CaptureCommand->add_option("--sysfs", O.Capture.Sysfs, "The sysfs tree to read (default: /sys)");
  CaptureCommand->add_option("--cpuinfo", O.Capture.CpuInfo, "The cpuinfo file to read (default: /proc/cpuinfo)");
  CaptureCommand->add_option("--dev-mem", O.Capture.DevMem,
                             "Legacy memory from address 0: /dev/mem or a 1 MiB dump (default: /dev/mem, skipped when unreadable)");
  CaptureCommand->add_option("--kernel-log", O.Capture.KernelLog,
                             "The kernel log to find the I/O APIC's version in: /dev/kmsg or dmesg output (default: /dev/kmsg)");
  CaptureCommand->add_option("--port", O.Capture.Port,
                             "The built-in port the board names, in place of the wiring a $PIR in legacy memory tells "
                             "(default: that wiring, else reference)");
  CaptureCommand->add_option("--output", O.CaptureOutput, "Write the board file here instead of to standard output");

  auto* PortCommand = App.add_subcommand(
      "port", "Write the port a board names or carries as a header for driver/ports/ (docs/ports.md)");
  PortCommand->add_option("--board", O.Board, "A built-in board's name or a board file (default: reference)");
  PortCommand->add_option("--name", O.PortName, "The port's name in the header (default: the port's own)");
  PortCommand->add_option("--output", O.PortOutput, "Write the header here instead of to standard output");

  auto* DiffCommand = App.add_subcommand(
      "diff", "Compare two runs (boards or run --json reports) by routing, $PIR rows, MP entries, handles and BBS priorities");
  // Both sides are required, so diff with one side fails in the parse and no board is run.
  DiffCommand->add_option("A", O.DiffA, "A built-in board's name, a board file or a run --json report")->required();
  DiffCommand->add_option("B", O.DiffB, "The same for the other side")->required();
  DiffCommand->add_flag("--json", O.Json, "Print the differences as one JSON document");
  DiffCommand->add_flag("--quiet", O.Quiet, "Print only the verdict line")->excludes("--json");

  // A missing or unknown first word is answered with the commands there are.
  if (Argc == 1 || Argv[1][0] != '-') {
    std::vector<std::string> Known;
    // An empty filter gives all commands that were added; the call without an argument would give
    // those already parsed, and there are none yet.
    for (const CLI::App* Sub : App.get_subcommands({})) Known.push_back(Sub->get_name());
    // A first word with a leading dash does not get here and goes to the parser, which knows
    // --help and --version.
    if (Argc == 1 || std::find(Known.begin(), Known.end(), Argv[1]) == Known.end()) {
      std::string List;
      for (const std::string& K : Known) List += (List.empty() ? "" : ", ") + K;
      std::cerr << "csmplat: " << (Argc == 1 ? std::string("a command is required") : "unknown command \"" + std::string(Argv[1]) + "\"")
                << " (commands: " << List << ")\n";
      return kExitUsage;
    }
  }
  try {
    App.parse(Argc, Argv);
  } catch (const CLI::ParseError& Error) {
    // The library reports a request for help or the version as an exception too, with exit code 0,
    // and its exit function prints the text.
    if (Error.get_exit_code() == 0) return OutputWritten(App.exit(Error) == 0 ? kExitOk : kExitUsage);  // --help, --version
    // The library's own words, under the prefix every other error carries.
    std::string Message = Error.what();
    // Only an ordinary capitalised word is lowered: "The" becomes "the", while "A subcommand"
    // keeps its capital because a space follows it. The casts keep bytes above 0x7F within the
    // range these functions accept.
    if (Message.size() > 1 && std::isupper(static_cast<unsigned char>(Message[0])) &&
        std::islower(static_cast<unsigned char>(Message[1]))) {
      Message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(Message[0])));
    }
    std::cerr << "csmplat: " << Message << " (csmplat --help lists the commands and options)\n";
    return kExitUsage;
  }
  auto Dispatch = [&] {
    // One command at most is parsed, so the order of these lines does not matter. A new command
    // needs a line here, or it ends in the last return with status 2.
    if (RunCommand->parsed()) return Run(O);
    if (CheckCommand->parsed()) return Check(O);
    if (InspectCommand->parsed()) return Inspect(O);
    if (BoardsCommand->parsed()) return Boards();
    if (DiffCommand->parsed()) return Diff(O);
    if (CaptureCommand->parsed()) return Capture(O);
    if (PortCommand->parsed()) return Port(O);
    return kExitUsage;
  };
  // Bad input may be reported by throwing, and the handlers are tried in order: a BoardError is
  // printed in its own words, other standard exceptions after a general phrase. Uncaught, either
  // would end the program without a proper status.
  try {
    return OutputWritten(Dispatch());
  } catch (const sim::BoardError& Error) {
    std::cerr << "csmplat: " << Error.what() << "\n";
    return kExitUsage;
  } catch (const std::exception& Error) {
    // Input that slipped past the readers' checks still ends in a message.
    std::cerr << "csmplat: cannot use the input: " << Error.what() << "\n";
    return kExitUsage;
  }
}

}  // namespace csmplat
