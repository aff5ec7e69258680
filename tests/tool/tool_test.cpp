// csmplat run as a user runs it: the built binary, its exit status, what it
// prints, and the memory image it writes, read back by our own validators
// and by an independent decoder (biosdecode).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

struct Result {
  int Status = -1;
  std::string Out, Err;
};

std::string ReadFile(const fs::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

void WriteFile(const fs::path& Path, const std::string& Text) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out << Text;
}

constexpr const char* kScratchPrefix = "csmplat-tool-test-";

fs::path ScratchPath() { return fs::temp_directory_path() / (kScratchPrefix + std::to_string(::getpid())); }

fs::path ScratchDir() {
  fs::path Dir = ScratchPath();
  fs::create_directories(Dir);
  return Dir;
}

// A test's files go when it ends, passed or failed, so that a run leaves
// nothing in the temporary folder; those of a run that was killed (a crash,
// a ctest timeout) go when the next run starts.
class RemoveScratchAfterEachTest : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::error_code Ignored;
    fs::remove_all(ScratchPath(), Ignored);
  }
};
void RemoveScratchOfEndedRuns() {
  std::error_code Error;
  for (const auto& E : fs::directory_iterator(fs::temp_directory_path(), Error)) {
    std::string Name = E.path().filename().string();
    if (Name.rfind(kScratchPrefix, 0) != 0) continue;
    char* End = nullptr;
    long Pid = std::strtol(Name.c_str() + std::strlen(kScratchPrefix), &End, 10);
    if (*End != '\0' || Pid <= 0 || (::kill(static_cast<pid_t>(Pid), 0) != 0 && errno == ESRCH)) {
      std::error_code Ignored;
      fs::remove_all(E.path(), Ignored);
    }
  }
}
const bool kScratchRemovedAfterEachTest = [] {
  RemoveScratchOfEndedRuns();
  ::testing::UnitTest::GetInstance()->listeners().Append(new RemoveScratchAfterEachTest);
  return true;
}();

// Every program a test starts is bounded: in time (a program that loops is
// killed and the test fails), in the size of any file it writes (a program
// that prints without end is stopped long before it fills the disk) and,
// outside the sanitizer builds whose shadow memory no address-space limit
// allows, in memory.
#if defined(__SANITIZE_ADDRESS__)
#define CSM_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CSM_TEST_SANITIZED 1
#endif
#endif
constexpr int kProgramSeconds = 120;
constexpr long kProgramFileBlocks = 128 * 1024;  // of 512 bytes (sh's unit): 64 MiB
constexpr long kProgramMemoryKiB = 4L * 1024 * 1024;

std::string Bounded(const std::string& Command, int Seconds) {
  std::string Quoted = "'";
  for (char C : Command) Quoted += C == '\'' ? std::string("'\\''") : std::string(1, C);
  Quoted += "'";
  std::string Limits = "ulimit -f " + std::to_string(kProgramFileBlocks);
#ifndef CSM_TEST_SANITIZED
  Limits += " && ulimit -v " + std::to_string(kProgramMemoryKiB);
#endif
  return Limits + " && timeout -k 5 " + std::to_string(Seconds) + " sh -c " + Quoted;
}

// Runs a shell command line, bounded, with stdout and stderr captured apart.
Result Shell(const std::string& Command, int Seconds = kProgramSeconds) {
  static int Serial = 0;
  fs::path Dir = ScratchDir();
  fs::path Out = Dir / ("out" + std::to_string(Serial));
  fs::path Err = Dir / ("err" + std::to_string(Serial++));
  int Raw = std::system((Bounded(Command, Seconds) + " >" + Out.string() + " 2>" + Err.string()).c_str());
  Result R;
  R.Status = WIFEXITED(Raw) ? WEXITSTATUS(Raw) : -1;
  R.Out = ReadFile(Out);
  R.Err = ReadFile(Err);
  return R;
}

Result Csmplat(const std::string& Arguments) { return Shell(std::string(CSMPLAT_BINARY) + " " + Arguments); }

std::vector<std::string> BoardNames() {
  std::vector<std::string> Names;
  for (auto& E : fs::directory_iterator(fs::path(CSM_SOURCE_DIR) / "boards")) {
    if (E.path().extension() == ".json") Names.push_back(E.path().stem().string());
  }
  std::sort(Names.begin(), Names.end());
  return Names;
}

nlohmann::json RunJson(const std::string& Arguments) {
  Result R = Csmplat("run --json " + Arguments);
  EXPECT_EQ(R.Status, 0) << R.Err;
  return nlohmann::json::parse(R.Out);
}

class EveryBoard : public ::testing::TestWithParam<std::string> {};

TEST_P(EveryBoard, RunPlaysTheStandardFlowAndReportsEveryCall) {
  nlohmann::json J = RunJson("--board " + GetParam());
  EXPECT_EQ(J["board"], GetParam());
  EXPECT_TRUE(J["image_entry_point"]["protocol_installed"]);
  std::vector<std::string> Members;
  for (auto& C : J["calls"]) {
    Members.push_back(C["member"]);
    EXPECT_THAT(C["status"].get<std::string>(), ::testing::MatchesRegex("0x[0-9A-F]{16}"));
  }
  // The flow's order: routing before the MP table, PrepareToBoot last.
  auto Position = [&](const std::string& M) { return std::find(Members.begin(), Members.end(), M) - Members.begin(); };
  EXPECT_LT(Position("GetRoutingTable"), Position("PlatformHooks"));
  EXPECT_EQ(Members.back(), "PrepareToBoot");
  ASSERT_FALSE(J["pir"].is_null());
  EXPECT_EQ(J["pir"]["address"].get<uint32_t>() % 16, 0u);
  EXPECT_GE(J["pir"]["address"].get<uint32_t>(), 0xF0000u);
  EXPECT_EQ(J["pir"]["bytes"].get<std::string>().substr(0, 8), "24504952");  // "$PIR"
  EXPECT_TRUE(J["violations"].empty()) << J["violations"].dump();
}

TEST_P(EveryBoard, CheckHoldsOnEveryBuiltInBoard) {
  Result R = Csmplat("check --board " + GetParam());
  EXPECT_EQ(R.Status, 0) << R.Out << R.Err;
  EXPECT_THAT(R.Out, HasSubstr(" 0 violation(s)"));
  EXPECT_THAT(R.Out, ::testing::Not(HasSubstr("listed again")));  // the spare empty rows
}

TEST_P(EveryBoard, MemoryImageReadsBackCleanWithInspect) {
  fs::path Image = ScratchDir() / (GetParam() + ".img");
  Result Run = Csmplat("run --board " + GetParam() + " --memory-image " + Image.string());
  ASSERT_EQ(Run.Status, 0) << Run.Err;
  EXPECT_EQ(fs::file_size(Image), 0x100000u);
  Result R = Csmplat("inspect " + Image.string());
  EXPECT_EQ(R.Status, 0) << R.Out;
}

INSTANTIATE_TEST_SUITE_P(Boards, EveryBoard, ::testing::ValuesIn(BoardNames()));

TEST(Run, ABoardFileIsReadLikeABuiltInBoard) {
  fs::path File = fs::path(CSM_SOURCE_DIR) / "boards" / "reference.json";
  nlohmann::json J = RunJson("--board " + File.string());
  EXPECT_EQ(J["board"], "reference");
}

TEST(Run, JsonCarriesTheTablesAsPlaced) {
  nlohmann::json J = RunJson("");
  const nlohmann::json& Mp = J["mp"];
  ASSERT_FALSE(Mp.is_null());
  EXPECT_TRUE(Mp["floating_pointer_address"].is_number());
  EXPECT_EQ(Mp["floating_pointer"].get<std::string>().substr(0, 8), "5F4D505F");  // "_MP_"
  EXPECT_TRUE(Mp["table_address"].is_number());
  EXPECT_EQ(Mp["table"].get<std::string>().substr(0, 8), "50434D50");  // "PCMP"
  // The floating pointer names the table where it was copied.
  std::string Fp = Mp["floating_pointer"];
  uint32_t Pointer = std::stoul(Fp.substr(14, 2) + Fp.substr(12, 2) + Fp.substr(10, 2) + Fp.substr(8, 2), nullptr, 16);
  EXPECT_EQ(Pointer, Mp["table_address"].get<uint32_t>());
  EXPECT_EQ(J["pir"]["bytes"].get<std::string>().size(), 2u * 448);
  // Both also come decoded.
  EXPECT_EQ(J["pir"]["decoded"]["slots"].size(), (448u - 32) / 16);
  EXPECT_EQ(J["pir"]["decoded"]["router"], "00:1f.0");
  EXPECT_EQ(J["mp"]["decoded"]["processors"].size(), 4u);
  EXPECT_EQ(J["mp"]["decoded"]["io_apics"][0]["address"], 0xFEC00000u);
}

TEST(Run, TraceAddsTheFirmwareCallsOfEachMember) {
  nlohmann::json Plain = RunJson("");
  EXPECT_FALSE(Plain["calls"][0].contains("trace"));
  nlohmann::json J = RunJson("--trace");
  bool Located = false;
  for (auto& C : J["calls"]) {
    ASSERT_TRUE(C.contains("trace"));
    for (auto& T : C["trace"]) Located = Located || T["service"] == "LocateProtocol";
  }
  EXPECT_TRUE(Located);
  Result Text = Csmplat("run --trace");
  EXPECT_THAT(Text.Out, HasSubstr("firmware calls:"));
}

TEST(Run, TextShowsWhatTheBoardGot) {
  Result R = Csmplat("run");
  ASSERT_EQ(R.Status, 0) << R.Err;
  for (const char* Part : {"ImageEntryPoint: EFI_SUCCESS", "Routing decisions", "PIRQ", "$PIR table",
                           "configuration table at", "hdd_info", "00:1f.2", "Policy protocols", "override_count: 0 -> 3"}) {
    EXPECT_THAT(R.Out, HasSubstr(Part));
  }
}

TEST(Run, PolicyHooksAmendTheProtocolsTheBoardInstalls) {
  nlohmann::json J = RunJson("");
  ASSERT_EQ(J["policy"].size(), 2u);
  const nlohmann::json& Device = J["policy"][0];
  EXPECT_EQ(Device["protocol"], "DEVICE_POLICY_PROTOCOL");
  EXPECT_TRUE(Device["installed"]);
  EXPECT_EQ(Device["before"]["override_count"], 0);
  EXPECT_EQ(Device["after"]["override_count"], 3);
  EXPECT_EQ(Device["after"]["override_records"][0]["vendor"], "0x10EC");
  const nlohmann::json& Cpu = J["policy"][1];
  // MSRs of the reference board: 0x2A0 units of 1/8 W is 84 W; 1.25 x 84 = 105.
  EXPECT_EQ(Cpu["after"]["package_power"], 84);
  EXPECT_EQ(Cpu["after"]["boost_power"], 105);
  EXPECT_EQ(Cpu["after"]["ratio"], 23);
}

// A calls file with every member, each with arguments.
TEST(Calls, TheExampleFilePlaysEveryMember) {
  fs::path Example = fs::path(CSM_SOURCE_DIR) / "examples" / "calls.json";
  nlohmann::json J = RunJson("--calls " + Example.string());
  std::set<std::string> Members;
  for (auto& C : J["calls"]) Members.insert(C["member"]);
  EXPECT_EQ(Members, (std::set<std::string>{"GetPlatformInfo", "GetPlatformHandle", "SmmInit", "PlatformHooks",
                                            "GetRoutingTable", "TranslatePirq", "PrepareToBoot"}));
}

