/*
 * Reads a board description in JSON and fills a simulated Machine from it. A BoardField wraps one
 * JSON value with its path and file, so a value of the wrong shape ends in a BoardError that names
 * the field. LoadBoard parses the text, refuses repeated keys and unknown sections, and then runs
 * the section loaders in the order of kSections, whatever order the board uses. The loaders read
 * through BoardField and write into the Machine as they go, so a load that throws leaves behind
 * what was set before the error.
 */
#include "sim/board.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

#include "sim/input_file.h"
#include "uefi/hob.h"
// the board port the driver runs with
#include "sim/board_port.h"
// routing model headers
#include "sim/interrupt_router.h"
// mptable model headers
#include "sim/data_hub.h"
#include "sim/io_apic.h"
#include "sim/mp_legacy_memory.h"
#include "sim/mp_services.h"
// legacy model headers
#include "sim/bbs_table.h"
#include "sim/firmware_volume.h"
#include "sim/legacy_bios.h"
#include "sim/video_bios.h"
// tool model headers
#include "sim/policy_protocols.h"

namespace sim {

// ---------------------------------------------------------------- fields

BoardError::BoardError(std::string FileName, std::string FieldPath, std::string ExpectedText)
    : std::runtime_error(FileName + ": " + (FieldPath.empty() ? std::string("(top level)") : FieldPath) +
                         ": expected " + ExpectedText),
      File(std::move(FileName)),
      Field(std::move(FieldPath)),
      Expected(std::move(ExpectedText)) {}

// Throws, and the callers rely on its not returning: Guid, for one, dereferences its result right
// after the check.
void BoardField::Fail(const std::string& Expected) const { throw BoardError(Context_->File, Path_, Expected); }

// Answers false for a value that is not an object instead of failing; Optional makes that
// distinction itself.
bool BoardField::Has(const std::string& Key) const { return Value_->is_object() && Value_->contains(Key); }

// Builds the child's path for messages, such as "pci[0].vendor", with no leading dot at the top
// level. A missing key is reported under the child's path, not the parent's.
BoardField BoardField::operator[](const std::string& Key) const {
  if (!Value_->is_object()) Fail("an object");
  auto It = Value_->find(Key);
  std::string Child = Path_.empty() ? Key : Path_ + "." + Key;
  if (It == Value_->end()) throw BoardError(Context_->File, Child, "a value (the field is missing)");
  return BoardField(*It, Child, *Context_);
}

// Only an absent key gives nullopt. A key with the value null counts as present and fails later,
// when it is read as a number or string.
std::optional<BoardField> BoardField::Optional(const std::string& Key) const {
  if (!Has(Key)) {
    if (!Value_->is_object()) Fail("an object");
    return std::nullopt;
  }
  return (*this)[Key];
}

// An empty array gives 0, so the loaders' loops simply do nothing for it.
size_t BoardField::Size() const {
  if (!Value_->is_array()) Fail("an array");
  return Value_->size();
}

BoardField BoardField::At(size_t Index) const {
  if (!Value_->is_array() || Index >= Value_->size()) Fail("an array with an element " + std::to_string(Index));
  return BoardField((*Value_)[Index], Path_ + "[" + std::to_string(Index) + "]", *Context_);
}

// nlohmann::json keeps its members sorted, so the keys come in text order and not in the order of
// the file.
std::vector<std::string> BoardField::Keys() const {
  if (!Value_->is_object()) Fail("an object");
  std::vector<std::string> Result;
  for (auto It = Value_->begin(); It != Value_->end(); ++It) Result.push_back(It.key());
  return Result;
}

// Accepts a JSON integer or a string such as "0x1F", and checks both against Max at the end. A
// number with a fraction or exponent, even 1.0, is a floating-point value to the parser and ends
// in the last branch.
uint64_t BoardField::Uint(uint64_t Max) const {
  uint64_t Value = 0;
  std::string Range = "an unsigned number no larger than " + Hex(Max);
  if (Value_->is_number_unsigned()) {
    Value = Value_->get<uint64_t>();
  } else if (Value_->is_number_integer()) {
    // Tested before the cast, which would turn -1 into 0xFFFFFFFFFFFFFFFF.
    if (Value_->get<int64_t>() < 0) Fail(Range);
    Value = static_cast<uint64_t>(Value_->get<int64_t>());
  } else if (Value_->is_string()) {
    // A string is hex and says so: digits without "0x" ("010601") could be
    // meant either way, so they are refused rather than read as decimal.
    std::string Text = Value_->get<std::string>();
    bool IsHex = Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X');
    std::string Digits = IsHex ? Text.substr(2) : std::string();
    // Sixteen hex digits are exactly 64 bits, so the limit keeps std::stoull from throwing
    // out_of_range.
    if (!IsHex || Digits.size() > 16u) Fail(Range + " (a JSON number, or hex as \"0x..\")");
    // std::stoull stops quietly at the first character it cannot use and would read "1G" as 1, so
    // every digit is checked first.
    for (char C : Digits) {
      if (!std::isxdigit(static_cast<unsigned char>(C))) Fail(Range + " (a JSON number, or hex as \"0x..\")");
    }
    Value = std::stoull(Digits, nullptr, 16);
  } else {
    Fail(Range);
  }
  if (Value > Max) Fail(Range);
  return Value;
}

// Max applies to a value the board gives; Default is returned as it is.
uint64_t BoardField::UintOr(const std::string& Key, uint64_t Default, uint64_t Max) const {
  auto Field = Optional(Key);
  return Field ? Field->Uint(Max) : Default;
}

bool BoardField::Bool() const {
  if (!Value_->is_boolean()) Fail("true or false");
  return Value_->get<bool>();
}

std::string BoardField::String() const {
  if (!Value_->is_string()) Fail("a string");
  return Value_->get<std::string>();
}

// A value that is no string and a string that is no GUID both end as nullopt and share one
// message.
EFI_GUID BoardField::Guid() const {
  auto G = Value_->is_string() ? GuidFromString(Value_->get<std::string>()) : std::nullopt;
  if (!G) Fail("a GUID as \"XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX\"");
  return *G;
}

// Takes hex text, or an object that names a file whose raw content is used unconverted. An empty
// string gives an empty vector.
std::vector<uint8_t> BoardField::Bytes() const {
  if (Value_->is_object()) {
    Only({"file"});
    std::string Relative = (*this)["file"].String();
    // An empty BaseDir marks a built-in board, which has no directory to resolve a path against.
    if (Context_->BaseDir.empty()) Fail("hex bytes (a built-in board cannot name files)");
    if (Relative.empty() || Relative[0] == '/') Fail("a path relative to the board file");
    InputFile In = ReadInputFile(Context_->BaseDir + "/" + Relative, kMaxContentFile);
    if (!In.Read()) {
      (*this)["file"].Fail("a readable file of at most " + SizeText(kMaxContentFile) + " relative to the board file (\"" +
                           Relative + "\" " + In.Problem + ")");
    }
    return std::vector<uint8_t>(In.Bytes.begin(), In.Bytes.end());
  }
  if (!Value_->is_string()) Fail("hex bytes as a string, or {\"file\": path}");
  std::string Digits;
  for (char C : Value_->get<std::string>()) {
    // Blanks are dropped before the digits are paired, so "86 80" and "8680" both give 0x86, 0x80.
    if (std::isspace(static_cast<unsigned char>(C))) continue;
    if (!std::isxdigit(static_cast<unsigned char>(C))) Fail("hex bytes (only 0-9, a-f and blanks)");
    Digits += C;
  }
  // Must come before the loop below, which would otherwise read a lone last digit as a whole byte.
  if (Digits.size() % 2 != 0) Fail("hex bytes (an even number of digits)");
  std::vector<uint8_t> Result;
  for (size_t I = 0; I < Digits.size(); I += 2) {
    Result.push_back(static_cast<uint8_t>(std::stoul(Digits.substr(I, 2), nullptr, 16)));
  }
  return Result;
}

std::string BoardField::Choice(std::initializer_list<const char*> Words) const {
  // A value of another type becomes an empty string, so it matches none of the offered words and
  // gets the same message as a wrong word.
  std::string Text = Value_->is_string() ? Value_->get<std::string>() : std::string();
  std::string List;
  for (const char* W : Words) {
    if (Text == W) return Text;
    // The list grows while the search runs, so it is complete when no word has matched.
    List += (List.empty() ? "" : ", ") + std::string("\"") + W + "\"";
  }
  Fail("one of " + List);
}

// Refuses the first key not in the list, so that a misspelled optional field is an error and not a
// silent default. The path in the error is that of the unknown key.
void BoardField::Only(std::initializer_list<const char*> Keys) const {
  if (!Value_->is_object()) Fail("an object");
  for (auto It = Value_->begin(); It != Value_->end(); ++It) {
    bool Known = false;
    for (const char* K : Keys) Known = Known || It.key() == K;
    if (!Known) {
      std::string List;
      for (const char* K : Keys) List += (List.empty() ? "" : ", ") + std::string(K);
      throw BoardError(Context_->File, Path_.empty() ? It.key() : Path_ + "." + It.key(),
                       "no such field here (known: " + List + ")");
    }
  }
}

std::optional<std::array<uint8_t, 3>> ParsePciLocation(const std::string& Text) {
  unsigned Bus = 0, Device = 0, Function = 0;
  char Tail = 0;
  // The fourth conversion catches trailing text: "00:1f.0" fills three values and passes, while
  // "00:1f.00" also fills Tail, returns 4 and is refused.
  if (std::sscanf(Text.c_str(), "%2x:%2x.%1x%c", &Bus, &Device, &Function, &Tail) != 3) return std::nullopt;
  // Two hex digits can name a device up to 0xFF, but PCI has 32 devices per bus and 8 functions
  // per device: "00:20.0" is device 32 and is refused.
  if (Bus > 255 || Device > 31 || Function > 7) return std::nullopt;
  return std::array<uint8_t, 3>{static_cast<uint8_t>(Bus), static_cast<uint8_t>(Device),
                                static_cast<uint8_t>(Function)};
}

// ---------------------------------------------------------------- core sections

namespace {

// "pci": the functions in handle order.
//   {"location": "00:1f.0", "vendor": "0x8086", "device": "0x...", "class": "0x060100",
//    "bridge": {"secondary": 2, "subordinate": 2}, "rom": "none" | "legacy" | "non_legacy",
//    "interrupt_pin": 1, "interrupt_line": 11, "config": {"0x44": "00"}}
void LoadPci(Machine& M, const BoardField& Section) {
  for (size_t I = 0; I < Section.Size(); ++I) {
    BoardField F = Section.At(I);
    F.Only({"location", "vendor", "device", "class", "bridge", "rom", "interrupt_pin", "interrupt_line", "config",
            "comment"});
    auto Location = ParsePciLocation(F["location"].String());
    if (!Location) F["location"].Fail("a PCI location \"bb:dd.f\" in hex (device up to 1f, function up to 7)");
    auto [Bus, Device, Function] = *Location;
    // Looks among the functions added so far, so of two entries with one location the second is
    // reported.
    if (M.FindPci(Bus, Device, Function) != nullptr) F["location"].Fail("a location not listed before");
    auto Vendor = static_cast<uint16_t>(F["vendor"].Uint(0xFFFF));
    auto DeviceId = static_cast<uint16_t>(F["device"].Uint(0xFFFF));
    PciFunction* Added = nullptr;
    if (auto Bridge = F.Optional("bridge")) {
      Bridge->Only({"secondary", "subordinate"});
      auto Secondary = static_cast<uint8_t>((*Bridge)["secondary"].Uint(0xFF));
      // Without "subordinate" the bridge has just its secondary bus behind it.
      auto Subordinate = static_cast<uint8_t>(Bridge->UintOr("subordinate", Secondary, 0xFF));
      Added = &M.AddPciBridge(Bus, Device, Function, Secondary, Subordinate, Vendor, DeviceId);
      if (F.Has("class")) F["class"].Fail("no class on a bridge (bridges are class 0x060400)");
    } else {
      auto Class = static_cast<uint32_t>(F["class"].Uint(0xFFFFFF));
      // Splits the 24-bit class code from the top: 0x060100 becomes base class 0x06, subclass 0x01
      // and interface 0x00.
      Added = &M.AddPciFunction(Bus, Device, Function, Vendor, DeviceId, static_cast<uint8_t>(Class >> 16),
                                static_cast<uint8_t>(Class >> 8), static_cast<uint8_t>(Class));
    }
    if (auto Rom = F.Optional("rom")) {
      std::string Kind = Rom->Choice({"none", "legacy", "non_legacy"});
      Added->Rom = Kind == "legacy" ? RomKind::Legacy : Kind == "non_legacy" ? RomKind::NonLegacy : RomKind::None;
    }
    // 0x3D is the interrupt pin register, where 0 means no pin and 1 to 4 are INTA to INTD; 0x3C
    // is the interrupt line, with 0xFF for not connected. Both are written before "config" is
    // read, so bytes given there for these offsets take precedence.
    Added->Config[0x3D] = static_cast<uint8_t>(F.UintOr("interrupt_pin", 0, 4));
    Added->Config[0x3C] = static_cast<uint8_t>(F.UintOr("interrupt_line", 0xFF, 0xFF));
    if (auto Config = F.Optional("config")) {
      for (const std::string& Key : Config->Keys()) {
        // The key is data too, an offset into configuration space. It is wrapped in a BoardField
        // of its own so that Uint parses it and errors carry its path. As a string it must be
        // written in hex: "0x44" works, "68" does not.
        BoardField Offset((*Config)[Key].Json(), Config->Path() + "." + Key, Config->Context());
        nlohmann::json KeyJson(Key);
        BoardField KeyField(KeyJson, Offset.Path(), Config->Context());
        uint64_t Start = KeyField.Uint(0xFF);
        std::vector<uint8_t> Bytes = Offset.Bytes();
        // Start + size is the offset just past the last byte, so four bytes at 0xFC end at 256 and
        // fit, while four at 0xFD do not.
        if (Start + Bytes.size() > 256) Offset.Fail("bytes that end within the 256-byte configuration space");
        std::copy(Bytes.begin(), Bytes.end(), Added->Config.begin() + static_cast<long>(Start));
      }
    }
  }
}

// "root_bridge_windows": [{"type": "memory" | "io" | "bus", "flags": 6, "base": "0x...", "length": "0x..."}]
void LoadRootBridgeWindows(Machine& M, const BoardField& Section) {
  for (size_t I = 0; I < Section.Size(); ++I) {
    BoardField W = Section.At(I);
    W.Only({"type", "flags", "base", "length", "comment"});
    std::string Type = W["type"].Choice({"memory", "io", "bus"});
    uint8_t ResType = Type == "memory" ? ACPI_ADDRESS_SPACE_TYPE_MEM
                      : Type == "io"   ? ACPI_ADDRESS_SPACE_TYPE_IO
                                       : ACPI_ADDRESS_SPACE_TYPE_BUS;
    // Windows are appended in the order the board lists them. Base and length are required;
    // omitted flags are 0.
    M.RootBridgeWindows().push_back({ResType, static_cast<uint8_t>(W.UintOr("flags", 0, 0xFF)), W["base"].Uint(),
                                     W["length"].Uint()});
  }
}

// "msrs": {"0xCE": "0x0000000200000000", ...}
void LoadMsrs(Machine& M, const BoardField& Section) {
  for (const std::string& Key : Section.Keys()) {
    nlohmann::json KeyJson(Key);
    // The MSR number is the key itself, so it goes through Uint like a value and must be a hex
    // string of at most 32 bits.
    BoardField Index(KeyJson, Section.Path() + "." + Key, Section.Context());
    M.SetMsr(static_cast<uint32_t>(Index.Uint(0xFFFFFFFF)), Section[Key].Uint());
  }
}

// "variables": [{"name": "Setup", "guid": "...", "data": "hex", "attributes": 7}]
void LoadVariables(Machine& M, const BoardField& Section) {
  for (size_t I = 0; I < Section.Size(); ++I) {
    BoardField V = Section.At(I);
    V.Only({"name", "guid", "data", "attributes", "comment"});
    std::string Name = V["name"].String();
    if (Name.empty()) V["name"].Fail("a variable name");
    // Each byte of the name becomes one UTF-16 unit, which is right for ASCII names. The default
    // attributes 7 are non-volatile, boot service and runtime access together.
    M.SetVariable(std::u16string(Name.begin(), Name.end()), V["guid"].Guid(), V["data"].Bytes(),
                  static_cast<uint32_t>(V.UintOr("attributes", 7, 0xFFFFFFFF)));
  }
}

// "hobs": [{"guid": "...", "data": "hex"} | {"platform_flags": "0x0204"} | {"type": 3, "length": 16}]
// A platform-flags HOB carries, at data offset 22, a pointer to a structure
// whose word at offset 8 is the flags word; the board gives only the word.
void LoadHobs(Machine& M, const BoardField& Section) {
  static constexpr EFI_GUID PlatformFlagsHob = {
      0x2038A6A9, 0x28D0, 0x445E, {0xB8, 0xCD, 0x20, 0x4D, 0x13, 0xF2, 0x1B, 0xC9}};
  HobListBuilder Builder;
  for (size_t I = 0; I < Section.Size(); ++I) {
    BoardField H = Section.At(I);
    H.Only({"guid", "data", "platform_flags", "type", "length", "comment"});
    // The order of the tests settles an entry that has several forms: "platform_flags" goes before
    // "guid", and "type" with "length" is read when both are absent.
    if (auto Flags = H.Optional("platform_flags")) {
      std::vector<uint8_t> Structure(16, 0);
      auto Word = static_cast<uint16_t>(Flags->Uint(0xFFFF));
      // Little-endian: 0x0204 puts 0x04 at offset 8 and 0x02 at offset 9.
      Structure[8] = static_cast<uint8_t>(Word);
      Structure[9] = static_cast<uint8_t>(Word >> 8);
      // The HOB stores just the address, so the structure is handed to the machine, which holds it
      // after this function returns.
      auto Address = reinterpret_cast<uintptr_t>(M.KeepAlive(std::move(Structure)));
      std::vector<uint8_t> Data(32, 0);
      // Written byte by byte, lowest first, because offset 22 is not a multiple of 8. The pointer
      // fills offsets 22 to 29 of the 32.
      for (int B = 0; B < 8; ++B) Data[22 + B] = static_cast<uint8_t>(Address >> (8 * B));
      Builder.Guid(PlatformFlagsHob, Data);
    } else if (H.Has("guid")) {
      Builder.Guid(H["guid"].Guid(), H.Has("data") ? H["data"].Bytes() : std::vector<uint8_t>{});
    } else {
      // 0xFFFF is left out because that type ends a HOB list. 0xFFF8 is the largest multiple of 8
      // that a 16-bit length can hold.
      Builder.Raw(static_cast<uint16_t>(H["type"].Uint(0xFFFE)), static_cast<uint16_t>(H["length"].Uint(0xFFF8)));
    }
  }
  // Runs once after the loop, so an empty "hobs" array still installs a list.
  Builder.Install(M);
}

// "legacy_memory": [{"address": "0x40E", "data": "hex"}]: bytes present at load.
void LoadLegacyMemory(Machine& M, const BoardField& Section) {
  for (size_t I = 0; I < Section.Size(); ++I) {
    BoardField L = Section.At(I);
    L.Only({"address", "data", "comment"});
    // The limit on the address also keeps the sum below from wrapping.
    uint64_t Address = L["address"].Uint(Machine::kLegacySize - 1);
    std::vector<uint8_t> Bytes = L["data"].Bytes();
    if (Address + Bytes.size() > Machine::kLegacySize) L["data"].Fail("bytes that end below 1 MiB");
    std::copy(Bytes.begin(), Bytes.end(), M.Legacy() + Address);
  }
}

using SectionLoader = void (*)(Machine&, const BoardField&);
// Ties a top-level key to its loader. LoadBoard uses the table twice, to recognize keys and to run
// the loaders, so a new section needs just one row.
struct Section {
  const char* Name;
  SectionLoader Load;
};

// Sections are read in this order; later models may rely on earlier ones
// (the PCI population first of all).
const Section kSections[] = {
    // The port first: the driver's data is set before anything else reads it.
    {"port", LoadPortSection},
    {"pci", LoadPci},
    {"root_bridge_windows", LoadRootBridgeWindows},
    {"msrs", LoadMsrs},
    {"variables", LoadVariables},
    {"hobs", LoadHobs},
    {"legacy_memory", LoadLegacyMemory},
    // routing sections
    {"interrupt_router", LoadInterruptRouterSection},
    // mptable sections
    {"processors", LoadProcessorsSection},
    {"data_hub", LoadDataHubSection},
    {"io_apic", LoadIoApicSection},
    {"ebda", LoadEbdaSection},
    {"mp_floating_pointer", LoadMpFloatingPointerSection},
    // legacy sections
    {"firmware_volumes", LoadFirmwareVolumesSection},
    {"video_bios", LoadVideoBiosSection},
    {"legacy_bios", LoadLegacyBiosSection},
    {"bbs_table", LoadBbsTableSection},
    // tool sections
    {"policy_protocols", LoadPolicyProtocolsSection},
};

}  // namespace

namespace {

// Follows the parser through the document so that a key given twice in one
// object, which the parser would quietly let the last one win, is refused
// with its path.
template <class JsonType>
class DuplicateKeyGuard {
 public:
  // Keeps a reference to the file name, which must therefore outlive the parse.
  explicit DuplicateKeyGuard(const std::string& File) : File_(File) {}

