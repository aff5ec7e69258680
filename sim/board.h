// Board descriptions: JSON files that say what a simulated machine holds.
// Each top-level section is read by the model that owns it; a bad file is
// reported with the file, the field and what was expected.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "sim/machine.h"

namespace sim {

struct BoardError : std::runtime_error {
  BoardError(std::string FileName, std::string FieldPath, std::string ExpectedText);
  std::string File;
  std::string Field;
  std::string Expected;
};

struct BoardContext {
  std::string File;     // shown in messages
  std::string BaseDir;  // where relative content paths start; empty for built-in boards
};

// One JSON value of a board file together with its path, for messages.
class BoardField {
 public:
  BoardField(const nlohmann::json& Value, std::string Path, const BoardContext& Context)
      : Value_(&Value), Path_(std::move(Path)), Context_(&Context) {}

  const nlohmann::json& Json() const { return *Value_; }
  const std::string& Path() const { return Path_; }
  const BoardContext& Context() const { return *Context_; }

  bool Has(const std::string& Key) const;
  BoardField operator[](const std::string& Key) const;  // a member that must be there
  std::optional<BoardField> Optional(const std::string& Key) const;
  size_t Size() const;  // of an array
  BoardField At(size_t Index) const;
  std::vector<std::string> Keys() const;  // of an object

  // A JSON number, or a string of hex that starts with "0x" ("0x1F"), at most Max.
  uint64_t Uint(uint64_t Max = UINT64_MAX) const;
  uint64_t UintOr(const std::string& Key, uint64_t Default, uint64_t Max = UINT64_MAX) const;
  bool Bool() const;
  std::string String() const;
  EFI_GUID Guid() const;
  // A hex string ("5F504D5F", blanks allowed) or {"file": "path relative to the board file"}.
  std::vector<uint8_t> Bytes() const;
  // One of the given words.
  std::string Choice(std::initializer_list<const char*> Words) const;
  // Rejects members other than these, so that a misspelt field is not ignored.
  void Only(std::initializer_list<const char*> Keys) const;
  [[noreturn]] void Fail(const std::string& Expected) const;

 private:
  const nlohmann::json* Value_;
  std::string Path_;
  const BoardContext* Context_;
};

// Parses the text of a board or calls file; text that is not JSON, or that
// holds a number no double can hold, is a BoardError naming the file.
nlohmann::json ParseJsonFile(const std::string& Text, const std::string& File);
// The same, keeping members in the order written (run reports).
nlohmann::ordered_json ParseOrderedJsonFile(const std::string& Text, const std::string& File);

// Something a board file says that no real board can be: a bus no bridge
// leads to, a bridge loop, an EBDA beyond base memory... The board still
// loads (tests build such boards on purpose, to see the driver cope), and
// check reports each as a violation.
struct BoardFinding {
  std::string Field;  // "pci[7].bridge.subordinate"
  std::string Message;
  std::string Rule;   // its stable id, "board.bridge.loop"
};

struct BoardInfo {
  std::string Name;
  std::string Description;
  std::vector<BoardFinding> Findings;
};

// The findings of a board document that has loaded.
std::vector<BoardFinding> ImpossibleBoardParts(const BoardField& Root);

// Reads a whole board into a machine that has nothing on it yet.
BoardInfo LoadBoard(Machine& Machine, const std::string& Text, const BoardContext& Context);
BoardInfo LoadBoardFile(Machine& Machine, const std::string& Path);
BoardInfo LoadBuiltinBoard(Machine& Machine, const std::string& Name);

// Name and JSON text of every board in boards/, built in.
const std::vector<std::pair<std::string, std::string>>& BuiltinBoards();
inline constexpr const char* kReferenceBoard = "reference";

// Parses a PCI location "bb:dd.f" (hex).
std::optional<std::array<uint8_t, 3>> ParsePciLocation(const std::string& Text);

}  // namespace sim