TEST(Calls, TranslatePirqGetsExactlyTheArgumentsGiven) {
  fs::path File = ScratchDir() / "translate.json";
  WriteFile(File, R"({"calls": [
      {"member": "GetRoutingTable", "pir": false, "priority": false},
      {"member": "TranslatePirq", "bus": 0, "device": 232, "function": 0, "pin": 0},
      {"member": "TranslatePirq", "bus": 0, "device": 29, "pin": 0}]})");
  nlohmann::json J = RunJson("--calls " + File.string());
  ASSERT_EQ(J["calls"].size(), 3u);
  EXPECT_TRUE(J["pir"].is_null());
  // Device 29 as a routing row names it (29 x 8): PIRQ H, which the
  // reference board's firmware has already routed to IRQ 11.
  EXPECT_EQ(J["calls"][1]["outputs"]["pirq"], 7);
  EXPECT_EQ(J["calls"][1]["outputs"]["irq"], 11);
  EXPECT_EQ(J["calls"][1]["outputs"]["routed_now"], false);
  // A plain device number matches no row: the member leaves its outputs.
  EXPECT_EQ(J["calls"][2]["outputs"]["answered"], false);
}

struct BadFile {
  const char* Name;
  const char* Text;
  const char* Field;  // what the message must name
};
void PrintTo(const BadFile& F, std::ostream* Out) { *Out << F.Name; }

class BadBoard : public ::testing::TestWithParam<BadFile> {};

