/*
 * Turns a JSON calls document into PlannedCall values and gives modes and calls their printable
 * names. Text passes from ReadCallsFile, which limits its size, to ParseCalls, which hands each
 * array element in turn to ReadCall. ReadCall chooses the accepted keys by member and leaves the
 * PlannedCall defaults in place where a key is absent. The mode tables serve both directions, so a
 * published name that is printed reads back as the same number.
 */
#include "tools/csmplat/play/calls.h"

#include <cctype>

#include "sim/board.h"
#include "sim/input_file.h"
#include "tools/csmplat/decode/pir_decoder.h"

namespace csmplat {

namespace {

// The index is the mode value given to the driver, so the order is fixed: kModeMpTable, kModeOem16
// and kModeSystemRom in the header must match entries 0, 2 and 5.
const char* const kInfoModes[] = {"EfiGetPlatformBinaryMpTable",  "EfiGetPlatformBinaryOemIntData",
                                  "EfiGetPlatformBinaryOem16Data", "EfiGetPlatformBinaryOem32Data",
                                  "EfiGetPlatformBinaryTpmBinary", "EfiGetPlatformBinarySystemRom",
                                  "EfiGetPlatformPciExpressBase",  "EfiGetPlatformPmmSize",
                                  "EfiGetPlatformEndOfPostMode"};
const char* const kHandleModes[] = {"EfiGetPlatformVgaHandle", "EfiGetPlatformIdeHandle",
                                    "EfiGetPlatformIsaBusHandle", "EfiGetPlatformUsbHandle"};
const char* const kHookModes[] = {"EfiPlatformHookPrepareToScanRom", "EfiPlatformHookShadowServiceRoms",
                                  "EfiPlatformHookAfterRomInit"};

template <size_t N>
std::string NameOf(const char* const (&Names)[N], uint32_t Mode) {
  // A mode past the table still gets a name: 12 with the nine info modes gives "mode 12". ReadMode
  // does not take that spelling back, since it is neither a table name nor starts with a digit.
  return Mode < N ? Names[Mode] : "mode " + std::to_string(Mode);
}

// A mode is a number (any 32-bit value, so that a calls file can try modes
// the driver refuses) or one of the published names.
template <size_t N>
uint32_t ReadMode(const sim::BoardField& Field, const char* const (&Names)[N]) {
  if (Field.Json().is_string()) {
    std::string Text = Field.Json().get<std::string>();
    for (size_t I = 0; I < N; ++I) {
      if (Text == Names[I]) return static_cast<uint32_t>(I);
    }
    // A string that starts with a digit goes on to Uint below, which judges it as a number; other
    // unknown strings get the list of names as their error. The cast is needed because isdigit is
    // undefined for negative char values.
    if (Text.empty() || !(std::isdigit(static_cast<unsigned char>(Text[0])))) {
      std::string List;
      for (const char* Name : Names) List += (List.empty() ? "" : ", ") + std::string(Name);
      Field.Fail("a mode number or one of " + List);
    }
  }
  return static_cast<uint32_t>(Field.Uint(0xFFFFFFFF));
}

bool BoolOr(const sim::BoardField& Call, const char* Key, bool Default) {
  auto F = Call.Optional(Key);
  return F ? F->Bool() : Default;
}

PlannedCall ReadCall(const sim::BoardField& Call) {
  PlannedCall S;
  S.Where = Call.Path();
  S.Member = Call["member"].Choice({"GetPlatformInfo", "GetPlatformHandle", "SmmInit", "PlatformHooks",
                                    "GetRoutingTable", "TranslatePirq", "PrepareToBoot"});
  if (S.Member == "GetPlatformInfo") {
    Call.Only({"member", "mode", "legacy_segment", "legacy_offset", "use_reserved", "reserve", "grant", "copy",
               "comment"});
    S.Mode = ReadMode(Call["mode"], kInfoModes);
    S.Segment = static_cast<uint16_t>(Call.UintOr("legacy_segment", 0, 0xFFFF));
    S.Offset = static_cast<uint16_t>(Call.UintOr("legacy_offset", 0, 0xFFFF));
    S.UseReserved = BoolOr(Call, "use_reserved", false);
    S.Reserve = BoolOr(Call, "reserve", false);
    // Tests whether the keys are present, not their values: legacy_segment 0 beside use_reserved
    // true fails as well, while use_reserved false may stand beside an address.
    if (S.UseReserved && (Call.Has("legacy_segment") || Call.Has("legacy_offset"))) {
      Call["use_reserved"].Fail("either use_reserved or legacy_segment/legacy_offset, not both");
    }
    // Stays empty without the key, so no grant and a grant of 0 bytes remain different. The bound
    // is the 1 MiB of legacy memory.
    if (auto Grant = Call.Optional("grant")) S.Grant = static_cast<uint32_t>(Grant->Uint(0x100000));
    S.Copy = BoolOr(Call, "copy", true);
  } else if (S.Member == "GetPlatformHandle") {
    Call.Only({"member", "mode", "type", "hdd_info", "comment"});
    S.Mode = ReadMode(Call["mode"], kHandleModes);
    S.Type = static_cast<uint16_t>(Call.UintOr("type", 0, 0xFFFF));
    S.HddRecords = static_cast<uint32_t>(Call.UintOr("hdd_info", 0, 64));
  } else if (S.Member == "PlatformHooks") {
    Call.Only({"member", "mode", "type", "comment"});
    S.Mode = ReadMode(Call["mode"], kHookModes);
    S.Type = static_cast<uint16_t>(Call.UintOr("type", 0, 0xFFFF));
  } else if (S.Member == "GetRoutingTable") {
    Call.Only({"member", "pir", "priority", "place", "comment"});
    S.Pir = BoolOr(Call, "pir", true);
    S.Priority = BoolOr(Call, "priority", true);
    // Follows pir unless given, so {"pir": false} alone is accepted and only an explicit place
    // true without pir is refused.
    S.Place = BoolOr(Call, "place", S.Pir);
    if (S.Place && !S.Pir) Call["place"].Fail("false when pir is false (there is no $PIR table to place)");
  } else if (S.Member == "TranslatePirq") {
    Call.Only({"member", "bus", "device", "function", "pin", "comment"});
    // Bus, device and function are kept in 64 bits with no limit given here, so a call can carry
    // values that no PCI address has; only pin is held to a byte.
    S.Bus = Call["bus"].Uint();
    S.Device = Call["device"].Uint();
    S.Function = Call.UintOr("function", 0);
    S.Pin = static_cast<uint8_t>(Call["pin"].Uint(0xFF));
  } else if (S.Member == "PrepareToBoot") {
    Call.Only({"member", "device_type", "boot_flags", "comment"});
    if (auto Type = Call.Optional("device_type")) S.DeviceType = static_cast<uint16_t>(Type->Uint(0xFFFF));
    if (auto Flags = Call.Optional("boot_flags")) S.BootFlags = static_cast<uint32_t>(Flags->Uint(0xFFFFFFFF));
  } else {
    Call.Only({"member", "comment"});
  }
  return S;
}

}  // namespace

std::string InfoModeName(uint32_t Mode) { return NameOf(kInfoModes, Mode); }
std::string HandleModeName(uint32_t Mode) { return NameOf(kHandleModes, Mode); }
std::string HookModeName(uint32_t Mode) { return NameOf(kHookModes, Mode); }

std::string CallName(const PlannedCall& Call) {
  if (Call.Member == "GetPlatformInfo") return Call.Member + " " + InfoModeName(Call.Mode);
  if (Call.Member == "GetPlatformHandle") return Call.Member + " " + HandleModeName(Call.Mode);
  if (Call.Member == "PlatformHooks") return Call.Member + " " + HookModeName(Call.Mode);
  // Device holds the routing row's device byte, so F8h >> 3 is device 1f; with bus 0, function 2
  // and pin 1 the name is "TranslatePirq 00:1f.2 INTB". Values out of range fall through to the
  // bare member name, because the casts would cut them down to some other device's address.
  if (Call.Member == "TranslatePirq" && Call.Bus <= 0xFF && Call.Device <= 0xFF && Call.Function <= 7 && Call.Pin < 4) {
    return Call.Member + " " +
           PciName(static_cast<unsigned>(Call.Bus), static_cast<unsigned>(Call.Device >> 3),
                   static_cast<unsigned>(Call.Function)) +
           " INT" + static_cast<char>('A' + Call.Pin);
  }
  return Call.Member;
}

std::vector<PlannedCall> ParseCalls(const std::string& Text, const std::string& File) {
  nlohmann::json Document = sim::ParseJsonFile(Text, File);
  sim::BoardContext Context{File, ""};
  sim::BoardField Root(Document, "", Context);
  Root.Only({"calls", "comment"});
  sim::BoardField Calls = Root["calls"];
  std::vector<PlannedCall> Result;
  // Keeps the file's order, which is the order of play. An empty array gives an empty list, which
  // RunBoard still treats as a calls file.
  for (size_t I = 0; I < Calls.Size(); ++I) Result.push_back(ReadCall(Calls.At(I)));
  return Result;
}

std::vector<PlannedCall> ReadCallsFile(const std::string& Path) {
  sim::InputFile In = sim::ReadInputFile(Path, sim::kMaxJsonInput);
  if (!In.Read()) {
    throw sim::BoardError(Path, "", "a readable calls file of at most " + sim::SizeText(sim::kMaxJsonInput) + " (it " + In.Problem + ")");
  }
  return ParseCalls(In.Bytes, Path);
}

}  // namespace csmplat
