/*
 * Builds a board description in JSON from what a running Linux system shows of itself.
 * CaptureBoard reads the PCI functions from sysfs, then has CaptureProcessors and
 * CaptureLegacyMemory add their sections to the same Captured object. Gaps in the data mostly
 * become notes beside the board, and a section or function is left out or filled with an assumed
 * value. Only a missing PCI tree and an oversized cpuinfo file are thrown as errors here.
 */
#include "tools/csmplat/core/capture.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "sim/board.h"
#include "sim/input_file.h"
#include "tools/csmplat/core/mp_decoder.h"

namespace csmplat {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Offsets in PCI configuration space. Those below 0x40 belong to the standard header, which is why
// CaptureBoard asks for at least that many bytes before it uses them.
constexpr size_t kHeaderType = 0x0E, kSecondaryBus = 0x19, kSubordinateBus = 0x1A;
constexpr size_t kInterruptLine = 0x3C, kInterruptPin = 0x3D;
constexpr size_t kBarsStart = 0x10, kDeviceSpecific = 0x40, kConfigSize = 0x100;
constexpr uint8_t kPciBridgeHeader = 1;
constexpr uint32_t kIsaBridgeClass = 0x0601;
constexpr size_t kLegacySize = 0x100000;
constexpr uint32_t kFSegment = 0xF0000;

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
  // Stops at the end of Bytes even if To lies beyond it.
  for (size_t I = From; I < To && I < Bytes.size(); ++I) {
    std::snprintf(Byte, sizeof Byte, "%02X", Bytes[I]);
    Text += Byte;
  }
  return Text;
}

uint16_t Word(const std::vector<uint8_t>& B, size_t At) { return static_cast<uint16_t>(B[At] | B[At + 1] << 8); }

// The EDX feature bits of CPUID leaf 1, from the names /proc/cpuinfo gives them.
uint32_t FeatureBits(const std::string& Flags) {
  // Bits 10 and 20 have no name here, and names that are not in the map are passed over, so flags
  // of other CPUID leaves do no harm.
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
  // Family 6, model 0x9E, stepping 10 gives 0x000906EA: the model is split into E at bit 4 and 9
  // at bit 16. Family 0x17 does not fit four bits, so it becomes 15 at bit 8 and 8 at bit 20; with
  // model 1 and stepping 1 that is 0x00800F11.
  return (Stepping & 0xF) | (Model & 0xF) << 4 | BaseFamily << 8 | (Model >> 4 & 0xF) << 16 | (ExtendedFamily & 0xFF) << 20;
}

struct Cpu {
  unsigned Number = 0, ApicId = 0;
};

// Takes the processors from cpuinfo, else from sysfs, else assumes one, so that the list is never
// empty when its first entry is named as the bootstrap processor.
void CaptureProcessors(const CaptureSources& S, Captured& Out) {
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
    // Keys are padded with tabs before the colon. A key of blanks alone becomes empty, because
    // npos + 1 is 0.
    Key.erase(Key.find_last_not_of(" \t") + 1);
    // Skips the colon and the space after it. A line that ends at its colon gives an empty value;
    // substr would throw there without the test.
    std::string Value = Colon + 2 <= Line.size() ? Line.substr(Colon + 2) : "";
    auto Number = [&] { return static_cast<unsigned>(std::strtoul(Value.c_str(), nullptr, 0)); };
    // The APIC id starts out as the processor number and keeps that value unless an apicid line
    // follows.
    if (Key == "processor") Cpus.push_back({Number(), Number()});
    if (Key == "apicid" && !Cpus.empty()) {
      Cpus.back().ApicId = Number();
      HaveApic = true;
    }
    // Family, model, stepping and flags come from the first processor's block alone; the next
    // processor line makes the count 2 and ends this.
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
      // The whole name has to match: cpu0 does, cpufreq does not.
      if (std::regex_match(Name, M, std::regex("cpu([0-9]+)"))) {
        unsigned N = static_cast<unsigned>(std::stoul(M[1]));
        Cpus.push_back({N, N});
      }
    }
    // Directory order is arbitrary. Sorting by number puts 2 before 10 and makes the lowest one
    // the bootstrap processor.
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
  // Without processors from cpuinfo, family, model, stepping and flags are still empty, so both
  // texts come out as 0x00000000.
  std::snprintf(Sig, sizeof Sig, "0x%08X", Signature(Family, Model, Stepping));
  std::snprintf(Features, sizeof Features, "0x%08X", FeatureBits(Flags));
  Out.Board["data_hub"] = Json::array(
      {{{"type", "identification"}, {"signature", Sig}, {"features", Features}},
       {{"type", "apic_version"}, {"version", "0x14"}, {"comment", "not readable from Linux: an integrated local APIC assumed"}},
       {{"record_type", 1}, {"data", "00000000"}, {"comment", "the hub's last record, which the driver never reads"}}});
}