TEST_P(BadBoard, IsRejectedWithFileFieldAndExpectation) {
  fs::path File = ScratchDir() / (std::string(GetParam().Name) + ".json");
  WriteFile(File, GetParam().Text);
  for (const char* Command : {"run --board ", "check --board "}) {
    Result R = Csmplat(Command + File.string());
    EXPECT_EQ(R.Status, 2) << R.Out;
    EXPECT_THAT(R.Err, HasSubstr(File.string()));
    EXPECT_THAT(R.Err, HasSubstr(GetParam().Field));
    EXPECT_THAT(R.Err, HasSubstr("expected"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadBoard,
    ::testing::Values(BadFile{"not_json", "{\"name\": ", "valid JSON"},
                      BadFile{"unknown_section", R"({"name": "x", "pcie": []})", "pcie: expected no such section"},
                      BadFile{"bad_location", R"({"name": "x", "pci": [{"location": "00:20.0", "vendor": 1, "device": 2, "class": 0}]})",
                              "pci[0].location"},
                      BadFile{"bad_hex", R"({"name": "x", "legacy_memory": [{"address": "0x500", "data": "5G"}]})",
                              "legacy_memory[0].data"},
                      BadFile{"no_name", R"({"pci": []})", "name"},
                      BadFile{"bad_policy", R"({"name": "x", "policy_protocols": {"cpu": {"power_limits": "00112233445566778899AABBCC"}}})",
                              "policy_protocols.cpu.power_limits"}),
    [](const ::testing::TestParamInfo<BadFile>& Info) { return std::string(Info.param.Name); });

class BadCalls : public ::testing::TestWithParam<BadFile> {};

TEST_P(BadCalls, IsRejectedBeforeAnythingRuns) {
  fs::path File = ScratchDir() / (std::string(GetParam().Name) + ".calls.json");
  WriteFile(File, GetParam().Text);
  Result R = Csmplat("run --calls " + File.string());
  EXPECT_EQ(R.Status, 2) << R.Out;
  EXPECT_TRUE(R.Out.empty()) << R.Out;
  EXPECT_THAT(R.Err, HasSubstr(File.string()));
  EXPECT_THAT(R.Err, HasSubstr(GetParam().Field));
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadCalls,
    ::testing::Values(BadFile{"not_json", "[", "valid JSON"},
                      BadFile{"no_calls", R"({"call": []})", "call: expected no such field"},
                      BadFile{"calls_not_array", R"({"calls": {}})", "calls: expected an array"},
                      BadFile{"unknown_member", R"({"calls": [{"member": "LegacyBoot"}]})", "calls[0].member: expected one of"},
                      BadFile{"missing_pin", R"({"calls": [{"member": "TranslatePirq", "bus": 0, "device": 8}]})",
                              "calls[0].pin: expected a value"},
                      BadFile{"bad_mode", R"({"calls": [{"member": "GetPlatformInfo", "mode": "EfiGetPlatformMpTable"}]})",
                              "calls[0].mode: expected a mode number or one of"},
                      BadFile{"unknown_argument", R"({"calls": [{"member": "SmmInit", "mode": 0}]})",
                              "calls[0].mode: expected no such field"},
                      BadFile{"negative_bus", R"({"calls": [{"member": "TranslatePirq", "bus": -1, "device": 8, "pin": 0}]})",
                              "calls[0].bus: expected an unsigned number"}),
    [](const ::testing::TestParamInfo<BadFile>& Info) { return std::string(Info.param.Name); });

TEST(Usage, BadCommandLinesExitWithStatusTwo) {
  for (const char* Arguments : {"", "frobnicate", "run --frobnicate", "run --board", "inspect a.img b.img", "check --calls x",
                                "run --board no-such-board", "run --calls /no/such/file"}) {
    Result R = Csmplat(Arguments);
    EXPECT_EQ(R.Status, 2) << "csmplat " << Arguments << "\n" << R.Out;
    EXPECT_FALSE(R.Err.empty()) << "csmplat " << Arguments;
    // The command-line library's own complaints carry the prefix too.
    std::istringstream Lines(R.Err);
    for (std::string Line; std::getline(Lines, Line);) EXPECT_THAT(Line, ::testing::StartsWith("csmplat: ")) << Arguments;
  }
}

// Help names the program as installed, never the path it was started by,
// and every command's help ends with the exit statuses.
TEST(Usage, EveryCommandHasHelp) {
  for (const char* Command : {"", "run ", "check ", "inspect ", "diff ", "capture ", "boards "}) {
    Result R = Csmplat(std::string(Command) + "--help");
    EXPECT_EQ(R.Status, 0) << Command;
    EXPECT_THAT(R.Out, HasSubstr("Usage: csmplat " + std::string(Command))) << Command;
    EXPECT_THAT(R.Out, ::testing::Not(HasSubstr(fs::path(CSMPLAT_BINARY).parent_path().string()))) << Command;
    EXPECT_THAT(R.Out, HasSubstr("Exit status:\n  0  all well")) << Command;
    EXPECT_THAT(R.Out, HasSubstr("\n  2  bad usage, or an input file that cannot be used")) << Command;
  }
}

// boards.md lists the firmware files the driver reads: exactly the GUIDs
// it looks up when a board's volumes hold none of them.
TEST(Boards, TheDocumentedFirmwareFilesAreTheOnesTheDriverReads) {
  std::string Docs = ReadFile(fs::path(CSM_SOURCE_DIR) / "docs" / "boards.md");
  size_t Section = Docs.find("### The files the driver reads");
  ASSERT_NE(Section, std::string::npos);
  Docs = Docs.substr(Section, Docs.find("\n## ", Section) - Section);
  const std::regex Guid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  std::set<std::string> Documented;
  std::string Oem16;
  std::istringstream Rows(Docs);
  for (std::string Row; std::getline(Rows, Row);) {
    std::smatch M;
    if (!std::regex_search(Row, M, Guid)) continue;
    Documented.insert(M.str());
    if (Row.find("OEM16") != std::string::npos) Oem16 = M.str();
  }
  std::ifstream In(fs::path(CSM_SOURCE_DIR) / "boards" / "reference.json");
  nlohmann::json Board = nlohmann::json::parse(In);
  Board["firmware_volumes"] = nlohmann::json::parse(R"([{"name": "empty", "files": []}])");
  fs::path File = ScratchDir() / "empty_volume.json";
  WriteFile(File, Board.dump());
  std::set<std::string> Read;
  std::istringstream Trace(Csmplat("run --trace --board " + File.string()).Out);
  for (std::string Line; std::getline(Trace, Line);) {
    if (Line.find("FirmwareVolume.ReadSection") == std::string::npos) continue;
    std::smatch M;
    if (std::regex_search(Line, M, Guid)) Read.insert(M.str());
    if (Line.find("OEM16 version file") != std::string::npos) Read.insert(Oem16);  // the trace names this one
  }
  EXPECT_FALSE(Oem16.empty());
  EXPECT_EQ(Documented, Read);
}

// Answers a script can use: one verdict line with --quiet, the same line
// that ends the full output; a schema version heading every JSON document.
TEST(Automation, QuietPrintsTheVerdictLineAlone) {
  fs::path Image = ScratchDir() / "quiet.img";
  ASSERT_EQ(Csmplat("run --memory-image " + Image.string()).Status, 0);
  for (const std::string& Command :
       std::vector<std::string>{"check", "check --board " + (fs::path(CSM_SOURCE_DIR) / "tests" / "tool" / "wrong_board.json").string(),
                                "inspect " + Image.string(), "diff reference server"}) {
    Result Full = Csmplat(Command), Quiet = Csmplat(Command + " --quiet");
    EXPECT_EQ(Quiet.Status, Full.Status) << Command;
    ASSERT_EQ(std::count(Quiet.Out.begin(), Quiet.Out.end(), '\n'), 1) << Command << "\n" << Quiet.Out;
    if (Command.rfind("diff", 0) == 0) {
      EXPECT_THAT(Quiet.Out, ::testing::MatchesRegex("diff of reference and server: [1-9][0-9]* difference\\(s\\)\n"));
    } else {
      EXPECT_TRUE(Full.Out.size() >= Quiet.Out.size() && Full.Out.compare(Full.Out.size() - Quiet.Out.size(), Quiet.Out.size(), Quiet.Out) == 0)
          << Command << ": " << Quiet.Out;
    }
  }
  Result Run = Csmplat("run --quiet");
  EXPECT_EQ(Run.Status, 0);
  EXPECT_THAT(Run.Out, ::testing::MatchesRegex("run of board reference: the driver started, no access refused, every "
                                               "table handed over; tables: 0 violation\\(s\\), [0-9]+ warning\\(s\\)\n"));
  EXPECT_EQ(Csmplat("check --quiet --json").Status, 2);
}

TEST(Automation, EveryJsonDocumentCarriesItsSchemaVersion) {
  fs::path Image = ScratchDir() / "schema.img";
  ASSERT_EQ(Csmplat("run --memory-image " + Image.string()).Status, 0);
  for (const std::string& Command :
       std::vector<std::string>{"run --json", "check --json", "inspect --json " + Image.string(), "diff --json reference server"}) {
    Result R = Csmplat(Command);
    EXPECT_THAT(R.Out, ::testing::StartsWith("{\n  \"schema_version\": 1,\n")) << Command;
  }
  // A report of a later shape is refused rather than read by today's names.
  nlohmann::ordered_json Report = nlohmann::ordered_json::parse(Csmplat("run --json").Out);
  fs::path Later = ScratchDir() / "later.json";
  Report["schema_version"] = 2;
  WriteFile(Later, Report.dump());
  Result R = Csmplat("diff " + Later.string() + " reference");
  EXPECT_EQ(R.Status, 2);
  EXPECT_THAT(R.Err, HasSubstr("schema_version 2: expected a report of schema version 1 or earlier"));
  Report["schema_version"] = 1;
  WriteFile(Later, Report.dump());
  EXPECT_EQ(Csmplat("diff " + Later.string() + " reference").Status, 0);
}

// A board field the driver's table will contradict is a warning, never silence.
TEST(Check, WarnsWhereTheTableWillContradictTheBoard) {
  std::ifstream In(fs::path(CSM_SOURCE_DIR) / "boards" / "reference.json");
  const nlohmann::json Reference = nlohmann::json::parse(In);
  struct Case {
    const char* Name;
    std::function<void(nlohmann::json&)> Edit;
    const char* Warning;  // nullptr: none of the two
  } Cases[] = {
      {"the table's I/O APIC id", [](nlohmann::json& B) { B["io_apic"]["id"] = 2; }, nullptr},
      {"another I/O APIC id", [](nlohmann::json& B) { B["io_apic"]["id"] = 8; },
       "warning: I/O APIC 2: the MP table names id 2 for the I/O APIC at 0xFEC00000, whose id is 8 (the board's io_apic.id)"},
      {"the version record last, where it is not read",
       [](nlohmann::json& B) {
         auto& Hub = B["data_hub"];
         for (size_t I = 0; I < Hub.size(); ++I) {
           if (Hub[I].value("type", "") != "apic_version") continue;
           nlohmann::json Record = Hub[I];
           Hub.erase(I);
           Hub.push_back(Record);
           break;
         }
       },
       "warning: MP processor entries: 4 of 4 carry local APIC version 0: no apic_version record of the data hub reached the driver"},
  };
  for (const Case& C : Cases) {
    nlohmann::json Board = Reference;
    C.Edit(Board);
    fs::path File = ScratchDir() / "contradicted.json";
    WriteFile(File, Board.dump());
    Result R = Csmplat("check --board " + File.string());
    EXPECT_EQ(R.Status, 0) << C.Name << R.Out;
    if (C.Warning) {
      EXPECT_THAT(R.Out, HasSubstr(C.Warning)) << C.Name;
    } else {
      EXPECT_THAT(R.Out, ::testing::Not(HasSubstr("the MP table names id"))) << C.Name;
      EXPECT_THAT(R.Out, ::testing::Not(HasSubstr("local APIC version 0"))) << C.Name;
    }
  }
}

TEST(Boards, ListsEveryBuiltInBoardOnALine) {
  Result R = Csmplat("boards");
  ASSERT_EQ(R.Status, 0);
  std::vector<std::string> Names = BoardNames();
  for (const std::string& Name : Names) EXPECT_THAT(R.Out, ::testing::ContainsRegex("(^|\n)" + Name + "( \\(default\\))?: "));
  EXPECT_THAT(R.Out, HasSubstr("reference (default): "));
  EXPECT_EQ(static_cast<size_t>(std::count(R.Out.begin(), R.Out.end(), '\n')), Names.size());
}

TEST(Check, FailsOnABoardBuiltToBeWrong) {
  fs::path Board = fs::path(CSM_SOURCE_DIR) / "tests" / "tool" / "wrong_board.json";
  Result R = Csmplat("check --board " + Board.string());
  EXPECT_EQ(R.Status, 1) << R.Out << R.Err;
  for (const char* Violation :
       {"warning: $PIR at 0xF0000: skipped by consumers (the 48 bytes sum to 0xF9, expected 0x00); they take the one at",
        "violation: INTB of 00:02.0 (PIRQA, IRQ 11): routed, but its $PIR link is 0x00: the pin is not connected",
        "violation: MP I/O interrupt entry to input 16: an input below 16, the I/O APIC's redirection entries"}) {
    EXPECT_THAT(R.Out, HasSubstr(Violation));
  }
  // The stale table is not the one consumers take: its absent router is not judged.
  EXPECT_THAT(R.Out, ::testing::Not(HasSubstr("00:1e.7")));
  Result J = Csmplat("check --json --board " + Board.string());
  EXPECT_EQ(J.Status, 1);
  EXPECT_GT(nlohmann::json::parse(J.Out)["violations"].get<int>(), 0);
}

// Boards kept beside the tests for the faults they once showed.
fs::path FixtureBoard(const std::string& Name) {
  return fs::path(CSM_SOURCE_DIR) / "tests" / "boards" / (Name + ".json");
}

// IRQs shared with PCI must be level-triggered, active-low in the MP table
// also where the driver's marks miss them: lines the firmware routed before
// the driver (to IRQs 5, 14 and 15 here), and lines whose IRQs were handed
// out again after the five of the priority table ran out.
TEST(Check, HoldsWhereFirmwareRoutedLinesAndWhereAllEightLinesAreNeeded) {
  for (const char* Board : {"pre_routed_lines", "eight_lines"}) {
    SCOPED_TRACE(Board);
    Result R = Csmplat("check --board " + FixtureBoard(Board).string());
    EXPECT_EQ(R.Status, 0) << R.Out << R.Err;
    EXPECT_THAT(R.Out, HasSubstr(" 0 violation(s)"));
  }
  nlohmann::json J = RunJson("--board " + FixtureBoard("pre_routed_lines").string());
  for (auto& I : J["mp"]["decoded"]["io_interrupts"]) {
    int Irq = I["source_irq"];
    if (I["input"].get<int>() < 16 && (Irq == 5 || Irq == 14 || Irq == 15)) {
      EXPECT_EQ(I["flags"], 0x0F) << Irq;
    }
  }
}

// Slot 4's bridge leads to bus 0xEE, the placeholder of the bridge at
// 00:1e.0; slot 6's to bus 0xE9, the placeholder that the absent 00:1c.4
// leaves in its row. Each card is wired by its own row, once.
TEST(Run, SecondaryBusesWithPlaceholderNumbersKeepTheirOwnRows) {
  nlohmann::json J = RunJson("--board " + FixtureBoard("placeholder_buses").string());
  const nlohmann::json& Slots = J["pir"]["decoded"]["slots"];
  EXPECT_EQ(Slots[2]["bus"], 0xEE);
  EXPECT_EQ(Slots[21]["bus"], 6);
  EXPECT_EQ(Slots[17]["bus"], 0xE9);  // the absent bridge's row keeps its bytes
  ASSERT_EQ(J["routing"][0]["device"], "ee:00.0");
  EXPECT_EQ(J["routing"][0]["pirq"], "PIRQA");
  // The card at e9:00.0 (MP bus id 0xE9, its bus number; source IRQ 0)
  // goes to input 17, by row 14, and nowhere else.
  std::vector<int> Inputs;
  for (auto& I : J["mp"]["decoded"]["io_interrupts"]) {
    if (I["source_bus"] == 0xE9 && I["source_irq"] == 0) Inputs.push_back(I["input"]);
  }
  EXPECT_EQ(Inputs, std::vector<int>{17});
}

// Three bridges claim bus 1, two of them on bus 1 itself, below bus 0
// device 0: the run ends, and at once.
TEST(Run, BusClaimedByTwoBridgesDoesNotHangTheMpBuild) {
  Result R = Csmplat("run --json --board " + FixtureBoard("shared_secondary_bus").string());
  ASSERT_EQ(R.Status, 0) << R.Err;
  nlohmann::json J = nlohmann::json::parse(R.Out);
  EXPECT_FALSE(J["mp"].is_null());
  EXPECT_TRUE(J["violations"].empty()) << J["violations"].dump();
}

class Inspect : public ::testing::Test {
 protected:
  void SetUp() override {
    ImagePath = ScratchDir() / "inspect.img";
    ASSERT_EQ(Csmplat("run --memory-image " + ImagePath.string()).Status, 0);
    Image = ReadFile(ImagePath);
    Json = nlohmann::json::parse(Csmplat("run --json").Out);
  }
  fs::path Write(const std::string& Name, const std::string& Bytes) {
    fs::path P = ScratchDir() / Name;
    WriteFile(P, Bytes);
    return P;
  }
  fs::path ImagePath;
  std::string Image;
  nlohmann::json Json;
};

TEST_F(Inspect, ExitStatusTellsCleanBrokenAndNotAnImage) {
  EXPECT_EQ(Csmplat("inspect " + ImagePath.string()).Status, 0);

  std::string Broken = Image;
  uint32_t Pir = Json["pir"]["address"];
  Broken[Pir + 31] = static_cast<char>(Broken[Pir + 31] + 1);
  Result R = Csmplat("inspect " + Write("broken.img", Broken).string());
  EXPECT_EQ(R.Status, 1);
  EXPECT_THAT(R.Out, HasSubstr("violation: $PIR: the 448 bytes sum to 0x01, expected 0x00"));

  std::string BadFloating = Image;
  uint32_t Fp = Json["mp"]["floating_pointer_address"];
  BadFloating[Fp + 9] = 7;  // a revision consumers do not know
  R = Csmplat("inspect " + Write("badfp.img", BadFloating).string());
  EXPECT_EQ(R.Status, 1);
  EXPECT_THAT(R.Out, HasSubstr("violation: MP floating pointer"));

  R = Csmplat("inspect " + Write("short.img", Image.substr(0, 0x80000)).string());
  EXPECT_EQ(R.Status, 2);
  EXPECT_THAT(R.Err, HasSubstr("expected a 1 MiB image"));
  EXPECT_EQ(Csmplat("inspect /no/such/image").Status, 2);
}

// With no image inspect reads the running machine's /dev/mem; a device or
// pipe is read from the address --base names (0) to 1 MiB and no further,
// and a refusal says why instead of judging a short image.
TEST_F(Inspect, ReadsAMemoryDeviceUpTo1MiBOnly) {
  fs::path Pipe = ScratchDir() / "mem.fifo";
  fs::path Upper = Write("upper.img", Image.substr(0xE0000));
  struct Case {
    std::string Source, Arguments;  // Source: what a bounded writer feeds the pipe, or "" for a device path
    int Status;
    std::string Expected;
  } Cases[] = {
      // Endless data: the tool stops at 1 MiB and judges what it read.
      {"cat " + ImagePath.string() + " /dev/zero", Pipe.string(), 0, "0 violation(s)"},
      {"cat " + Upper.string() + " /dev/zero", "--base 0xE0000 " + Pipe.string(), 0, "0 violation(s)"},
      {"", "/dev/zero", 1, "neither is there"},
      {"", "/dev/null", 2, "the kernel gave 0 of the 1048576 bytes from 0x00000 to 1 MiB (end of file)"},
      {"", "/dev/csmplat-no-such-device", 2, "no such device: this kernel or container gives no /dev/mem"},
      {"", "--base 0xF8000 /dev/zero", 2, "must hold 0xF0000-0xFFFFF"},
  };
  for (const Case& C : Cases) {
    std::string Feed;
    if (!C.Source.empty()) {
      ASSERT_EQ(::mkfifo(Pipe.c_str(), 0600), 0);
      Feed = "(timeout 60 " + C.Source + " >" + Pipe.string() + " 2>/dev/null &); ";
    }
    Result R = Shell(Feed + "timeout 60 " + CSMPLAT_BINARY + " inspect " + C.Arguments);
    EXPECT_EQ(R.Status, C.Status) << C.Arguments << R.Out << R.Err;
    EXPECT_THAT(R.Out + R.Err, HasSubstr(C.Expected)) << C.Arguments;
    fs::remove(Pipe);
  }
  EXPECT_THAT(Csmplat("inspect /dev/zero").Err, HasSubstr("shows the BIOS data area as zeros"));
  // A plain file is a file wherever it lies: a dump of the upper segments in /dev/shm is read as one.
  fs::path Shared = fs::path("/dev/shm") / ("csmplat-upper-" + std::to_string(::getpid()) + ".img");
  if (fs::is_directory("/dev/shm") && std::ofstream(Shared)) {
    WriteFile(Shared, Image.substr(0xE0000));
    Result R = Csmplat("inspect " + Shared.string());
    fs::remove(Shared);
    EXPECT_EQ(R.Status, 0) << R.Err;
  }
}

TEST_F(Inspect, AnImageWithNeitherTableIsNotClean) {
  Result R = Csmplat("inspect " + Write("empty.img", std::string(0x100000, '\0')).string());
  EXPECT_EQ(R.Status, 1) << R.Out;
  EXPECT_THAT(R.Out, HasSubstr("violation: image: an MP floating pointer or a $PIR table; neither is there"));
  EXPECT_THAT(R.Out, HasSubstr("warning: $PIR"));
  EXPECT_THAT(R.Out, HasSubstr("warning: MP floating pointer"));
}

// The independent decoder: Debian's biosdecode must find both structures in
// the image we write, with no checksum complaint (it skips a structure
// whose checksum fails), and agree with our report.
TEST(Biosdecode, ReadsThePlacedTablesLikeWeDo) {
  if (Shell("command -v biosdecode").Status != 0) GTEST_SKIP() << "biosdecode (package dmidecode) is not installed";
  for (const std::string& Board : BoardNames()) {
    SCOPED_TRACE(Board);
    fs::path Image = ScratchDir() / (Board + ".bios.img");
    nlohmann::json J = RunJson("--board " + Board + " --memory-image " + Image.string());
    Result R = Shell("biosdecode --dev-mem " + Image.string());
    ASSERT_EQ(R.Status, 0) << R.Err;

    std::string Pir = J["pir"]["bytes"];
    unsigned Size = std::stoul(Pir.substr(14, 2) + Pir.substr(12, 2), nullptr, 16);
    unsigned Bus = std::stoul(Pir.substr(16, 2), nullptr, 16);
    unsigned DevFun = std::stoul(Pir.substr(18, 2), nullptr, 16);
    char Router[32];
    std::snprintf(Router, sizeof Router, "Router Device: %02x:%02x.%x", Bus, DevFun >> 3, DevFun & 7);
    EXPECT_THAT(R.Out, HasSubstr("PCI Interrupt Routing 1.0 present."));
    EXPECT_THAT(R.Out, HasSubstr(Router));
    // Slot entries: the "Device:" lines of the routing block, which ends at
    // the next line that is not indented.
    size_t Entries = 0;
    std::istringstream Lines(R.Out.substr(R.Out.find("PCI Interrupt Routing")));
    std::string Line;
    std::getline(Lines, Line);
    while (std::getline(Lines, Line) && !Line.empty() && Line[0] == '\t') {
      if (Line.rfind("\tDevice:", 0) == 0) ++Entries;
    }
    EXPECT_EQ(Entries, (Size - 32) / 16);

    // biosdecode looks for the floating pointer in 0xE0000-0xFFFFF only.
    if (!J["mp"].is_null() && J["mp"]["floating_pointer_address"].get<uint32_t>() >= 0xE0000) {
      EXPECT_THAT(R.Out, HasSubstr("Multiprocessor present."));
      char Address[64];
      std::snprintf(Address, sizeof Address, "Configuration Table Address: 0x%08X",
                    J["mp"]["table_address"].get<uint32_t>());
      EXPECT_THAT(R.Out, HasSubstr(Address));
    } else {
      EXPECT_THAT(R.Out, ::testing::Not(HasSubstr("Multiprocessor present.")));
    }
  }
}

}  // namespace

namespace {

TEST(Run, LegacyServicesOfTheReferenceBoardAreReported) {
  nlohmann::json J = RunJson("");
  // Hook modules: placed in an F-segment block, chained on vector 15h, the
  // last one's entry point in the vector table.
  const nlohmann::json& Hooks = J["hook_modules"];
  ASSERT_FALSE(Hooks.is_null());
  ASSERT_EQ(Hooks["modules"].size(), Hooks["count"].get<size_t>());
  ASSERT_FALSE(Hooks["modules"].empty());
  EXPECT_EQ(Hooks["modules"][0]["previous_vector"], "0000:0000");
  for (size_t I = 1; I < Hooks["modules"].size(); ++I) {
    EXPECT_EQ(Hooks["modules"][I]["previous_vector"], Hooks["modules"][I - 1]["entry_point"]);
  }
  ASSERT_EQ(J["vector_table_changes"].size(), 1u);
  EXPECT_EQ(J["vector_table_changes"][0]["vector"], "0x15");
  EXPECT_EQ(J["vector_table_changes"][0]["after"], Hooks["modules"].back()["entry_point"]);
  // Video bracket: text mode around the option ROMs, the VBE mode back after.
  ASSERT_EQ(J["video"]["modes_set"].size(), 2u);
  EXPECT_EQ(J["video"]["modes_set"][0]["mode"], "0x03");
  EXPECT_EQ(J["video"]["mode_at_end"], "0x0118");
  // BBS priorities before and after, A20 flags cleared.
  const nlohmann::json& Boot = J["calls"].back();
  ASSERT_EQ(Boot["member"], "PrepareToBoot");
  ASSERT_FALSE(Boot["outputs"]["bbs"].empty());
  for (auto& E : Boot["outputs"]["bbs"]) {
    EXPECT_EQ(E["priority_before"], "0xFFFE");
    EXPECT_NE(E["priority_after"], "0xFFFE");
  }
  EXPECT_EQ(Boot["outputs"]["sio_flags_after"], "0x00000000");
  // HDD_INFO records of the IDE request: two per controller with the chipset vendor id.
  for (auto& C : J["calls"]) {
    if (C["member"] != "GetPlatformHandle" || C["mode"] != "EfiGetPlatformIdeHandle") continue;
    ASSERT_EQ(C["outputs"]["hdd_info"].size(), 4u);
    EXPECT_EQ(C["outputs"]["hdd_info"][0]["location"], C["outputs"]["handles"][0]);
    EXPECT_EQ(C["outputs"]["hdd_info"][0]["command_base"], "0x01F0");
  }
}

}  // namespace

namespace {

TEST(Calls, RecordsBeyondTheCallersHddInfoArrayAreAFault) {
  fs::path File = ScratchDir() / "hdd.json";
  // The reference board has two IDE controllers with the chipset vendor id: four records.
  WriteFile(File, R"({"calls": [{"member": "GetPlatformHandle", "mode": "EfiGetPlatformIdeHandle", "hdd_info": 2}]})");
  Result R = Csmplat("run --calls " + File.string());
  EXPECT_EQ(R.Status, 1);
  EXPECT_THAT(R.Out, HasSubstr("violation: HDD_INFO record 2: written, but the caller's array holds 2 records"));
  WriteFile(File, R"({"calls": [{"member": "GetPlatformHandle", "mode": "EfiGetPlatformIdeHandle", "hdd_info": 4}]})");
  EXPECT_EQ(Csmplat("run --calls " + File.string()).Status, 0);
}

TEST(Run, AMemoryImageThatCannotBeWrittenIsBadInput) {
  Result R = Csmplat("run --memory-image /no/such/dir/image.bin");
  EXPECT_EQ(R.Status, 2);
  EXPECT_THAT(R.Err, HasSubstr("/no/such/dir/image.bin"));
}

}  // namespace

namespace {

// An area the caller reserved for itself ($PIR here) is not the driver's: a
// call that makes the driver write there without handing it the area shows
// as a violation, and run fails.
TEST(Calls, TheDriverMayNotWriteAnAreaTheCallerKeeps) {
  fs::path File = ScratchDir() / "overwrite.json";
  WriteFile(File, R"({"calls": [
      {"member": "GetRoutingTable"},
      {"member": "GetPlatformInfo", "mode": "EfiGetPlatformBinaryOem16Data", "legacy_segment": "0xF000",
       "legacy_offset": "0x8000", "grant": 0}]})");
  Result R = Csmplat("run --json --calls " + File.string());
  EXPECT_EQ(R.Status, 1);
  nlohmann::json J = nlohmann::json::parse(R.Out);
  ASSERT_EQ(J["pir"]["address"], 0xF8000);  // the first block of the reference board's free F-segment
  ASSERT_EQ(J["calls"][1]["violations"].size(), 1u);
  EXPECT_THAT(J["calls"][1]["violations"][0].get<std::string>(), HasSubstr("0xF8000, which the driver was not given"));
}

}  // namespace

