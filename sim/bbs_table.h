// A BBS table as the legacy-BIOS driver builds it and hands it to
// PrepareToBoot: MAX_BBS_ENTRIES entries, those the board does not list
// set to BBS_IGNORE_ENTRY.
#pragma once

#include <array>

#include "uefi/csm.h"

namespace sim {

class BoardField;
class Machine;

struct BbsTable {
  BbsTable();
  std::array<BBS_TABLE, MAX_BBS_ENTRIES> Entries;
  BBS_TABLE* Data() { return Entries.data(); }
};

BbsTable& BbsTableOf(Machine& M);

// Board section "bbs_table": entries from index 0 in order,
//   [{"priority": "0xFFFE", "device_type": 2, "class": 1, "subclass": 1,
//     "location": "00:1f.2", "comment": "..."}]
void LoadBbsTableSection(Machine& M, const BoardField& Section);

}  // namespace sim