  // Called by the parser for each event. Open_ mirrors the objects and arrays that are open at
  // that point, innermost last. The result is true throughout, so that the parser drops nothing.
  bool operator()(int, typename JsonType::parse_event_t Event, const JsonType& Parsed) {
    using E = typename JsonType::parse_event_t;
    switch (Event) {
      case E::object_start:
      case E::array_start:
        Open_.push_back({Event == E::object_start, {}, {}, 0});
        break;
      case E::key: {
        Level& Object = Open_.back();
        Object.Key = Parsed.template get<std::string>();
        // insert reports false in second when the key is already there. The BoardError passes
        // through the parser and through ParseJsonText, which catches only the parser's own
        // errors.
        if (!Object.Keys.insert(Object.Key).second) throw BoardError(File_, Path(), "each key once in an object (this one is given again)");
        break;
      }
      case E::object_end:
      case E::array_end:
        // The closed level goes first, because the finished object or array counts as an element
        // of the level around it.
        Open_.pop_back();
        ElementDone();
        break;
      case E::value:
        ElementDone();
        break;
    }
    return true;
  }

 private:
  // One open object or array. Keys and Key serve objects, Index serves arrays.
  struct Level {
    bool IsObject;
    std::set<std::string> Keys;
    std::string Key;  // of the member being read
    size_t Index;     // of the element being read
  };
  // Only arrays count; in an object the next key event replaces Key instead.
  void ElementDone() {
    if (!Open_.empty() && !Open_.back().IsObject) ++Open_.back().Index;
  }
  // Joins the open levels from the outside in: an object reading "pci", an array at index 1 and an
  // object reading "vendor" give "pci[1].vendor".
  std::string Path() const {
    std::string Text;
    for (const Level& L : Open_) {
      Text += L.IsObject ? (Text.empty() ? "" : ".") + L.Key : "[" + std::to_string(L.Index) + "]";
    }
    return Text;
  }
  const std::string& File_;
  std::vector<Level> Open_;
};

// Works for both JSON types, the sorted one and the one that keeps the order of the file, and
// turns the parser's exceptions into a BoardError with the file name.
template <class JsonType>
JsonType ParseJsonText(const std::string& Text, const std::string& File) {
  try {
    return JsonType::parse(Text, DuplicateKeyGuard<JsonType>(File));
  } catch (const typename JsonType::parse_error& Error) {
    // The parser's byte position, as the line and column an editor shows.
    size_t At = std::min<size_t>(Error.byte == 0 ? 0 : Error.byte - 1, Text.size());
    std::string Before = Text.substr(0, At);
    size_t Line = 1 + static_cast<size_t>(std::count(Before.begin(), Before.end(), '\n'));
    size_t LastBreak = Before.rfind('\n');
    size_t Column = At - (LastBreak == std::string::npos ? 0 : LastBreak + 1) + 1;
    throw BoardError(File, "", "valid JSON (the text stops being JSON at line " + std::to_string(Line) + ", column " +
                                   std::to_string(Column) + ")");
  } catch (const typename JsonType::out_of_range&) {
    throw BoardError(File, "", "numbers that a double can hold (one is larger)");
  }
}

}  // namespace

nlohmann::json ParseJsonFile(const std::string& Text, const std::string& File) {
  return ParseJsonText<nlohmann::json>(Text, File);
}

nlohmann::ordered_json ParseOrderedJsonFile(const std::string& Text, const std::string& File) {
  return ParseJsonText<nlohmann::ordered_json>(Text, File);
}


BoardInfo LoadBoard(Machine& M, const std::string& Text, const BoardContext& Context) {
  nlohmann::json Document = ParseJsonFile(Text, Context.File);
  // Made before the type check so that Fail can name the file; its empty path is shown as "(top
  // level)".
  BoardField Root(Document, "", Context);
  if (!Document.is_object()) Root.Fail("a JSON object");
  // The keys are checked before the first loader runs, so a misspelled section is refused with the
  // machine still untouched.
  for (const std::string& Key : Root.Keys()) {
    bool Known = Key == "name" || Key == "description" || Key == "comment";
    for (const Section& S : kSections) Known = Known || Key == S.Name;
    if (!Known) throw BoardError(Context.File, Key, "no such section");
  }
  BoardInfo Info;
  Info.Name = Root["name"].String();
  if (auto Description = Root.Optional("description")) Info.Description = Description->String();
  // Goes through the table and not through the document, so the port is set first and the PCI
  // functions exist before later sections look for them. A section the board leaves out is
  // skipped.
  for (const Section& S : kSections) {
    if (auto Field = Root.Optional(S.Name)) S.Load(M, *Field);
  }
  Info.Findings = ImpossibleBoardParts(Root);
  return Info;
}

BoardInfo LoadBoardFile(Machine& M, const std::string& Path) {
  InputFile In = ReadInputFile(Path, kMaxJsonInput);
  if (!In.Read()) throw BoardError(Path, "", "a readable board file of at most " + SizeText(kMaxJsonInput) + " (it " + In.Problem + ")");
  size_t Slash = Path.find_last_of('/');
  // Files named in the board are found relative to its own directory: "boards/a.json" gives
  // "boards", and a bare "a.json" gives ".".
  BoardContext Context{Path, Slash == std::string::npos ? std::string(".") : Path.substr(0, Slash)};
  return LoadBoard(M, In.Bytes, Context);
}

BoardInfo LoadBuiltinBoard(Machine& M, const std::string& Name) {
  for (auto& [BoardName, Text] : BuiltinBoards()) {
    // The path serves error messages only, since the text comes from memory. The empty directory
    // makes Bytes refuse file references.
    if (BoardName == Name) return LoadBoard(M, Text, BoardContext{"boards/" + Name + ".json", ""});
  }
  throw BoardError(Name, "", "the name of a built-in board");
}

}  // namespace sim
