#include "tools/csmplat/capture/capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "sim/board.h"
#include "sim/input_file.h"
#include "tools/csmplat/capture/capture_port.h"
#include "tools/csmplat/common/format.h"
#include "tools/csmplat/decode/mp_decoder.h"
#include "tools/csmplat/decode/pir_decoder.h"

namespace csmplat {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr size_t kRevisionId = 0x08, kHeaderType = 0x0E, kSecondaryBus = 0x19, kSubordinateBus = 0x1A;
constexpr size_t kInterruptLine = 0x3C, kInterruptPin = 0x3D;
constexpr size_t kBarsStart = 0x10, kDeviceSpecific = 0x40, kConfigSize = 0x100;
constexpr uint8_t kPciBridgeHeader = 1;
constexpr uint32_t kIsaBridgeClass = 0x0601;
constexpr size_t kLegacySize = 0x100000;
constexpr uint32_t kFSegment = 0xF0000;
// The ACPI APIC table (MADT): a 36-byte header, the local APIC address and
// flags, then entries of type and length; an I/O APIC entry (type 1) holds
// its id at byte 2 and its first global system interrupt at byte 8.
constexpr size_t kMadtEntries = 44, kMadtMost = 0x10000;
constexpr uint8_t kMadtIoApic = 1, kMadtIoApicSize = 12;
// The kernel's ring buffer is far smaller; the bound only stops a log that
// never ends.
constexpr size_t kKernelLogMost = 16u << 20, kKernelLogReads = 1u << 20;
constexpr unsigned kAssumedIoApicVersion = 0x20, kAssumedIoApicInputs = 24, kBoardIoApicIdMost = 0x0F;

// /proc/cpuinfo of the largest machines stays well within this.
constexpr size_t kMaxCpuInfo = size_t{16} << 20;

// The first Most bytes of a file, or as many as it holds.
std::vector<uint8_t> ReadBytes(const fs::path& Path, size_t Most) {
  sim::InputFile In = sim::ReadInputFile(Path.string(), Most, true);
  return std::vector<uint8_t>(In.Bytes.begin(), In.Bytes.end());
}

std::string HexText(const std::vector<uint8_t>& Bytes, size_t From, size_t To) {
  std::string Text;
  char Byte[4];
  for (size_t I = From; I < To && I < Bytes.size(); ++I) {
    std::snprintf(Byte, sizeof Byte, "%02X", Bytes[I]);
    Text += Byte;
  }
  return Text;
}

uint16_t Word(const std::vector<uint8_t>& B, size_t At) { return static_cast<uint16_t>(B[At] | B[At + 1] << 8); }
uint32_t Dword(const std::vector<uint8_t>& B, size_t At) { return Word(B, At) | static_cast<uint32_t>(Word(B, At + 2)) << 16; }

// The EDX feature bits of CPUID leaf 1, from the names /proc/cpuinfo gives them.
uint32_t FeatureBits(const std::string& Flags) {
  static const std::map<std::string, int> Bits = {
      {"fpu", 0},     {"vme", 1},   {"de", 2},       {"pse", 3},   {"tsc", 4},   {"msr", 5},   {"pae", 6},
      {"mce", 7},     {"cx8", 8},   {"apic", 9},     {"sep", 11},  {"mtrr", 12}, {"pge", 13},  {"mca", 14},
      {"cmov", 15},   {"pat", 16},  {"pse36", 17},   {"pn", 18},   {"clflush", 19}, {"dts", 21}, {"acpi", 22},
      {"mmx", 23},    {"fxsr", 24}, {"sse", 25},     {"sse2", 26}, {"ss", 27},   {"ht", 28},   {"tm", 29},
      {"ia64", 30},   {"pbe", 31}};
  uint32_t Value = 0;
  std::istringstream Words(Flags);
  std::string W;
  while (Words >> W) {
    auto It = Bits.find(W);
    if (It != Bits.end()) Value |= 1u << It->second;
  }
  return Value;
}

// CPUID leaf 1 EAX from the family, model and stepping /proc/cpuinfo shows.
uint32_t Signature(unsigned Family, unsigned Model, unsigned Stepping) {
  unsigned BaseFamily = std::min(Family, 15u), ExtendedFamily = Family > 15 ? Family - 15 : 0;
  return (Stepping & 0xF) | (Model & 0xF) << 4 | BaseFamily << 8 | (Model >> 4 & 0xF) << 16 | (ExtendedFamily & 0xFF) << 20;
}

// What a legacy BIOS left in memory: the board's ebda and
// mp_floating_pointer sections, and its own MP and $PIR tables, which say
// what Linux does not (I/O APIC and local APIC versions, the router).
struct LegacyMemory {
  Json Ebda, FloatingPointer;
  std::optional<MpTable> Mp;
  std::optional<std::string> PirRouter;
};

struct Cpu {
  unsigned Number = 0, ApicId = 0;
};

// Linux does not show the local APIC's version; a legacy BIOS's MP table
// does, in the bootstrap processor's entry.
Json LocalApicVersionRecord(const LegacyMemory& L) {
  constexpr uint8_t kBootstrapFlag = 0x02;
  if (L.Mp) {
    for (const MpProcessor& P : L.Mp->Processors) {
      if ((P.Flags & kBootstrapFlag) && P.ApicVersion != 0) {
        return {{"type", "apic_version"}, {"version", Hex(P.ApicVersion, 2)}, {"comment", "from the MP table's bootstrap processor"}};
      }
    }
  }
  return {{"type", "apic_version"}, {"version", "0x14"}, {"comment", "not readable from Linux: an integrated local APIC assumed"}};
}

void CaptureProcessors(const CaptureSources& S, const LegacyMemory& L, Captured& Out) {
  sim::InputFile Text = sim::ReadInputFile(S.CpuInfo, kMaxCpuInfo);
  if (Text.TooLarge) throw sim::BoardError(S.CpuInfo, "", "a cpuinfo file of at most " + sim::SizeText(kMaxCpuInfo) + " (it " + Text.Problem + ")");
  std::istringstream In(Text.Bytes);
  std::vector<Cpu> Cpus;
  unsigned Family = 0, Model = 0, Stepping = 0;
  std::string Flags;
  bool HaveApic = false;
  std::string Line;
  while (std::getline(In, Line)) {
    size_t Colon = Line.find(':');
    if (Colon == std::string::npos) continue;
    std::string Key = Line.substr(0, Colon);
    Key.erase(Key.find_last_not_of(" \t") + 1);
    std::string Value = Colon + 2 <= Line.size() ? Line.substr(Colon + 2) : "";
    auto Number = [&] { return static_cast<unsigned>(std::strtoul(Value.c_str(), nullptr, 0)); };
    if (Key == "processor") Cpus.push_back({Number(), Number()});
    if (Key == "apicid" && !Cpus.empty()) {
      Cpus.back().ApicId = Number();
      HaveApic = true;
    }
    if (Cpus.size() == 1) {
      if (Key == "cpu family") Family = Number();
      if (Key == "model") Model = Number();
      if (Key == "stepping") Stepping = Number();
      if (Key == "flags") Flags = Value;
    }
  }
  if (Cpus.empty()) {
    // Without cpuinfo, the processors sysfs lists, numbered as their APIC ids.
    std::error_code Error;
    for (const auto& E : fs::directory_iterator(fs::path(S.Sysfs) / "devices" / "system" / "cpu", Error)) {
      std::smatch M;
      std::string Name = E.path().filename().string();
      if (std::regex_match(Name, M, std::regex("cpu([0-9]+)"))) {
        unsigned N = static_cast<unsigned>(std::stoul(M[1]));
        Cpus.push_back({N, N});
      }
    }
    std::sort(Cpus.begin(), Cpus.end(), [](const Cpu& A, const Cpu& B) { return A.Number < B.Number; });
    if (Cpus.empty()) {
      Out.Notes.push_back("no processors in " + S.CpuInfo + " or " + S.Sysfs + "/devices/system/cpu: one assumed");
      Cpus.push_back({0, 0});
    } else {
      Out.Notes.push_back(S.CpuInfo + " unreadable: APIC ids taken equal to the processor numbers");
    }
  } else if (!HaveApic) {
    Out.Notes.push_back(S.CpuInfo + " shows no apicid: APIC ids taken equal to the processor numbers");
  }
  Json List = Json::array();
  for (const Cpu& C : Cpus) List.push_back({{"number", C.Number}, {"apic_id", C.ApicId}});
  Out.Board["processors"] = {{"bootstrap", Cpus.front().Number}, {"list", List}};
  char Sig[16], Features[16];
  std::snprintf(Sig, sizeof Sig, "0x%08X", Signature(Family, Model, Stepping));
  std::snprintf(Features, sizeof Features, "0x%08X", FeatureBits(Flags));
  Out.Board["data_hub"] = Json::array(
      {{{"type", "identification"}, {"signature", Sig}, {"features", Features}},
       LocalApicVersionRecord(L),
       {{"record_type", 1}, {"data", "00000000"}, {"comment", "the hub's last record, which the driver never reads"}}});
}

LegacyMemory CaptureLegacyMemory(const CaptureSources& S, Captured& Out) {
  LegacyMemory L;
  if (!S.DevMem) return L;
  std::vector<uint8_t> Memory = ReadBytes(*S.DevMem, kLegacySize);
  if (Memory.size() < kLegacySize) {
    Out.Notes.push_back(*S.DevMem + ": legacy memory not readable (" + std::to_string(Memory.size()) +
                        " bytes): no ebda or mp_floating_pointer section");
    return L;
  }
  uint16_t Ebda = Word(Memory, 0x40E);
  if (Ebda != 0) L.Ebda = {{"segment", Hex(Ebda, 4)}};
  std::vector<uint32_t> Found = FindMpFloatingPointers(Memory.data(), Memory.size());
  std::vector<Finding> Ignored;
  for (uint32_t At : Found) {
    if (MpFloatingPointerRejection(Memory.data() + At)) continue;
    auto Pointer = DecodeMpFloatingPointer(Memory.data() + At, At, Ignored);
    if (Pointer && Pointer->TablePointer != 0) L.Mp = DecodeMpTableAt(Memory.data(), Memory.size(), Pointer->TablePointer, Ignored);
    break;
  }
  PirInMemory Pir = ReadPirFromMemory(Memory.data(), Memory.size(), Ignored);
  if (Pir.Accepted && Pir.Table) L.PirRouter = PciName(Pir.Table->RouterBus, Pir.Table->RouterDevice(), Pir.Table->RouterFunction());
  if (Found.empty()) {
    L.FloatingPointer = {{"area", "none"}};
    return L;
  }
  uint32_t At = Found.front();
  std::string Text = Hex(At, 5);
  bool InEbda = Ebda != 0 && At >= Ebda * 16u && At < Ebda * 16u + 1024;
  if (InEbda) {
    L.FloatingPointer = {{"area", "ebda"}, {"address", Text}};
  } else if (At >= kFSegment) {
    L.FloatingPointer = {{"area", "f_segment"}, {"address", Text}};
  } else {
    Out.Notes.push_back("the floating pointer at " + Text + " is neither in the EBDA nor in the F-segment: left out");
  }
  return L;
}

// The id of the I/O APIC that takes the legacy IRQs (the one whose global
// system interrupts start at 0, else the first) from the ACPI APIC table.
std::optional<unsigned> MadtIoApicId(const fs::path& Path, Captured& Out) {
  std::error_code Error;
  if (!fs::exists(Path, Error)) return std::nullopt;
  std::vector<uint8_t> T = ReadBytes(Path, kMadtMost);
  if (T.empty()) {
    Out.Notes.push_back(Path.string() + ": not readable (run as root to read the ACPI APIC table)");
    return std::nullopt;
  }
  if (T.size() < kMadtEntries || std::memcmp(T.data(), "APIC", 4) != 0 || Dword(T, 4) < kMadtEntries ||
      Dword(T, 4) > T.size()) {
    Out.Notes.push_back(Path.string() + ": not an ACPI APIC table of the length it gives (" + std::to_string(T.size()) +
                        " bytes read): not used");
    return std::nullopt;
  }
  size_t Length = Dword(T, 4);
  std::optional<unsigned> First, Legacy;
  unsigned Count = 0;
  for (size_t At = kMadtEntries; At + 2 <= Length && T[At + 1] >= 2 && At + T[At + 1] <= Length; At += T[At + 1]) {
    if (T[At] != kMadtIoApic || T[At + 1] < kMadtIoApicSize) continue;
    ++Count;
    if (!First) First = T[At + 2];
    if (!Legacy && Dword(T, At + 8) == 0) Legacy = T[At + 2];
  }
  if (Count > 1) {
    Out.Notes.push_back(Path.string() + ": " + std::to_string(Count) +
                        " I/O APICs; a board describes one, the one that takes the legacy IRQs");
  }
  return Legacy ? Legacy : First;
}

struct KernelIoApic {
  unsigned Id = 0, Version = 0, Inputs = 0;
};

// Linux logs each I/O APIC it sets up ("IOAPIC[0]: apic_id 0, version 17,
// address 0xfec00000, GSI 0-23"), the one place its version is told.
// /dev/kmsg gives a record per read and EAGAIN at the end, so it is read
// without blocking; EPIPE means records were overwritten meanwhile.
std::optional<KernelIoApic> KernelLogIoApic(const std::string& Path) {
  int Fd = ::open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (Fd < 0) return std::nullopt;
  std::string Log;
  char Buffer[8192];
  for (size_t Reads = 0; Reads < kKernelLogReads && Log.size() < kKernelLogMost; ++Reads) {
    ssize_t N = ::read(Fd, Buffer, sizeof Buffer);
    if (N > 0) {
      Log.append(Buffer, static_cast<size_t>(N));
    } else if (N == 0 || (errno != EINTR && errno != EPIPE)) {
      break;
    }
  }
  ::close(Fd);
  static const std::regex Line("IOAPIC\\[[0-9]+\\]: apic_id ([0-9]+), version ([0-9]+), address 0x[0-9a-f]+, GSI ([0-9]+)-([0-9]+)");
  std::istringstream Lines(Log);
  std::string L;
  while (std::getline(Lines, L)) {
    std::smatch M;
    if (L.find("IOAPIC[") == std::string::npos || !std::regex_search(L, M, Line) || std::stoul(M[3]) != 0) continue;
    unsigned Last = static_cast<unsigned>(std::stoul(M[4]));
    if (Last > 0xFF) continue;
    return KernelIoApic{static_cast<unsigned>(std::stoul(M[1])), static_cast<unsigned>(std::stoul(M[2])) & 0xFF, Last + 1};
  }
  return std::nullopt;
}

// The I/O APIC as the machine describes it: the id from the ACPI APIC table
// (else a legacy BIOS's MP table, else the kernel log), the version from the
// MP table or the kernel log, the inputs from the kernel log; what none of
// them tells is assumed and said so.
void CaptureIoApic(const CaptureSources& S, const LegacyMemory& L, Captured& Out) {
  std::optional<unsigned> Id = MadtIoApicId(fs::path(S.Sysfs) / "firmware" / "acpi" / "tables" / "APIC", Out);
  std::optional<KernelIoApic> Kernel = KernelLogIoApic(S.KernelLog);
  const MpIoApic* Mp = L.Mp && !L.Mp->IoApics.empty() ? &L.Mp->IoApics.front() : nullptr;
  std::vector<std::string> From, Assumed;
  if (Id) {
    From.push_back("id from the ACPI APIC table");
  } else if (Mp) {
    Id = Mp->Id;
    From.push_back("id from the MP table");
  } else if (Kernel) {
    Id = Kernel->Id;
    From.push_back("id from the kernel log");
  }
  std::optional<unsigned> Version;
  if (Mp) {
    Version = Mp->Version;
    From.push_back("version from the MP table");
  } else if (Kernel) {
    Version = Kernel->Version;
    From.push_back("version from the kernel log");
  } else {
    Assumed.push_back("version " + Hex(kAssumedIoApicVersion, 2));
  }
  if (Kernel) {
    From.push_back(std::to_string(Kernel->Inputs) + " inputs from the kernel log");
  } else {
    Assumed.push_back(std::to_string(kAssumedIoApicInputs) + " inputs");
  }
  Json Section;
  if (Id && *Id > kBoardIoApicIdMost) {
    Out.Notes.push_back("I/O APIC id " + std::to_string(*Id) + " does not fit the 4 bits a board gives it: left out");
    Id.reset();
  }
  if (Id) {
    Section["id"] = *Id;
  } else {
    Assumed.push_back("the id (the driver's own)");
  }
  unsigned Inputs = Kernel ? Kernel->Inputs : kAssumedIoApicInputs;
  Section["version"] = Hex((Inputs - 1) << 16 | Version.value_or(kAssumedIoApicVersion), 8);
  std::string Comment;
  for (const std::string& F : From) Comment += (Comment.empty() ? "" : ", ") + F;
  if (!Assumed.empty()) {
    std::string Guess;
    for (const std::string& A : Assumed) Guess += (Guess.empty() ? "" : ", ") + A;
    Comment += (Comment.empty() ? "" : "; ") + Guess + " assumed: not readable here";
    Out.Notes.push_back("I/O APIC: " + Guess + " guessed: neither the ACPI APIC table, a legacy BIOS's MP table in memory nor an "
                        "IOAPIC line in " + S.KernelLog + " tells them");
  }
  Section["comment"] = Comment;
  Out.Board["io_apic"] = Section;
}

}  // namespace

