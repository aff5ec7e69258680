// The board ports as data: each one well formed, and q35's rows held against
// the chipset's interrupt routing as it resets, derived here on its own.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "ports/ports.h"

namespace {

// PIRQA-H as the router's route registers name them.
uint8_t LinkOfPirq(unsigned Pirq) { return static_cast<uint8_t>(Pirq < 4 ? 0x60 + Pirq : 0x68 + Pirq - 4); }

std::string RowName(const EFI_LEGACY_IRQ_ROUTING_ENTRY& Row) {
  char Text[32];
  std::snprintf(Text, sizeof Text, "row %02x:%02x", Row.Bus, Row.Device >> 3);
  return Text;
}

const BRIDGE_BUS_ENTRY* BridgeOf(const BOARD_PORT& Port, uint8_t Placeholder) {
  for (UINTN I = 0; I < Port.BridgeCount; ++I) {
    if (Port.Bridges[I].Placeholder == Placeholder) return &Port.Bridges[I];
  }
  return nullptr;
}

bool IsPlaceholder(const BOARD_PORT& Port, uint8_t Bus) {
  return Bus >= Port.FirstPlaceholder && Bus <= Port.LastPlaceholder;
}

class EveryPort : public testing::TestWithParam<const BOARD_PORT*> {};

// A placeholder with no bridge is a row that never describes a device; a
// bridge no row names is wiring the port forgot; two rows for one device
// leave consumers to pick one.
TEST_P(EveryPort, RowsAndBridgesDescribeEachOther) {
  const BOARD_PORT& Port = *GetParam();
  ASSERT_LE(Port.RowCount, 32u);
  std::set<std::pair<int, int>> Devices;
  std::set<uint8_t> Named;
  for (UINTN I = 0; I < Port.RowCount; ++I) {
    const EFI_LEGACY_IRQ_ROUTING_ENTRY& Row = Port.Rows[I];
    SCOPED_TRACE(RowName(Row));
    bool Empty = true;
    for (const EFI_LEGACY_PIRQ_ENTRY& Pin : Row.PirqEntry) Empty = Empty && Pin.Pirq == 0;
    if (Empty) continue;
    EXPECT_EQ(Row.Device & 7, 0) << "Device is device x 8";
    EXPECT_TRUE(Devices.insert({Row.Bus, Row.Device}).second) << "a second row for the device";
    for (const EFI_LEGACY_PIRQ_ENTRY& Pin : Row.PirqEntry) {
      bool Known = Pin.Pirq == 0 || (Pin.Pirq >= 0x60 && Pin.Pirq <= 0x63) || (Pin.Pirq >= 0x68 && Pin.Pirq <= 0x6B);
      EXPECT_TRUE(Known) << "link " << int(Pin.Pirq) << " names no PIRQ line";
    }
    if (IsPlaceholder(Port, Row.Bus)) {
      EXPECT_NE(BridgeOf(Port, Row.Bus), nullptr) << "no bridge carries the placeholder";
      Named.insert(Row.Bus);
    }
  }
  for (UINTN I = 0; I < Port.BridgeCount; ++I) {
    EXPECT_TRUE(IsPlaceholder(Port, Port.Bridges[I].Placeholder)) << "bridge " << I;
    EXPECT_TRUE(Named.count(Port.Bridges[I].Placeholder)) << "no row behind bridge " << I;
  }
  for (UINTN I = 0; I < Port.IrqPriorityCount; ++I) EXPECT_LT(Port.IrqPriorities[I], 16) << "priority " << I;
}

INSTANTIATE_TEST_SUITE_P(Ports, EveryPort, testing::ValuesIn(AllBoardPorts),
                         [](const testing::TestParamInfo<const BOARD_PORT*>& Info) {
                           return std::string(Info.param->Name);
                         });

// The line a q35 chipset raises for a pin of a bus-0 device.
unsigned Q35BusZeroPirq(unsigned Slot, unsigned Pin) {
  if (Slot <= 24) return 4 + (Slot + Pin) % 4;  // PIRQE-H, rotated by the slot
  if (Slot == 30) return 4 + Pin;              // the PCI bridge: PIRQE-H, unrotated
  return Pin;                                  // route registers as reset: PIRQA-D
}

TEST(Q35Port, EveryRowIsTheChipsetsResetRouting) {
  const BOARD_PORT& Port = ports::q35;
  for (UINTN I = 0; I < Port.RowCount; ++I) {
    const EFI_LEGACY_IRQ_ROUTING_ENTRY& Row = Port.Rows[I];
    SCOPED_TRACE(RowName(Row));
    unsigned Device = Row.Device >> 3;
    for (unsigned Pin = 0; Pin < 4; ++Pin) {
      unsigned Pirq = 0;
      if (Row.Bus == 0) {
        Pirq = Q35BusZeroPirq(Device, Pin);
      } else {
        const BRIDGE_BUS_ENTRY* Bridge = BridgeOf(Port, Row.Bus);
        ASSERT_NE(Bridge, nullptr);
        ASSERT_EQ(Bridge->Bus, 0);
        // Root ports raise their pins on slot 28's lines whatever their
        // function; behind the bridge the pin rotates by the device.
        Pirq = Q35BusZeroPirq(Bridge->Device, (Pin + Device) % 4);
      }
      EXPECT_EQ(Row.PirqEntry[Pin].Pirq, LinkOfPirq(Pirq)) << "INT" << char('A' + Pin);
      // A copy: the packed field cannot be bound to the reference EXPECT_EQ takes.
      EXPECT_EQ(UINT16{Row.PirqEntry[Pin].IrqMask}, 0x0C20) << "INT" << char('A' + Pin);
    }
  }
  // The router and what the chipset's registers say.
  EXPECT_EQ(Port.RouterBus, 0);
  EXPECT_EQ(Port.RouterDevFun, 0x1F << 3);
  EXPECT_EQ(Port.SciSelectAddress, EFI_PCI_ADDRESS(0, 0x1F, 0, 0x44));
  EXPECT_EQ(Port.IoApicAddress, 0xFEC00000u);
}

// The devices the real-firmware test places, each with a row of its own.
TEST(Q35Port, TheTestedTopologyHasARowForEveryDeviceWithAPin) {
  const BOARD_PORT& Port = ports::q35;
  auto HasRow = [&](uint8_t BridgeDevice, uint8_t BridgeFunction, uint8_t Bus, uint8_t Device) {
    for (UINTN I = 0; I < Port.RowCount; ++I) {
      const EFI_LEGACY_IRQ_ROUTING_ENTRY& Row = Port.Rows[I];
      if (Row.Device != Device << 3) continue;
      if (Bus == 0 && Row.Bus == 0) return true;
      const BRIDGE_BUS_ENTRY* Bridge = Bus == 0 ? nullptr : BridgeOf(Port, Row.Bus);
      if (Bridge != nullptr && Bridge->Device == BridgeDevice && Bridge->Function == BridgeFunction) return true;
    }
    return false;
  };
  EXPECT_TRUE(HasRow(0, 0, 0, 0x01));     // display
  EXPECT_TRUE(HasRow(0, 0, 0, 0x05));     // IDE
  EXPECT_TRUE(HasRow(0, 0, 0, 0x1F));     // AHCI, SMBus
  EXPECT_TRUE(HasRow(0, 0, 0, 0x1D));     // USB
  EXPECT_TRUE(HasRow(0x1E, 0, 2, 0x01));  // the card behind the PCI bridge
  for (uint8_t Function = 0; Function < 8; ++Function) {
    EXPECT_TRUE(HasRow(0x1C, Function, 1, 0)) << "behind root port " << int(Function);
  }
}

}  // namespace