namespace {

// Without a grant of its own, a placement call holds the area the asking
// call sized, however many placements follow: an OEM16 placement answers
// with the string's size, which is no size of the area.
TEST(Calls, RepeatedPlacementsHoldTheAreaTheAskingCallSized) {
  fs::path File = ScratchDir() / "placements.json";
  WriteFile(File, R"({"calls": [
      {"member": "GetPlatformInfo", "mode": "EfiGetPlatformBinaryOem16Data"},
      {"member": "GetPlatformInfo", "mode": "EfiGetPlatformBinaryOem16Data", "legacy_segment": "0xF000",
       "legacy_offset": "0x8000"},
      {"member": "GetPlatformInfo", "mode": "EfiGetPlatformBinaryOem16Data", "legacy_segment": "0xF000",
       "legacy_offset": "0x8000"}]})");
  Result R = Csmplat("run --json --calls " + File.string());
  EXPECT_EQ(R.Status, 0) << R.Err;
  nlohmann::json J = nlohmann::json::parse(R.Out);
  ASSERT_EQ(J["calls"].size(), 3u);
  EXPECT_EQ(J["calls"][0]["outputs"]["table_size"], 32);
  EXPECT_NE(J["calls"][1]["outputs"]["table_size"], 32);
  for (auto& C : J["calls"]) EXPECT_FALSE(C.contains("violations")) << C.dump();
}

// A second call that needs an area the first never reserved is not made.
TEST(Calls, UseReservedWithoutAReservationIsNotMade) {
  fs::path File = ScratchDir() / "unreserved.json";
  WriteFile(File, R"({"calls": [
      {"member": "GetPlatformInfo", "mode": 0, "use_reserved": true},
      {"member": "GetPlatformInfo", "mode": 99}]})");
  nlohmann::json J = RunJson("--calls " + File.string());
  EXPECT_EQ(J["calls"][0]["status_name"], "EFI_NOT_READY");
  EXPECT_THAT(J["calls"][0]["note"].get<std::string>(), HasSubstr("the call was not made"));
  // Modes the driver does not know are passed as given.
  EXPECT_EQ(J["calls"][1]["mode"], "mode 99");
  EXPECT_EQ(J["calls"][1]["status_name"], "EFI_UNSUPPORTED");
}

}  // namespace

namespace {

// Reports carry no host addresses, so two runs of a board can be compared.
TEST(Run, TwoRunsOfABoardPrintTheSame) {
  for (const char* Arguments : {"run", "run --json", "run --board server --json"}) {
    EXPECT_EQ(Csmplat(Arguments).Out, Csmplat(Arguments).Out) << Arguments;
  }
}

}  // namespace

