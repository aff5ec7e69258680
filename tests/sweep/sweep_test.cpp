// Failing firmware, every call once: for each step of the standard flow on a
// board, the firmware calls of a clean run are recorded; then, for each call
// of that step, a fresh machine plays the flow with exactly that call
// failing, once tidily and once after the call filled its outputs with
// garbage, as untidy firmware may. Each run goes in a child process, so that
// a crash, a sanitizer report or endless work is caught and named like any
// other fault.
//
// A run passes when it ends within its time, the machine refused no access,
// the tool saw no fault while playing the calls, no step left more pool
// blocks alive than the same step of the clean run, and every table the
// validators find wrong beyond the clean run's findings comes from a member
// that reported the failure. CSM_SWEEP_ONLY="board:step:service:call" (with
// ":scribbled" for the untidy failure) plays one run in the test process,
// for a debugger.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/machine.h"
#include "tools/csmplat/judge/validate.h"
#include "tools/csmplat/play/flow.h"

namespace {

// How long one run may take before it counts as endless work; a run takes
// milliseconds, sanitizers and a loaded machine included.
constexpr unsigned kRunSeconds = 60;

// The status a failing service answers with.
EFI_STATUS FailureFor(const std::string& Service) {
  static const std::map<std::string, EFI_STATUS> Specific = {
      {"AllocatePool", EFI_OUT_OF_RESOURCES},
      {"InstallProtocolInterface", EFI_OUT_OF_RESOURCES},
      {"InstallMultipleProtocolInterfaces", EFI_OUT_OF_RESOURCES},
      {"LegacyBios.InstallPciRom", EFI_OUT_OF_RESOURCES},
      {"DataHub.RegisterFilterDriver", EFI_OUT_OF_RESOURCES},
      {"LocateProtocol", EFI_NOT_FOUND},
      {"HandleProtocol", EFI_NOT_FOUND},
      {"LocateHandleBuffer", EFI_NOT_FOUND},
      {"GetVariable", EFI_NOT_FOUND},
      {"ConnectController", EFI_NOT_FOUND},
      {"FirmwareVolume.ReadSection", EFI_NOT_FOUND},
      {"FirmwareVolume.ReadFile", EFI_NOT_FOUND},
      {"DataHub.GetNextRecord", EFI_NOT_FOUND},
      {"MpServices.GetProcessorContext", EFI_NOT_FOUND},
      {"LegacyBios.CheckPciRom", EFI_UNSUPPORTED},
      {"PciIo.Attributes", EFI_UNSUPPORTED},
  };
  auto It = Specific.find(Service);
  // Reads, writes and every other query of a device or a model: a device
  // error. FarCall86 and Int86 turn any failure into a refusal (carry set).
  return It != Specific.end() ? It->second : EFI_DEVICE_ERROR;
}

using Counts = std::map<std::string, uint64_t>;

// What one run leaves to judge, gathered at the step boundaries.
struct Observed {
  std::vector<std::string> Steps;   // names, in order
  std::vector<Counts> CallsBefore;  // each service's calls before each step, and at the end
  std::vector<size_t> LiveBefore;   // pool blocks alive before each step, and at the end
  std::vector<std::string> Statuses;  // each member's status, in the report's order
  std::set<std::string> Findings;   // violations the validators and the flow report
  std::vector<std::string> Refused; // accesses the machine refused
};

std::string Key(const csmplat::Finding& F) { return F.Where + ": " + F.Message; }

// Plays the standard flow on Board; before step FailStep, the FailCall-th
// call of FailService from then on is made to fail, scribbling over its
// outputs first when Scribble is set.
Observed Play(const std::string& Board, size_t FailStep = SIZE_MAX, const std::string& FailService = "",
              uint64_t FailCall = 0, bool Scribble = false) {
  Observed O;
  csmplat::RunOptions Options;
  Options.Board = Board;
  Options.OnStep = [&](sim::Machine& M, const std::string& Step) {
    O.LiveBefore.push_back(M.LiveBlocks().size());
    O.CallsBefore.push_back(M.CallCounts());
    if (Step.empty()) return;  // after the last step
    if (O.Steps.size() == FailStep) {
      if (Scribble) {
        M.ScribbleAndFailNth(FailService, FailCall, FailureFor(FailService));
      } else {
        M.FailNth(FailService, FailCall, FailureFor(FailService));
      }
    }
    O.Steps.push_back(Step);
  };
  csmplat::RunOutcome Run = csmplat::RunBoard(Options);
  O.Statuses.push_back(Run.Report["image_entry_point"]["status"]);
  for (auto& Policy : Run.Report.value("policy", csmplat::Json::array())) O.Statuses.push_back(Policy["status"]);
  for (auto& Call : Run.Report.value("calls", csmplat::Json::array())) O.Statuses.push_back(Call["status"]);
  for (const csmplat::Finding& F : csmplat::CheckRun(Run)) {
    if (F.Level == csmplat::Severity::Violation) O.Findings.insert(Key(F));
  }
  O.Refused = Run.Violations;
  return O;
}

// Which step may explain a wrong finding by reporting the failure: an MP
// table finding is explained by a failed MP call, a $PIR finding (the $PIR
// table not handed over too) by a failed GetRoutingTable, a routing decision
// at odds with $PIR by either routing member, a finding about a policy
// install by that install; a driver that did not start explains everything.
bool Explains(const std::string& Step, const std::string& Finding) {
  if (Step == "ImageEntryPoint") return true;
  if (Step.rfind("install ", 0) == 0) return Finding.rfind(Step.substr(8) + ":", 0) == 0;
  bool Pir = Finding.rfind("$PIR", 0) == 0;
  bool Decision = Finding.rfind("INT", 0) == 0 && Finding.find("MP ") == std::string::npos;
  if (Step.rfind("GetRoutingTable", 0) == 0) return Pir || Decision || Finding.rfind("GetRoutingTable:", 0) == 0;
  if (Step.rfind("TranslatePirq", 0) == 0) return Decision;
  return Step.rfind("GetPlatformInfo EfiGetPlatformBinaryMpTable", 0) == 0 && !Pir && !Decision;
}

bool Explained(const std::string& Finding, const Observed& Clean, const Observed& Run) {
  for (size_t I = 0; I < Run.Statuses.size() && I < Clean.Statuses.size() && I < Clean.Steps.size(); ++I) {
    if (Run.Statuses[I] != Clean.Statuses[I] && Explains(Clean.Steps[I], Finding)) return true;
  }
  return false;
}

// Everything wrong with one run, as lines; empty when it passes.
std::string Judge(const Observed& Clean, const Observed& Run) {
  std::ostringstream Out;
  for (const std::string& V : Run.Refused) Out << "  the machine refused: " << V << "\n";
  for (size_t I = 0; I < Run.LiveBefore.size() && I < Clean.LiveBefore.size(); ++I) {
    if (Run.LiveBefore[I] > Clean.LiveBefore[I]) {
      Out << "  " << Run.LiveBefore[I] - Clean.LiveBefore[I] << " pool block(s) more alive "
          << (I < Clean.Steps.size() ? "before " + Clean.Steps[I] : std::string("at the end")) << "\n";
      break;
    }
  }
  for (const std::string& F : Run.Findings) {
    if (Clean.Findings.count(F) == 0 && !Explained(F, Clean, Run)) Out << "  reported success, but " << F << "\n";
  }
  return Out.str();
}

struct SweepRun {
  size_t Step;
  std::string Service;
  uint64_t Call;  // within the step, from 1
  bool Scribble;  // the call writes garbage over its outputs before it fails
};

std::string Name(const std::string& Board, const Observed& Clean, const SweepRun& R) {
  return Board + ":" + std::to_string(R.Step) + ":" + R.Service + ":" + std::to_string(R.Call) +
         (R.Scribble ? ":scribbled" : "") + " (" + Clean.Steps[R.Step] + ", call " + std::to_string(R.Call) + " of " +
         R.Service + " in the step" + (R.Scribble ? ", outputs scribbled" : "") + ")";
}

// Every call of every step of the clean run, failed tidily and untidily.
std::vector<SweepRun> RunsOf(const Observed& Clean) {
  std::vector<SweepRun> Runs;
  for (size_t Step = 0; Step < Clean.Steps.size(); ++Step) {
    const Counts& Before = Clean.CallsBefore[Step];
    const Counts& After = Clean.CallsBefore[Step + 1];
    for (auto& [Service, Total] : After) {
      auto It = Before.find(Service);
      uint64_t Earlier = It == Before.end() ? 0 : It->second;
      for (uint64_t Call = 1; Call <= Total - Earlier; ++Call) {
        for (bool Scribble : {false, true}) Runs.push_back({Step, Service, Call, Scribble});
      }
    }
  }
  return Runs;
}

// Runs R in a child; the verdict comes back through a pipe.
std::string RunInChild(const std::string& Board, const Observed& Clean, const SweepRun& R) {
  int Pipe[2];
  if (pipe(Pipe) != 0) return "  pipe failed\n";
  std::fflush(nullptr);
  pid_t Child = fork();
  if (Child == 0) {
    close(Pipe[0]);
    alarm(kRunSeconds);
    std::string Verdict = Judge(Clean, Play(Board, R.Step, R.Service, R.Call, R.Scribble));
    if (write(Pipe[1], Verdict.data(), Verdict.size()) < 0) _exit(3);
    _exit(0);
  }
  close(Pipe[1]);
  std::string Verdict;
  char Buffer[4096];
  for (ssize_t N; (N = read(Pipe[0], Buffer, sizeof Buffer)) > 0;) Verdict.append(Buffer, static_cast<size_t>(N));
  close(Pipe[0]);
  int Status = 0;
  waitpid(Child, &Status, 0);
  if (WIFSIGNALED(Status)) {
    Verdict += WTERMSIG(Status) == SIGALRM ? "  did not end within " + std::to_string(kRunSeconds) + " s\n"
                                           : "  crashed with signal " + std::to_string(WTERMSIG(Status)) + "\n";
  } else if (WEXITSTATUS(Status) != 0) {
    Verdict += "  ended with status " + std::to_string(WEXITSTATUS(Status)) + " (a sanitizer report above?)\n";
  }
  return Verdict;
}

class Sweep : public testing::TestWithParam<std::string> {};

TEST_P(Sweep, EveryFirmwareCallFailedOnceEndsSoundly) {
  const std::string Board = GetParam();
  Observed Clean = Play(Board);
  ASSERT_TRUE(Clean.Refused.empty()) << "the clean run itself was refused: " << Clean.Refused.front();
  std::vector<SweepRun> Runs = RunsOf(Clean);
  ASSERT_FALSE(Runs.empty());

  const char* Only = std::getenv("CSM_SWEEP_ONLY");
  size_t Played = 0, Failing = 0;
  std::string Report;
  for (const SweepRun& R : Runs) {
    std::string Id = Name(Board, Clean, R);
    if (Only != nullptr && Id.rfind(std::string(Only) + " ", 0) != 0) continue;
    ++Played;
    std::string Verdict = Only != nullptr ? Judge(Clean, Play(Board, R.Step, R.Service, R.Call, R.Scribble))
                                          : RunInChild(Board, Clean, R);
    if (!Verdict.empty()) {
      ++Failing;
      Report += Id + "\n" + Verdict;
    }
  }
  std::printf("sweep of %s: %zu run(s) over %zu step(s), %zu failing\n", Board.c_str(), Played, Clean.Steps.size(),
              Failing);
  EXPECT_EQ(Failing, 0u) << Report;
}

INSTANTIATE_TEST_SUITE_P(Boards, Sweep, testing::Values("reference", "server", CSM_NESTED_BRIDGES_BOARD));

}  // namespace
