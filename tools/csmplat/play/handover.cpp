/*
 * Works out from a report's call records which tables were asked for but never obtained, and where
 * the MP table was copied. It reads the JSON alone and never touches the machine, so "calls" must
 * be filled in first. A report without that key, as when the driver did not load, gives empty
 * results.
 */
#include "tools/csmplat/play/handover.h"

namespace csmplat {

namespace {

constexpr const char* kMpTableMode = "EfiGetPlatformBinaryMpTable";

// A record without a status_name counts as failed.
bool Succeeded(const Json& Call) { return Call.value("status_name", "") == "EFI_SUCCESS"; }

// The table a call hands over, or nullptr for calls that hand over none a
// consumer reads.
const char* TableOf(const Json& Call) {
  std::string Member = Call.value("member", "");
  if (Member == "GetPlatformInfo" && Call.value("mode", "") == kMpTableMode) return "the MP table";
  if (Member == "GetRoutingTable" && Call.contains("outputs") && Call["outputs"].contains("pirq_table_size")) {
    return "the $PIR table";
  }
  return nullptr;
}

}  // namespace

std::vector<TableNotHandedOver> TablesNotHandedOver(const Json& Report) {
  std::vector<TableNotHandedOver> Out;
  if (!Report.contains("calls")) return Out;
  for (const char* Table : {"the MP table", "the $PIR table"}) {
    std::optional<TableNotHandedOver> First;
    bool Handed = false;
    for (const Json& Call : Report["calls"]) {
      const char* Of = TableOf(Call);
      // Compares the text, since equal literals need not share an address.
      if (Of == nullptr || std::string(Of) != Table) continue;
      if (Succeeded(Call)) {
        Handed = true;
        // One success clears the table whatever failed before it: failure, failure, success
        // reports nothing, while two failures report the first.
        break;
      }
      if (!First) {
        std::string Name = Call.value("member", "") + (Call.contains("mode") ? " " + Call.value("mode", "") : "");
        First = TableNotHandedOver{Table, Name, Call.value("status_name", ""), Call.value("note", "")};
      }
    }
    if (!Handed && First) Out.push_back(*First);
  }
  return Out;
}

std::string NotHandedOverText(const TableNotHandedOver& T) {
  return T.Table + " (" + T.Call + ": " + T.Status + (T.Note.empty() ? "" : ", " + T.Note) + ")";
}

std::optional<uint32_t> MpTableCopiedTo(const Json& Report) {
  std::optional<uint32_t> At;
  if (!Report.contains("calls")) return At;
  for (const Json& Call : Report["calls"]) {
    if (Call.value("member", "") != "GetPlatformInfo" || Call.value("mode", "") != kMpTableMode || !Succeeded(Call))
      continue;
    const Json& O = Call.contains("outputs") ? Call["outputs"] : Call;
    // Each later copy replaces the address, so the last one wins. A record with copied_bytes 0 or
    // without copied_to leaves the earlier address standing.
    if (O.contains("copied_to") && O.value("copied_bytes", 0u) != 0) At = O["copied_to"].get<uint32_t>();
  }
  return At;
}

}  // namespace csmplat
