// csmplat port's headers compiled as the driver build compiles a port, and
// held field by field to the port each was written from.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ports/carried_again.h"
#include "ports/q35_again.h"
#include "ports/reference_again.h"
#include "sim/board.h"
#include "sim/board_port.h"
#include "sim/machine.h"

namespace {

// Scalars are compared by value and the tables by content, so the two ports may keep their arrays
// at different addresses. A failed ASSERT leaves only this function; the calling test goes on to
// its next comparison.
void ExpectSamePort(const BOARD_PORT& Written, const BOARD_PORT& From) {
  EXPECT_EQ(Written.RouterBus, From.RouterBus);
  EXPECT_EQ(Written.RouterDevFun, From.RouterDevFun);
  EXPECT_EQ(Written.PciOnlyIrq, From.PciOnlyIrq);
  EXPECT_EQ(Written.CompatibleVid, From.CompatibleVid);
  EXPECT_EQ(Written.CompatibleDid, From.CompatibleDid);
  // Must stop here on a mismatch: the memcmp below reads From.RowCount rows from both ports and
  // would run past a shorter Written.Rows.
  ASSERT_EQ(Written.RowCount, From.RowCount);
  EXPECT_EQ(std::memcmp(Written.Rows, From.Rows, From.RowCount * sizeof(EFI_LEGACY_IRQ_ROUTING_ENTRY)), 0);
  EXPECT_EQ(Written.FirstPlaceholder, From.FirstPlaceholder);
  EXPECT_EQ(Written.LastPlaceholder, From.LastPlaceholder);
  ASSERT_EQ(Written.BridgeCount, From.BridgeCount);
  // memcmp needs valid pointers even for zero bytes, so a port without bridges may leave Bridges
  // null.
  if (From.BridgeCount != 0) {
    EXPECT_EQ(std::memcmp(Written.Bridges, From.Bridges, From.BridgeCount * sizeof(BRIDGE_BUS_ENTRY)), 0);
  }
  ASSERT_EQ(Written.IrqPriorityCount, From.IrqPriorityCount);
  // The count serves directly as the byte length, which covers the whole list only while a
  // priority is one byte wide.
  EXPECT_EQ(std::memcmp(Written.IrqPriorities, From.IrqPriorities, From.IrqPriorityCount), 0);
  EXPECT_EQ(Written.SciSelectAddress, From.SciSelectAddress);
  EXPECT_EQ(Written.SciSelectMask, From.SciSelectMask);
  EXPECT_EQ(Written.SciIrqBase, From.SciIrqBase);
  EXPECT_EQ(Written.SciSelectLast, From.SciSelectLast);
  EXPECT_EQ(Written.IoApicId, From.IoApicId);
  EXPECT_EQ(Written.IoApicAddress, From.IoApicAddress);
  EXPECT_STREQ(Written.OemId, From.OemId);
  EXPECT_STREQ(Written.ProductId, From.ProductId);
}

TEST(PortHeader, ABuiltInPortComesBackAsItWas) {
  ExpectSamePort(ports::reference_again, ports::reference);
  ExpectSamePort(ports::q35_again, ports::q35);
}

TEST(PortHeader, APortABoardCarriesBecomesTheSamePortInC) {
  sim::Machine M;
  // Loading comes first, since PortOf takes the expected port from the machine this fills.
  sim::LoadBoardFile(M, std::string(CSM_SOURCE_DIR) + "/tests/boards/carried_port.json");
  ExpectSamePort(ports::carried_again, sim::PortOf(M));
}

}  // namespace