namespace {

void Resum(std::string& Image, uint32_t At, size_t Length, size_t ChecksumAt) {
  Image[At + ChecksumAt] = 0;
  unsigned Sum = 0;
  for (size_t I = 0; I < Length; ++I) Sum += static_cast<uint8_t>(Image[At + I]);
  Image[At + ChecksumAt] = static_cast<char>(256 - Sum % 256);
}

// Consumers skip a candidate whose checksum fails and take the next one.
TEST_F(Inspect, ConsumersTakeTheFirstValidCandidate) {
  std::string Stale = Image;
  uint32_t Pir = Json["pir"]["address"], Fp = Json["mp"]["floating_pointer_address"];
  Stale.replace(0xF0000, 448, Image.substr(Pir, 448));
  Stale[0xF0000 + 31] = static_cast<char>(Stale[0xF0000 + 31] + 1);
  Stale.replace(0xF0400, 16, Image.substr(Fp, 16));
  Stale[0xF0400 + 10] = static_cast<char>(Stale[0xF0400 + 10] + 1);
  Result R = Csmplat("inspect " + Write("stale.img", Stale).string());
  EXPECT_EQ(R.Status, 0) << R.Out;
  EXPECT_THAT(R.Out, HasSubstr("warning: $PIR at 0xF0000: skipped by consumers (the 448 bytes sum to 0x01, expected "
                               "0x00); they take the one at 0xF8020"));
  EXPECT_THAT(R.Out, HasSubstr("  skipped at 0xF0000: the 448 bytes sum to 0x01, expected 0x00\n  at 0xF8020\n"));
  EXPECT_THAT(R.Out, HasSubstr("warning: MP floating pointer at 0xF0400: skipped by consumers (the 16 bytes do not sum "
                               "to 0 (checksum)); they take the one at 0xF5A00"));
  nlohmann::json J = nlohmann::json::parse(Csmplat("inspect --json " + Write("stale.img", Stale).string()).Out);
  EXPECT_EQ(J["pir"]["address"], 0xF8020);
  EXPECT_EQ(J["pir_skipped"][0]["address"], 0xF0000);
  EXPECT_EQ(J["mp"]["floating_pointer_address"], 0xF5A00);
  EXPECT_EQ(J["mp"]["floating_pointers_skipped"][0]["address"], 0xF0400);
}

TEST_F(Inspect, ABadPirSizeIsReportedOnce) {
  std::string Bad = Image;
  uint32_t Pir = Json["pir"]["address"];
  Bad[Pir + 6] = static_cast<char>(0xF0);
  Bad[Pir + 7] = static_cast<char>(0xFF);
  Result R = Csmplat("inspect " + Write("bigpir.img", Bad).string());
  EXPECT_EQ(R.Status, 1);
  EXPECT_LT(R.Out.size(), 20000u);
  EXPECT_THAT(R.Out, HasSubstr("violation: $PIR: table of 65520 bytes at 0xF8020 runs past 0xFFFFF"));
  size_t Said = 0;  // one finding, however many limits the size breaks
  std::istringstream Lines(R.Out);
  for (std::string Line; std::getline(Lines, Line);) Said += Line.rfind("violation: $PIR", 0) == 0;
  EXPECT_EQ(Said, 1u) << R.Out;
  EXPECT_THAT(R.Out, ::testing::Not(HasSubstr("slot entry")));
  EXPECT_THAT(R.Out, HasSubstr("none that a consumer accepts"));
}

// The header's real fault is named, never only "fewer than 44 bytes".
TEST_F(Inspect, MpHeaderFaultsNameTheirCause) {
  uint32_t Fp = Json["mp"]["floating_pointer_address"], Table = Json["mp"]["table_address"];
  struct Case {
    const char* Name;
    std::function<void(std::string&)> Break;
    const char* Message;
  };
  for (const Case& C : {Case{"base length 0", [&](std::string& I) { I[Table + 4] = I[Table + 5] = 0; },
                             "violation: MP table header: base table length 0 is shorter than the header"},
                        Case{"no PCMP there",
                             [&](std::string& I) {
                               I[Fp + 5] = 0x70;  // table pointer 0xF7060
                               Resum(I, Fp, 16, 10);
                             },
                             "violation: MP table header: signature bytes 00 00 00 00, expected \"PCMP\""},
                        Case{"a signature of text", [&](std::string& I) { I[Table + 3] = 'Q'; },
                             "violation: MP table header: signature \"PCMQ\", expected \"PCMP\""},
                        Case{"a signature of other bytes", [&](std::string& I) { I[Table + 1] = '\x01'; },
                             "violation: MP table header: signature bytes 50 01 4D 50, expected \"PCMP\""}}) {
    std::string Broken = Image;
    C.Break(Broken);
    Result R = Csmplat("inspect " + Write("header.img", Broken).string());
    EXPECT_EQ(R.Status, 1) << C.Name;
    EXPECT_THAT(R.Out, HasSubstr(C.Message)) << C.Name;
    EXPECT_THAT(R.Out, ::testing::Not(HasSubstr("fewer than 44 bytes"))) << C.Name;
  }
}

// Every checksum shown says whether it holds, and if not the byte it should be.
TEST_F(Inspect, EveryChecksumSaysOkOrTheByteExpected) {
  uint32_t Pir = Json["pir"]["address"], Fp = Json["mp"]["floating_pointer_address"], Table = Json["mp"]["table_address"];
  uint32_t Extended = Table + Json["mp"]["decoded"]["base_length"].get<uint32_t>();
  auto Byte = [&](uint32_t At) { return static_cast<uint8_t>(Image[At]); };
  auto Hex = [](unsigned V) {
    char T[8];
    std::snprintf(T, sizeof T, "0x%02X", V & 0xFF);
    return std::string(T);
  };
  Result Clean = Csmplat("inspect " + ImagePath.string());
  for (const std::string& Ok : {"checksum " + Hex(Byte(Pir + 31)) + " ok\n", "checksum " + Hex(Byte(Fp + 10)) + " ok, ",
                                "checksums " + Hex(Byte(Table + 7)) + " ok (base), " + Hex(Byte(Table + 42)) + " ok (extended)"}) {
    EXPECT_THAT(Clean.Out, HasSubstr(Ok));
  }
  struct Case {
    uint32_t Bumped;  // the byte made one larger
    std::string Shown;
  } Cases[] = {
      {Pir + 31, "checksum " + Hex(Byte(Pir + 31) + 1) + ", expected " + Hex(Byte(Pir + 31)) + "\n"},
      {Fp + 10, "checksum " + Hex(Byte(Fp + 10) + 1) + ", expected " + Hex(Byte(Fp + 10)) + ", features"},
      {Table + 7, "checksums " + Hex(Byte(Table + 7) + 1) + ", expected " + Hex(Byte(Table + 7)) + " (base), "},
      {Extended + 2, "(base), " + Hex(Byte(Table + 42)) + ", expected " + Hex(Byte(Table + 42) - 1) + " (extended)"},
  };
  for (const Case& C : Cases) {
    std::string Broken = Image;
    Broken[C.Bumped] = static_cast<char>(Broken[C.Bumped] + 1);
    Result R = Csmplat("inspect " + Write("checksum.img", Broken).string());
    EXPECT_THAT(R.Out, HasSubstr(C.Shown)) << R.Out;
  }
}

TEST_F(Inspect, ADumpOfTheUpperSegmentsReadsLikeTheWholeImage) {
  fs::path Upper = Write("upper.img", Image.substr(0xE0000));
  Result R = Csmplat("inspect --json " + Upper.string());
  ASSERT_EQ(R.Status, 0) << R.Out << R.Err;
  nlohmann::json J = nlohmann::json::parse(R.Out);
  EXPECT_EQ(J["base_address"], 0xE0000);
  EXPECT_EQ(J["pir"]["decoded"], Json["pir"]["decoded"]);
  EXPECT_EQ(J["pir"]["decoded"]["miniport"], 0);
  EXPECT_TRUE(J["pir"]["decoded"].contains("checksum"));
  EXPECT_EQ(J["mp"]["decoded"], Json["mp"]["decoded"]);
  EXPECT_EQ(J["mp"]["floating_pointer_decoded"]["revision"], "1.4");
  EXPECT_EQ(J["mp"]["floating_pointer_decoded"]["mode"], "configuration table present, virtual wire");
  EXPECT_EQ(J["mp"]["decoded"]["revision"], "1.4");
  EXPECT_TRUE(J["mp"]["decoded"].contains("extended_checksum"));
  // Any other size needs its base, and must hold the F-segment.
  EXPECT_EQ(Csmplat("inspect " + Write("odd.img", Image.substr(0xD0000)).string()).Status, 2);
  EXPECT_EQ(Csmplat("inspect --base 0xD0000 " + Write("odd.img", Image.substr(0xD0000)).string()).Status, 0);
  Result Short = Csmplat("inspect --base 0xE0000 " + Write("e.img", Image.substr(0xE0000, 0x10000)).string());
  EXPECT_EQ(Short.Status, 2);
  EXPECT_THAT(Short.Err, HasSubstr("holds 0xF0000-0xFFFFF"));
}

TEST(Run, TextDecodesWhatEngineersLookFor) {
  Result R = Csmplat("run");
  ASSERT_EQ(R.Status, 0);
  for (const char* Text :
       {"flags 000F active-low level       bus 0 dev 0x1c INTA -> I/O APIC 2 input 16",
        "flags 0005 active-high edge       bus 8 IRQ 1 -> I/O APIC 2 input 1", "revision 1.4, checksum 0xAF ok",
        "(configuration table present, virtual wire)", "checksums 0x42 ok (base), 0x32 ok (extended)",
        // 0xFF names every local APIC
        "local int  ExtINT flags 0005 active-high edge       bus 8 IRQ 0 -> local APIC all input 0",
        "arguments: 00:1f.2 INTB (bus 0 device 248 function 2 pin 1)", "\nVideo modes\n  modes_set:\n",
        "\nService ROMs\n  - pci_handle none"}) {
    EXPECT_THAT(R.Out, HasSubstr(Text));
  }
  EXPECT_THAT(R.Out, ::testing::Not(HasSubstr("  video:")));
  EXPECT_THAT(R.Out, ::testing::Not(HasSubstr("local APIC 255")));
  EXPECT_THAT(Csmplat("run --trace").Out, HasSubstr("HandleProtocol EFI_LOADED_IMAGE_PROTOCOL -> EFI_SUCCESS"));
}

// run judges what it plays; the tables' rules are check's, and run says
// what they make of its tables instead of ending on "none".
TEST(Run, SaysWhatItJudgedAndPointsToCheck) {
  fs::path Board = fs::path(CSM_SOURCE_DIR) / "tests" / "tool" / "wrong_board.json";
  nlohmann::json Check = nlohmann::json::parse(Csmplat("check --json --board " + Board.string()).Out);
  nlohmann::json Run = nlohmann::json::parse(Csmplat("run --json --board " + Board.string()).Out);
  EXPECT_EQ(Run["check"]["violations"], Check["violations"]);
  Result R = Csmplat("run --board " + Board.string());
  EXPECT_THAT(R.Out, HasSubstr("\nVerdict\n  run: the driver started, no access refused, every table handed over\n  tables: " +
                               Check["violations"].dump() + " violation(s)"));
  EXPECT_THAT(R.Out, HasSubstr("csmplat check --board " + Board.string() + " lists them\n"));
}

TEST(Usage, VersionUnknownCommandsAndDirectoriesAreNamed) {
  Result V = Csmplat("--version");
  EXPECT_EQ(V.Status, 0);
  EXPECT_THAT(V.Out, ::testing::StartsWith("csmplat "));
  Result U = Csmplat("frobnicate --board x");
  EXPECT_EQ(U.Status, 2);
  EXPECT_THAT(U.Err, HasSubstr("unknown command \"frobnicate\""));
  std::string Dir = ScratchDir().string();
  for (const std::string& Command : {"run --board " + Dir, "check --board " + Dir, "inspect " + Dir}) {
    Result R = Csmplat(Command);
    EXPECT_EQ(R.Status, 2) << Command;
    EXPECT_THAT(R.Err, HasSubstr(Dir + ": is a directory")) << Command;
  }
}

// The bounds on the programs a test starts: one that never ends is killed,
// one that prints without end is stopped at the file-size bound, and the
// scratch of a run that was killed goes at the next start while that of a
// running one stays.
TEST(Suite, ProgramsAreBoundedAndScratchOfEndedRunsGoes) {
  Result Endless = Shell("sleep 60", 1);
  EXPECT_EQ(Endless.Status, 124);
  Result Printing = Shell("yes");
  EXPECT_NE(Printing.Status, 0);
  EXPECT_LE(Printing.Out.size(), static_cast<size_t>(kProgramFileBlocks) * 512);
  EXPECT_GT(Printing.Out.size(), 0u);

  // A process that has ended: a child of ours, reaped.
  pid_t Ended = ::fork();
  if (Ended == 0) ::_exit(0);
  ::waitpid(Ended, nullptr, 0);
  fs::path Stale = fs::temp_directory_path() / (kScratchPrefix + std::to_string(Ended));
  fs::path Live = fs::temp_directory_path() / (kScratchPrefix + std::to_string(::getppid()));
  fs::create_directories(Stale);
  fs::create_directories(Live);
  RemoveScratchOfEndedRuns();
  EXPECT_FALSE(fs::exists(Stale));
  EXPECT_TRUE(fs::exists(Live));
  fs::remove_all(Live);
}

// A file without end (/dev/zero) given for any input is read up to the
// size that input can have, then named as too large: nothing grows without
// bound, nothing hangs.
TEST(Usage, AnInputWithoutEndIsNamedAsTooLarge) {
  fs::path Dir = ScratchDir();
  fs::path Board = Dir / "endless_rom.json";
  WriteFile(Board, R"({"name": "endless", "pci": [{"location": "00:00.0", "vendor": 1, "device": 2,
                       "class": "0x060000", "config": {"0x40": {"file": ")" +
                       fs::path("/dev/zero").lexically_relative(Dir).string() + R"("}}}]})");
  std::string Sysfs = (fs::path(CSM_SOURCE_DIR) / "tests" / "tool" / "capture" / "sys").string();
  // A device is memory and read up to 1 MiB (Inspect.ReadsAMemoryDeviceUpTo1MiBOnly); a file is read whole.
  fs::path Oversized = Dir / "oversized.img";
  WriteFile(Oversized, std::string(0x100001, '\0'));
  const struct {
    std::string Arguments, Message;
  } Cases[] = {
      {"inspect " + Oversized.string(), Oversized.string() + ": expected a 1 MiB image of legacy memory"},
      {"run --calls /dev/zero", "/dev/zero: (top level): expected a readable calls file of at most 64 MiB (it holds more than 64 MiB)"},
      {"capture --sysfs " + Sysfs + " --cpuinfo /dev/zero", "/dev/zero: (top level): expected a cpuinfo file of at most 16 MiB (it holds more than 16 MiB)"},
      {"run --board " + Board.string(), "pci[0].config.0x40.file: expected a readable file of at most 16 MiB relative to the board file"},
  };
  for (const auto& C : Cases) {
    Result R = Csmplat(C.Arguments);
    EXPECT_EQ(R.Status, 2) << C.Arguments;
    EXPECT_THAT(R.Err, HasSubstr(C.Message)) << C.Arguments;
  }
  EXPECT_THAT(Csmplat("inspect " + Oversized.string()).Err, HasSubstr("found more than 1048576 bytes"));
  EXPECT_THAT(Csmplat("run --board " + Board.string()).Err, HasSubstr("/dev/zero\" holds more than 16 MiB)"));
}