void CaptureLegacyMemory(const CaptureSources& S, Captured& Out) {
  if (!S.DevMem) return;
  std::vector<uint8_t> Memory = ReadBytes(*S.DevMem, kLegacySize);
  if (Memory.size() < kLegacySize) {
    Out.Notes.push_back(*S.DevMem + ": legacy memory not readable (" + std::to_string(Memory.size()) +
                        " bytes): no ebda or mp_floating_pointer section");
    return;
  }
  // The word at 0x40E in the BIOS data area is the EBDA's segment: 0x9FC0 stands for address
  // 0x9FC00. Zero means there is none.
  uint16_t Ebda = Word(Memory, 0x40E);
  char Text[16];
  if (Ebda != 0) {
    std::snprintf(Text, sizeof Text, "0x%04X", Ebda);
    Out.Board["ebda"] = {{"segment", Text}};
  }
  std::vector<uint32_t> Found = FindMpFloatingPointers(Memory.data(), Memory.size());
  if (Found.empty()) {
    // Says that memory was read and holds no floating pointer, unlike a missing section, which is
    // what unreadable memory leaves.
    Out.Board["mp_floating_pointer"] = {{"area", "none"}};
    return;
  }
  uint32_t At = Found.front();
  std::snprintf(Text, sizeof Text, "0x%05X", At);
  // Only the first KiB of the EBDA counts: for segment 0x9FC0 that is 0x9FC00-0x9FFFF.
  bool InEbda = Ebda != 0 && At >= Ebda * 16u && At < Ebda * 16u + 1024;
  if (InEbda) {
    Out.Board["mp_floating_pointer"] = {{"area", "ebda"}, {"address", Text}};
  } else if (At >= kFSegment) {
    Out.Board["mp_floating_pointer"] = {{"area", "f_segment"}, {"address", Text}};
  } else {
    Out.Notes.push_back(std::string("the floating pointer at ") + Text + " is neither in the EBDA nor in the F-segment: left out");
  }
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
  // A board without PCI functions is of no use, so both a failed listing and an empty one end the
  // capture.
  if (Error || Functions.empty()) throw sim::BoardError(Devices.string(), "", "PCI functions to read (a sysfs tree)");
  // The names have fixed-width hexadecimal fields, so text order is location order. It sets the
  // order of the pci list and which ISA bridge is met first.
  std::sort(Functions.begin(), Functions.end());

  Json Pci = Json::array();
  std::optional<std::string> Router;
  for (const fs::path& P : Functions) {
    unsigned Domain = 0, Bus = 0, Device = 0, Function = 0;
    std::string Name = P.filename().string();
    // "0000:00:1f.0" gives domain 0, bus 0, device 0x1F and function 0. The limits are those of
    // PCI and also keep Location within its buffer.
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
    // A short read is no reason to skip the function: the header is complete, and the bytes that
    // came are used.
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
    // The mask removes the multi-function bit, so 0x81 is a bridge as well. A bridge is written
    // with its bus numbers in place of a class.
    if ((Config[kHeaderType] & 0x7F) == kPciBridgeHeader) {
      F["bridge"] = {{"secondary", Config[kSecondaryBus]}, {"subordinate", Config[kSubordinateBus]}};
    } else {
      char Text[16];
      std::snprintf(Text, sizeof Text, "0x%06X", Class);
      F["class"] = Text;
    }
    // 0 means that the function uses no pin, and values above 4 name none, so the member is left
    // out.
    if (Config[kInterruptPin] >= 1 && Config[kInterruptPin] <= 4) F["interrupt_pin"] = Config[kInterruptPin];
    F["interrupt_line"] = Config[kInterruptLine];
    // BARs and the device-specific bytes (the router's route registers),
    // each up to its last nonzero byte: the simulated function starts zeroed.
    Json Bytes;
    auto Put = [&](const char* Key, size_t From, size_t To) {
      while (To > From && Config[To - 1] == 0) --To;
      if (To > From) Bytes[Key] = HexText(Config, From, To);
    };
    // Ends before 0x3C, because the interrupt line and pin have members of their own.
    Put("0x10", kBarsStart, kInterruptLine);
    // With only 64 readable bytes this range is empty and adds nothing.
    Put("0x40", kDeviceSpecific, Config.size());
    if (!Bytes.empty()) F["config"] = Bytes;
    // The interrupt router of a PC is its ISA (LPC) bridge on bus 0.
    if (!Router && Bus == 0 && (Class >> 8) == kIsaBridgeClass) Router = Location;
    Pci.push_back(F);
  }
  Out.Board["pci"] = Pci;
  if (Router) {
    Out.Board["interrupt_router"] = {{"location", *Router}};
  } else {
    Out.Notes.push_back("no ISA bridge on bus 0: no interrupt_router section");
  }
  CaptureProcessors(S, Out);
  // A fixed value, not a reading: 0x17 in bits 23-16 is the highest input, which makes 24.
  Out.Board["io_apic"] = {{"version", "0x00170020"},
                          {"comment", "not readable from Linux: the common 24-input I/O APIC assumed"}};
  CaptureLegacyMemory(S, Out);
  return Out;
}

}  // namespace csmplat