Captured CaptureBoard(const CaptureSources& S) {
  Captured Out;
  Out.Board["name"] = "captured";
  Out.Board["description"] = "written by csmplat capture from a running machine";
  fs::path Devices = fs::path(S.Sysfs) / "bus" / "pci" / "devices";
  std::error_code Error;
  std::vector<fs::path> Functions;
  for (const auto& E : fs::directory_iterator(Devices, Error)) Functions.push_back(E.path());
  if (Error || Functions.empty()) throw sim::BoardError(Devices.string(), "", "PCI functions to read (a sysfs tree)");
  std::sort(Functions.begin(), Functions.end());

  LegacyMemory Memory = CaptureLegacyMemory(S, Out);
  Json Pci = Json::array();
  std::vector<std::string> Locations;
  std::optional<std::string> Router;
  for (const fs::path& P : Functions) {
    unsigned Domain = 0, Bus = 0, Device = 0, Function = 0;
    std::string Name = P.filename().string();
    if (std::sscanf(Name.c_str(), "%x:%x:%x.%x", &Domain, &Bus, &Device, &Function) != 4 || Bus > 0xFF ||
        Device > 0x1F || Function > 7) {
      Out.Notes.push_back(Name + ": not a PCI location, skipped");
      continue;
    }
    if (Domain != 0) {
      Out.Notes.push_back(Name + ": PCI segment " + std::to_string(Domain) + " is beyond legacy boot, skipped");
      continue;
    }
    std::vector<uint8_t> Config = ReadBytes(P / "config", kConfigSize);
    if (Config.size() < kDeviceSpecific) {
      Out.Notes.push_back(Name + ": configuration space unreadable, skipped");
      continue;
    }
    if (Config.size() < kConfigSize) {
      Out.Notes.push_back(Name + ": only the first " + std::to_string(Config.size()) +
                          " configuration bytes are readable (run as root for all 256)");
    }
    char Location[16], Id[8];
    std::snprintf(Location, sizeof Location, "%02x:%02x.%x", Bus, Device, Function);
    Json F;
    F["location"] = Location;
    std::snprintf(Id, sizeof Id, "0x%04X", Word(Config, 0));
    F["vendor"] = Id;
    std::snprintf(Id, sizeof Id, "0x%04X", Word(Config, 2));
    F["device"] = Id;
    uint32_t Class = static_cast<uint32_t>(Config[0x0B] << 16 | Config[0x0A] << 8 | Config[0x09]);
    if ((Config[kHeaderType] & 0x7F) == kPciBridgeHeader) {
      F["bridge"] = {{"secondary", Config[kSecondaryBus]}, {"subordinate", Config[kSubordinateBus]}};
    } else {
      char Text[16];
      std::snprintf(Text, sizeof Text, "0x%06X", Class);
      F["class"] = Text;
    }
    if (Config[kInterruptPin] >= 1 && Config[kInterruptPin] <= 4) F["interrupt_pin"] = Config[kInterruptPin];
    F["interrupt_line"] = Config[kInterruptLine];
    // The revision id, the BARs and the device-specific bytes (the router's
    // route registers), each up to its last nonzero byte: the simulated
    // function starts zeroed.
    Json Bytes;
    auto Put = [&](const char* Key, size_t From, size_t To) {
      while (To > From && Config[To - 1] == 0) --To;
      if (To > From) Bytes[Key] = HexText(Config, From, To);
    };
    Put("0x08", kRevisionId, kRevisionId + 1);
    Put("0x10", kBarsStart, kInterruptLine);
    Put("0x40", kDeviceSpecific, Config.size());
    if (!Bytes.empty()) F["config"] = Bytes;
    // The interrupt router of a PC is its ISA (LPC) bridge on bus 0.
    if (!Router && Bus == 0 && (Class >> 8) == kIsaBridgeClass) Router = Location;
    Locations.push_back(Location);
    Pci.push_back(F);
  }
  Out.Board["pci"] = Pci;
  // A legacy BIOS's $PIR names the router it programs; trust it over the guess.
  if (Memory.PirRouter && std::find(Locations.begin(), Locations.end(), *Memory.PirRouter) != Locations.end()) {
    Router = Memory.PirRouter;
  }
  if (Router) {
    Out.Board["interrupt_router"] = {{"location", *Router}};
  } else {
    Out.Notes.push_back("no ISA bridge on bus 0 and no $PIR in memory: the machine has no interrupt router a legacy "
                        "BIOS programs, so no interrupt_router section; the driver's $PIR names a router this "
                        "board lacks, which check reports");
  }
  CaptureProcessors(S, Memory, Out);
  CaptureIoApic(S, Memory, Out);
  if (!Memory.Ebda.is_null()) Out.Board["ebda"] = Memory.Ebda;
  if (!Memory.FloatingPointer.is_null()) Out.Board["mp_floating_pointer"] = Memory.FloatingPointer;
  CapturePort(S, Out);
  return Out;
}

}  // namespace csmplat