// Output that cannot be written (a full disk) fails the command, whatever
// it found: a script never takes a half-written report for a whole one.
TEST(Usage, OutputThatCannotBeWrittenFailsTheCommand) {
  std::string Sysfs = (fs::path(CSM_SOURCE_DIR) / "tests" / "tool" / "capture" / "sys").string();
  const std::string Commands[] = {"run >/dev/full",    "run --json >/dev/full",        "check >/dev/full",
                                  "boards >/dev/full", "--help >/dev/full", "run --memory-image /dev/full", "capture --sysfs " + Sysfs + " --output /dev/full"};
  for (const std::string& Command : Commands) {
    Result R = Csmplat(Command);
    EXPECT_EQ(R.Status, 2) << Command;
    EXPECT_THAT(R.Err, HasSubstr("cannot write")) << Command;
  }
}

// A file name that is not UTF-8 (any bytes are a Linux file name) reaches
// the JSON output with its bad bytes replaced, not as a library error.
TEST(Usage, AFileNameThatIsNotUtf8IsPrintedInJson) {
  fs::path Image = ScratchDir() / "image-\xff.img";
  ASSERT_EQ(Csmplat("run --memory-image '" + Image.string() + "'").Status, 0);
  Result R = Csmplat("inspect --json '" + Image.string() + "'");
  EXPECT_EQ(R.Status, 0) << R.Err;
  nlohmann::json J = nlohmann::json::parse(R.Out);
  EXPECT_THAT(J["image"].get<std::string>(), HasSubstr("image-\xEF\xBF\xBD.img"));
}

}  // namespace

namespace {

// A board no real machine can be is check's violation, with the field at
// fault, while run still plays it: here a machine whose second processor has
// an APIC id no MP table can name, as capture writes it from cpuinfo.
TEST(Check, ABoardNoMachineCanBeIsAViolation) {
  fs::path Fixture = fs::path(CSM_SOURCE_DIR) / "tests" / "tool" / "capture";
  std::string CpuInfo = ReadFile(Fixture / "cpuinfo");
  CpuInfo.replace(CpuInfo.rfind("apicid\t\t: 2"), 12, "apicid\t\t: 999");
  fs::path Cpus = ScratchDir() / "cpuinfo";
  WriteFile(Cpus, CpuInfo);
  fs::path Board = ScratchDir() / "x2apic.json";
  Result Capture = Csmplat("capture --sysfs " + (Fixture / "sys").string() + " --cpuinfo " + Cpus.string() +
                           " --dev-mem /no/such/mem --output " + Board.string());
  ASSERT_EQ(Capture.Status, 0) << Capture.Err;
  Result R = Csmplat("check --board " + Board.string());
  EXPECT_EQ(R.Status, 1);
  EXPECT_THAT(R.Out, HasSubstr("violation: board: processors.list[1].apic_id: a local APIC id no larger than 0xFE, "
                               "which an MP table can name (999 is not)"));
  nlohmann::json Run = RunJson("--board " + Board.string());
  nlohmann::json Check = nlohmann::json::parse(Csmplat("check --json --board " + Board.string()).Out);
  EXPECT_EQ(Run["check"]["violations"], Check["violations"]);
}

// A member that fails for want of a component says which section to add.
TEST(Run, AFailedMemberNamesTheMissingComponent) {
  std::ifstream In(fs::path(CSM_SOURCE_DIR) / "boards" / "reference.json");
  nlohmann::json Board = nlohmann::json::parse(In);
  Board.erase("data_hub");
  fs::path File = ScratchDir() / "no_hub.json";
  WriteFile(File, Board.dump());
  nlohmann::json J = nlohmann::json::parse(Csmplat("run --json --board " + File.string()).Out);
  bool Seen = false;
  for (auto& C : J["calls"]) {
    if (C["member"] != "GetPlatformInfo" || C["mode"] != "EfiGetPlatformBinaryMpTable") continue;
    EXPECT_EQ(C["note"], "MP table not built: no data hub protocol (add a `data_hub` section)");
    Seen = true;
    break;
  }
  EXPECT_TRUE(Seen);
}

// A built-in board with one change, written to the scratch folder.
fs::path ChangedBoard(const std::string& Name, const std::function<void(nlohmann::json&)>& Change) {
  std::ifstream In(fs::path(CSM_SOURCE_DIR) / "boards" / (Name + ".json"));
  nlohmann::json Board = nlohmann::json::parse(In);
  Change(Board);
  fs::path File = ScratchDir() / (Name + "_changed.json");
  WriteFile(File, Board.dump());
  return File;
}

// No data hub, no MP table: that is what check names first, and what run's
// verdict says was not handed over, rather than the empty floating pointer.
TEST(Check, AMemberThatHandedNoTableOverComesFirst) {
  fs::path Board = ChangedBoard("reference", [](nlohmann::json& B) { B.erase("data_hub"); });
  Result Check = Csmplat("check --board " + Board.string());
  EXPECT_EQ(Check.Status, 1);
  EXPECT_EQ(Check.Out.substr(0, Check.Out.find('\n')),
            "violation: GetPlatformInfo EfiGetPlatformBinaryMpTable: returned EFI_NOT_FOUND (MP table not built: no data "
            "hub protocol (add a `data_hub` section)): the MP table was not handed over, and what follows about it comes "
            "from that [run.table.not-handed-over]");
  EXPECT_THAT(Check.Out, HasSubstr("violation: MP floating pointer at 0xF5A00: length 0 paragraphs"));
  nlohmann::json J = nlohmann::json::parse(Csmplat("check --json --board " + Board.string()).Out);
  EXPECT_EQ(J["findings"][0]["rule"], "run.table.not-handed-over");
  EXPECT_EQ(J["findings"][1]["rule"], "mp.fp.length");
  Result Run = Csmplat("run --board " + Board.string());
  EXPECT_EQ(Run.Status, 0);  // a member's status is reported, not judged
  EXPECT_THAT(Run.Out, HasSubstr("\n  run: the driver started, no access refused; not handed over: the MP table "
                                 "(GetPlatformInfo EfiGetPlatformBinaryMpTable: EFI_NOT_FOUND, MP table not built: no "
                                 "data hub protocol (add a `data_hub` section))\n"));
  EXPECT_THAT(Csmplat("run").Out, HasSubstr("\n  run: the driver started, no access refused, every table handed over\n"));
}

// A board without a floating pointer still gets its table built and
// copied: it is shown and judged, here two processors with one APIC id.
TEST(Check, TheBuiltMpTableIsJudgedWithoutAFloatingPointer) {
  fs::path Board = ChangedBoard("compact", [](nlohmann::json& B) { B["processors"]["list"][1]["apic_id"] = 0; });
  Result Check = Csmplat("check --board " + Board.string());
  EXPECT_EQ(Check.Status, 1);
  EXPECT_THAT(Check.Out, HasSubstr("violation: MP table built at 0xF8210 (no floating pointer names it), processor 1 "
                                   "(local APIC 0): local APIC id listed twice [mp.processor.duplicate-id]\n"));
  Result Run = Csmplat("run --board " + Board.string());
  EXPECT_THAT(Run.Out, HasSubstr("  no floating pointer where operating systems look for one\n  built and copied to "
                                 "0xF8210, but no floating pointer names it:\n  configuration table at 0xF8210: PCMP"));
  EXPECT_THAT(Run.Out, HasSubstr("    processor  APIC id 0, version 0x14, enabled, signature"));
  nlohmann::json J = RunJson("--board " + Board.string());
  EXPECT_TRUE(J["mp"].is_null());
  EXPECT_EQ(J["mp_built"]["table_address"], 0xF8210);
  EXPECT_EQ(J["mp_built"]["decoded"]["processors"][1]["apic_id"], 0);
  // Where a floating pointer names the table there is nothing more to show.
  EXPECT_FALSE(RunJson("").contains("mp_built"));
}

// The IRQ TranslatePirq hands out lands in configuration byte 0x3C, so the
// HDD_INFO records of a native-mode controller carry it.
TEST(Run, HddInfoSeesTheIrqTranslatePirqGave) {
  nlohmann::json J = RunJson("");
  std::map<std::string, int> Irq;
  for (auto& D : J["routing"]) {
    if (!D["pirq"].is_null()) Irq[D["device"]] = D["irq"];
  }
  size_t Checked = 0;
  for (auto& C : J["calls"]) {
    if (C["mode"] != "EfiGetPlatformIdeHandle") continue;
    for (auto& H : C["outputs"]["hdd_info"]) {
      if (Irq.count(H["location"]) == 0 || H["command_base"] == "0x01F0" || H["command_base"] == "0x0170") continue;
      EXPECT_EQ(H["irq"], Irq[H["location"]]) << H.dump();
      ++Checked;
    }
  }
  EXPECT_GT(Checked, 0u);
}

}  // namespace

