/*
 * Keeps one BBS table per simulated machine, created on first use, and fills its leading entries
 * from a board's JSON section while the rest stay ignored.
 */
#include "sim/bbs_table.h"

#include <cstring>

#include "sim/board.h"
#include "sim/machine.h"

namespace sim {

BbsTable::BbsTable() {
  // Clears the other fields first, since the loop sets just the priority.
  std::memset(Entries.data(), 0, sizeof(BBS_TABLE) * Entries.size());
  for (BBS_TABLE& Entry : Entries) Entry.BootPriority = BBS_IGNORE_ENTRY;
}

BbsTable& BbsTableOf(Machine& M) {
  if (BbsTable* Existing = M.Find<BbsTable>()) return *Existing;
  return M.Attach<BbsTable>();
}

void LoadBbsTableSection(Machine& M, const BoardField& Section) {
  BbsTable& Table = BbsTableOf(M);
  if (Section.Size() > MAX_BBS_ENTRIES) Section.Fail("at most 256 BBS entries");
  for (size_t I = 0; I < Section.Size(); ++I) {
    BoardField E = Section.At(I);
    E.Only({"priority", "device_type", "class", "subclass", "location", "comment"});
    BBS_TABLE& Entry = Table.Entries[I];
    // The one required field; an omitted location leaves bus, device and function at 0 from the
    // constructor.
    Entry.BootPriority = static_cast<UINT16>(E["priority"].Uint(0xFFFF));
    Entry.DeviceType = static_cast<UINT16>(E.UintOr("device_type", BBS_UNKNOWN, 0xFFFF));
    Entry.Class = static_cast<UINT8>(E.UintOr("class", 0, 0xFF));
    Entry.SubClass = static_cast<UINT8>(E.UintOr("subclass", 0, 0xFF));
    if (auto Location = E.Optional("location")) {
      auto Parsed = ParsePciLocation(Location->String());
      if (!Parsed) Location->Fail("a PCI location \"bb:dd.f\" in hex");
      Entry.Bus = (*Parsed)[0];
      Entry.Device = (*Parsed)[1];
      Entry.Function = (*Parsed)[2];
    }
  }
}

}  // namespace sim