namespace {

TEST(Graph, DrawsPinsLinesIrqsInputsAndBridges) {
  fs::path Dot = ScratchDir() / "routing.dot";
  ASSERT_EQ(Csmplat("run --graph " + Dot.string()).Status, 0);
  std::string Text = ReadFile(Dot);
  EXPECT_THAT(Text, ::testing::StartsWith("digraph routing {"));
  for (const char* Line : {"\"00:1c.0\" [shape=trapezium, label=\"00:1c.0\\nbridge to bus 02\"];",
                           "\"00:1c.0\" -> \"02:00.0 INTA\" [style=dotted, arrowhead=none];",
                           "\"02:00.0 INTA\" -> \"PIRQA\";", "\"00:1f.2 INTB\" -> \"PIRQD\";",
                           "\"PIRQA\" -> \"IRQ 11\";", "\"PIRQA\" -> \"I/O APIC input 16\" [style=dashed];",
                           "\"PIRQE\" -> \"I/O APIC input 20\" [style=dashed];"}) {
    EXPECT_THAT(Text, HasSubstr(Line));
  }
  EXPECT_THAT(Text, ::testing::Not(HasSubstr("disagrees")));
  // A legend names every shape and line style the drawing uses.
  EXPECT_THAT(Text, HasSubstr("subgraph \"cluster_legend\" {\n    label=\"legend\";"));
  for (const char* Style : {"shape=trapezium", "shape=ellipse", "shape=octagon", "shape=box3d", "style=dotted",
                            "style=dashed", "color=red"}) {
    EXPECT_THAT(Text.substr(Text.find("cluster_legend")), HasSubstr(Style)) << Style;
  }
  Result Bad = Csmplat("run --graph " + (ScratchDir() / "routing.png").string());
  EXPECT_EQ(Bad.Status, 2);
  EXPECT_THAT(Bad.Err, HasSubstr("expected a file name ending in .dot or .svg"));
  if (Shell("command -v dot").Status != 0) GTEST_SKIP() << "Graphviz is not installed";
  fs::path Svg = ScratchDir() / "routing.svg";
  ASSERT_EQ(Csmplat("run --graph " + Svg.string()).Status, 0);
  EXPECT_THAT(ReadFile(Svg), HasSubstr("<svg"));
}

}  // namespace

namespace {

// diff compares what two runs mean: a one-field board change shows as its
// effect on the routing, not as shifted lines.
TEST(Diff, ShowsABoardChangeAsItsEffect) {
  Result Same = Csmplat("diff reference reference");
  EXPECT_EQ(Same.Status, 0);
  EXPECT_THAT(Same.Out, HasSubstr("no difference"));
  // A report written by run --json is one side as well as a board.
  fs::path Report = ScratchDir() / "reference-report.json";
  WriteFile(Report, Csmplat("run --json").Out);
  EXPECT_EQ(Csmplat("diff " + Report.string() + " reference").Status, 0);

  std::ifstream In(fs::path(CSM_SOURCE_DIR) / "boards" / "reference.json");
  nlohmann::json Board = nlohmann::json::parse(In);
  for (auto& F : Board["pci"]) {
    if (F["location"] == "00:1f.2") F["interrupt_pin"] = 3;  // INTB becomes INTC
  }
  fs::path File = ScratchDir() / "pin_moved.json";
  WriteFile(File, Board.dump());
  Result R = Csmplat("diff reference " + File.string());
  EXPECT_EQ(R.Status, 1) << R.Err;
  EXPECT_THAT(R.Out, HasSubstr("routing decisions\n  - 00:1f.2 INTB: PIRQD IRQ 7\n  + 00:1f.2 INTC: PIRQC IRQ 9\n"));
  EXPECT_THAT(R.Out, ::testing::Not(HasSubstr("$PIR rows")));
  nlohmann::json J = nlohmann::json::parse(Csmplat("diff --json reference " + File.string()).Out);
  ASSERT_FALSE(J["differences"].empty());
  EXPECT_EQ(J["differences"][0]["section"], "routing decisions");
  EXPECT_EQ(J["differences"][0]["after"], nullptr);

  // Ids are counted, not spelled: local APIC 7 comes before 16 and 16 before 20.
  Result Server = Csmplat("diff reference server");
  std::vector<unsigned> Ids;
  std::istringstream Lines(Server.Out.substr(Server.Out.find("MP processors\n")));
  std::string Line;
  std::getline(Lines, Line);
  while (std::getline(Lines, Line) && !Line.empty()) Ids.push_back(std::stoul(Line.substr(Line.find("local APIC ") + 11)));
  EXPECT_GT(Ids.size(), 10u);
  EXPECT_TRUE(std::is_sorted(Ids.begin(), Ids.end())) << Server.Out;
  EXPECT_THAT(Server.Out, HasSubstr("bus 3 dev 0x00 INTD: to APIC 2 input 16, flags 0x000F\n  - I/O INT bus 7 dev 0x02"));

  Result Bad = Csmplat("diff reference " + fs::path(CSM_SOURCE_DIR).string());
  EXPECT_EQ(Bad.Status, 2);
  EXPECT_THAT(Bad.Err, HasSubstr("is a directory"));
}

// A report cut short or edited by hand is refused with the field at fault,
// never read through or answered with a library's message.
TEST(Diff, AMalformedReportNamesTheField) {
  nlohmann::ordered_json Good = nlohmann::ordered_json::parse(Csmplat("run --json").Out);
  const struct {
    std::function<void(nlohmann::ordered_json&)> Damage;
    std::string Message;
  } Cases[] = {
      {[](auto& R) { R["image_entry_point"] = 1; }, "image_entry_point: expected an object"},
      {[](auto& R) { R["calls"][0].erase("member"); }, "calls[0].member: expected a value (the field is missing)"},
      {[](auto& R) { R["calls"] = 5; }, "calls: expected an array"},
      {[](auto& R) { R["calls"].back()["outputs"]["bbs"] = "none"; }, "].outputs.bbs: expected an array"},
      {[](auto& R) { R["mp"]["decoded"]["processors"][1]["enabled"] = 3; }, "mp.decoded.processors[1].enabled: expected true or false"},
      {[](auto& R) { R["pir"]["decoded"]["slots"][0].erase("bus"); }, "pir.decoded.slots[0].bus: expected a number (the field is missing)"},
      {[](auto& R) { R["mp"]["decoded"]["io_interrupts"][0]["flags"] = "0x5"; }, "mp.decoded.io_interrupts[0].flags: expected a number"},
  };
  for (const auto& C : Cases) {
    nlohmann::ordered_json Report = Good;
    C.Damage(Report);
    fs::path File = ScratchDir() / "damaged-report.json";
    WriteFile(File, Report.dump());
    Result R = Csmplat("diff " + File.string() + " reference");
    EXPECT_EQ(R.Status, 2) << C.Message;
    EXPECT_THAT(R.Err, HasSubstr(File.string() + ": not a whole report written by run --json: ")) << C.Message;
    EXPECT_THAT(R.Err, HasSubstr(C.Message));
  }
  // The report of a run whose driver did not start: no calls, routing or tables.
  nlohmann::ordered_json NotStarted = Good;
  for (const char* Key : {"calls", "routing", "pir", "mp"}) NotStarted.erase(Key);
  fs::path Short = ScratchDir() / "not-started.json";
  WriteFile(Short, NotStarted.dump());
  EXPECT_EQ(Csmplat("diff " + Short.string() + " reference").Status, 1);
  fs::path Twice = ScratchDir() / "twice.json";
  WriteFile(Twice, "{\"image_entry_point\": {}, \"image_entry_point\": {}}");
  EXPECT_THAT(Csmplat("diff " + Twice.string() + " reference").Err,
              HasSubstr("twice.json: image_entry_point: expected each key once in an object"));
}

}  // namespace

namespace {

// capture reads a machine's sysfs, cpuinfo and legacy memory into a board
// file that run and check take as it is.
TEST(Capture, WritesABoardFileFromTheFixtureMachine) {
  fs::path Fixture = fs::path(CSM_SOURCE_DIR) / "tests" / "tool" / "capture";
  std::string Memory(0x100000, '\0');
  Memory[0x40E] = static_cast<char>(0xC0);
  Memory[0x40F] = static_cast<char>(0x9F);  // EBDA at 0x9FC00
  Memory.replace(0xF5A00, 4, "_MP_");
  fs::path Mem = ScratchDir() / "capture.mem";
  WriteFile(Mem, Memory);
  fs::path Board = ScratchDir() / "captured.json";
  std::string Sources = "--sysfs " + (Fixture / "sys").string() + " --cpuinfo " + (Fixture / "cpuinfo").string() +
                        " --kernel-log " + (Fixture / "kernel.log").string();
  Result R = Csmplat("capture " + Sources + " --dev-mem " + Mem.string() + " --output " + Board.string());
  ASSERT_EQ(R.Status, 0) << R.Err;
  EXPECT_THAT(R.Err, HasSubstr("0001:00:00.0: PCI segment 1 is beyond legacy boot, skipped"));
  EXPECT_THAT(R.Err, HasSubstr("0000:01:00.0: only the first 64 configuration bytes are readable"));
  nlohmann::json J = nlohmann::json::parse(ReadFile(Board));
  ASSERT_EQ(J["pci"].size(), 6u);
  EXPECT_EQ(J["pci"][2]["location"], "00:1c.0");
  EXPECT_EQ(J["pci"][2]["bridge"]["secondary"], 1);
  EXPECT_FALSE(J["pci"][2].contains("class"));
  EXPECT_EQ(J["pci"][3]["config"]["0x40"].get<std::string>().substr(64), "0B0A80800000000080808080");
  EXPECT_EQ(J["interrupt_router"]["location"], "00:1f.0");
  EXPECT_EQ(J["processors"]["list"][1]["apic_id"], 2);
  EXPECT_EQ(J["data_hub"][0]["signature"], "0x000306C3");  // family 6, model 60, stepping 3
  EXPECT_EQ(J["data_hub"][0]["features"], "0xBFEBFBFF");
  EXPECT_EQ(J["ebda"]["segment"], "0x9FC0");
  EXPECT_EQ(J["mp_floating_pointer"]["area"], "f_segment");
  EXPECT_EQ(J["mp_floating_pointer"]["address"], "0xF5A00");

  nlohmann::json Run = RunJson("--board " + Board.string());
  bool BehindBridge = false;
  for (auto& D : Run["routing"]) BehindBridge = BehindBridge || (D["device"] == "01:00.0" && D["irq"] == 11);
  EXPECT_TRUE(BehindBridge) << Run["routing"].dump();
  EXPECT_EQ(Csmplat("check --board " + Board.string()).Status, 0);

  // Without cpuinfo the processors sysfs lists are taken, numbered as their APIC ids.
  Result Fallback = Csmplat("capture --sysfs " + (Fixture / "sys").string() + " --cpuinfo /no/such/cpuinfo --dev-mem /no/such/mem --kernel-log /no/log");
  ASSERT_EQ(Fallback.Status, 0) << Fallback.Err;
  EXPECT_EQ(nlohmann::json::parse(Fallback.Out)["processors"]["list"].size(), 2u);
  EXPECT_THAT(Fallback.Err, HasSubstr("/no/such/mem: legacy memory not readable"));
  Result None = Csmplat("capture --sysfs /no/such/sys");
  EXPECT_EQ(None.Status, 2);
  EXPECT_THAT(None.Err, HasSubstr("/no/such/sys/bus/pci/devices"));
}

// A legacy BIOS's $PIR in the dump is the machine's wiring: capture writes
// it as the board's port, a row behind a bus-0 bridge with a placeholder for
// the bridge's secondary bus, and warns for each pin the port leaves out.
struct PirRow {
  uint8_t Bus, Device;  // Device: the plain device number
  uint8_t Links[4];
};

std::string LegacyMemoryWithPir(const std::vector<PirRow>& Rows) {
  std::string Memory(0x100000, '\0');
  constexpr size_t At = 0xF1020;
  size_t Size = 32 + 16 * Rows.size();
  auto* P = reinterpret_cast<uint8_t*>(&Memory[At]);
  std::memcpy(P, "$PIR", 4);
  P[5] = 1;  // version 1.0
  P[6] = static_cast<uint8_t>(Size);
  P[7] = static_cast<uint8_t>(Size >> 8);
  P[9] = 0xF8;  // router 00:1f.0
  P[12] = 0x86, P[13] = 0x80, P[14] = 0x2E, P[15] = 0x12;  // compatible with 8086:122E
  for (size_t I = 0; I < Rows.size(); ++I) {
    uint8_t* R = P + 32 + 16 * I;
    R[0] = Rows[I].Bus;
    R[1] = static_cast<uint8_t>(Rows[I].Device << 3);
    for (int Pin = 0; Pin < 4; ++Pin) {
      R[2 + 3 * Pin] = Rows[I].Links[Pin];
      R[3 + 3 * Pin] = 0x20, R[4 + 3 * Pin] = 0x0C;  // IRQs 5, 10, 11
    }
  }
  uint8_t Sum = 0;
  for (size_t I = 0; I < Size; ++I) Sum = static_cast<uint8_t>(Sum + P[I]);
  P[31] = static_cast<uint8_t>(-Sum);
  return Memory;
}

TEST(Capture, WritesTheWiringOfAPirAsTheBoardsPort) {
  fs::path Fixture = fs::path(CSM_SOURCE_DIR) / "tests" / "tool" / "capture";
  std::string Sources = "--sysfs " + (Fixture / "sys").string() + " --cpuinfo " + (Fixture / "cpuinfo").string() +
                        " --kernel-log " + (Fixture / "kernel.log").string();
  const PirRow RootPort = {0, 0x1C, {0x60, 0x61, 0x62, 0x63}};
  const PirRow Card = {1, 0x00, {0x61, 0x62, 0x63, 0x60}};
  const PirRow Chipset = {0, 0x1F, {0x60, 0x63, 0x62, 0x61}};
  struct Case {
    const char* Name;
    std::vector<PirRow> Rows;
    std::vector<std::string> Warnings, Quiet;
  } Cases[] = {
      {"every device but the display", {RootPort, Card, Chipset},
       {"00:02.0 INTA: no row in port captured, nor above it through its bridges"},
       {"01:00.0 INTA", "00:1f.2 INTB"}},
      {"the card only through its root port", {RootPort, Chipset},
       {"00:02.0 INTA: no row", "01:00.0 INTA: no row in port captured; reached only through the row of 00:1c (INTA)"},
       {"00:1f.2 INTB"}},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    fs::path Mem = ScratchDir() / "pir.mem";
    WriteFile(Mem, LegacyMemoryWithPir(C.Rows));
    fs::path Board = ScratchDir() / "captured.json";
    Result R = Csmplat("capture " + Sources + " --dev-mem " + Mem.string() + " --output " + Board.string());
    ASSERT_EQ(R.Status, 0) << R.Err;
    for (const std::string& W : C.Warnings) EXPECT_THAT(R.Err, HasSubstr("csmplat: warning: " + W));
    for (const std::string& Q : C.Quiet) EXPECT_THAT(R.Err, ::testing::Not(HasSubstr(Q + ":"))) << Q;
    nlohmann::json Port = nlohmann::json::parse(ReadFile(Board))["port"];
    EXPECT_EQ(Port["router"], "00:1f.0");
    EXPECT_EQ(Port["compatible_router"]["device"], "0x122E");
    ASSERT_EQ(Port["rows"].size(), C.Rows.size());
    EXPECT_EQ(Port["io_apic"]["id"], 1);  // the ACPI APIC table's
    // The route registers hold IRQs 11 and 10; the rows also allow 5.
    EXPECT_EQ(Port["irq_priorities"], nlohmann::json::parse("[11, 10, 5]"));
    if (C.Rows.size() == 3) {
      EXPECT_EQ(Port["rows"][1]["bus"], "0xEF");
      EXPECT_EQ(Port["rows"][1]["links"], nlohmann::json::parse(R"(["0x61", "0x62", "0x63", "0x60"])"));
      EXPECT_EQ(Port["bridges"][0]["placeholder"], "0xEF");
      EXPECT_EQ(Port["bridges"][0]["location"], "00:1c.0");
    }

    // run loads the driver with the captured wiring: the card behind the
    // root port is routed through its own row's INTB, PIRQB.
    nlohmann::json Run = RunJson("--board " + Board.string());
    for (auto& D : Run["routing"]) {
      if (D["device"] == "01:00.0" && C.Rows.size() == 3) EXPECT_EQ(D["pirq"], "PIRQB") << D.dump();
    }
    EXPECT_EQ(Csmplat("check --board " + Board.string()).Status, 0);
  }
  // A named port stands in for what the $PIR tells.
  fs::path Mem = ScratchDir() / "pir.mem";
  WriteFile(Mem, LegacyMemoryWithPir({RootPort}));
  Result Named = Csmplat("capture " + Sources + " --dev-mem " + Mem.string() + " --port q35");
  ASSERT_EQ(Named.Status, 0) << Named.Err;
  EXPECT_EQ(nlohmann::json::parse(Named.Out)["port"], "q35");
  EXPECT_EQ(Csmplat("capture " + Sources + " --dev-mem " + Mem.string() + " --port nowhere").Status, 2);
}

// What the machine tells of its I/O APIC, local APIC and router comes from
// the ACPI APIC table, the kernel log and a legacy BIOS's tables in memory;
// only what none of them tells is guessed, and said to be.
TEST(Capture, ReadsTheApicsFromWhatTheMachineTells) {
  fs::path Fixture = fs::path(CSM_SOURCE_DIR) / "tests" / "tool" / "capture";
  // The fixture tree without its ACPI table, for a machine that has none.
  fs::path Bare = ScratchDir() / "bare";
  fs::create_directories(Bare);
  fs::copy(Fixture / "sys" / "bus", Bare / "bus", fs::copy_options::recursive);
  fs::path Legacy = ScratchDir() / "legacy.mem";  // a legacy BIOS's memory: the reference board's tables
  ASSERT_EQ(Csmplat("run --memory-image " + Legacy.string()).Status, 0);
  std::string Cpu = " --cpuinfo " + (Fixture / "cpuinfo").string();
  struct Case {
    std::string Sources;
    nlohmann::json IoApic;
    std::string LocalApicVersion, Guessed;  // Guessed: what the note says was guessed, "" for nothing
  } Cases[] = {
      {"--sysfs " + (Fixture / "sys").string() + " --kernel-log " + (Fixture / "kernel.log").string() + " --dev-mem /no/mem",
       {{"id", 1}, {"version", "0x00170011"}}, "0x14", ""},
      {"--sysfs " + Bare.string() + " --kernel-log /no/log --dev-mem " + Legacy.string(),
       {{"id", 2}, {"version", "0x00170020"}}, "0x15", "24 inputs"},
      {"--sysfs " + (Fixture / "sys").string() + " --kernel-log /no/log --dev-mem " + Legacy.string(),
       {{"id", 1}, {"version", "0x00170020"}}, "0x15", "24 inputs"},
      {"--sysfs " + Bare.string() + " --kernel-log /no/log --dev-mem /no/mem", {{"version", "0x00170020"}}, "0x14",
       "version 0x20, 24 inputs, the id (the driver's own)"},
  };
  for (const Case& C : Cases) {
    Result R = Csmplat("capture " + C.Sources + Cpu);
    ASSERT_EQ(R.Status, 0) << C.Sources << R.Err;
    nlohmann::json J = nlohmann::json::parse(R.Out);
    nlohmann::json IoApic = J["io_apic"];
    std::string Comment = IoApic["comment"];
    IoApic.erase("comment");
    EXPECT_EQ(IoApic, C.IoApic) << C.Sources;
    EXPECT_EQ(J["data_hub"][1]["version"], C.LocalApicVersion) << C.Sources;
    EXPECT_EQ(Comment.find("assumed") != std::string::npos, !C.Guessed.empty()) << Comment;
    if (C.Guessed.empty()) {
      EXPECT_THAT(R.Err, ::testing::Not(HasSubstr("guessed"))) << C.Sources;
    } else {
      EXPECT_THAT(R.Err, HasSubstr("I/O APIC: " + C.Guessed + " guessed")) << C.Sources;
    }
  }
  EXPECT_THAT(Csmplat("capture " + Cases[0].Sources + Cpu).Err, HasSubstr("2 I/O APICs; a board describes one"));
  // Revision ids travel in the function's configuration bytes.
  nlohmann::json J = nlohmann::json::parse(
      Csmplat("capture --sysfs " + (Fixture / "sys").string() + Cpu + " --kernel-log /no/log --dev-mem /no/mem").Out);
  EXPECT_EQ(J["pci"][1]["location"], "00:02.0");
  EXPECT_EQ(J["pci"][1]["config"]["0x08"], "06");
  EXPECT_FALSE(J["pci"][0]["config"].contains("0x08"));  // revision 0 is the simulated default
}

}  // namespace
