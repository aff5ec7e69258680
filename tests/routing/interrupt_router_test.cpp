// The interrupt-router model behind EFI_LEGACY_INTERRUPT_PROTOCOL: its route
// registers are the router's configuration bytes 0x60-0x63 and 0x68-0x6B.
#include <gtest/gtest.h>

#include "routing_fixture.h"
#include "uefi/legacy_interrupt.h"

namespace {

using routingtest::Board;

// Calls the router protocol through the pointer found on the machine's handles and checks the
// answers against a second view: PCI configuration bytes, the router object or the call count.
// Locate gives null when no handle carries the protocol, so tests that call through the pointer
// assert on it first. The last test turns to board files and expects that null for a board without
// a router.
EFI_LEGACY_INTERRUPT_PROTOCOL* Locate(sim::Machine& M) {
  auto Handles = M.HandlesWith(EFI_LEGACY_INTERRUPT_PROTOCOL_GUID);
  return Handles.empty() ? nullptr
                         : static_cast<EFI_LEGACY_INTERRUPT_PROTOCOL*>(
                               M.InterfaceOf(Handles.front(), EFI_LEGACY_INTERRUPT_PROTOCOL_GUID));
}

TEST(InterruptRouter, WritesAreVisibleInConfigurationSpaceAndReadBack) {
  Board B;
  B.Reference();
  auto* Protocol = Locate(B.M);
  ASSERT_NE(Protocol, nullptr);
  // Indexed by PIRQ number. The registers are not contiguous: index 4 is 0x68, not 0x64.
  const uint8_t Registers[8] = {0x60, 0x61, 0x62, 0x63, 0x68, 0x69, 0x6A, 0x6B};
  for (uint8_t Pirq = 0; Pirq < 8; ++Pirq) {
    SCOPED_TRACE("PIRQ " + std::to_string(Pirq));
    // 0xAA is neither 0 nor 11, so a read that leaves the output unwritten fails below.
    uint8_t Irq = 0xAA;
    EXPECT_EQ(Protocol->ReadPirq(Protocol, Pirq, &Irq), EFI_SUCCESS);
    // The reference board's firmware has routed PIRQ E-H to IRQ 11 and left A-D.
    EXPECT_EQ(Irq, Pirq < 4 ? 0 : 11);
    // Each line gets its own IRQ, 3 to 10, so a write that lands in another line's register shows
    // up.
    EXPECT_EQ(Protocol->WritePirq(Protocol, Pirq, static_cast<uint8_t>(3 + Pirq)), EFI_SUCCESS);
    EXPECT_EQ(B.M.PciRead(0, 0x1F, 0, Registers[Pirq], 1), 3u + Pirq);
    EXPECT_EQ(Protocol->ReadPirq(Protocol, Pirq, &Irq), EFI_SUCCESS);
    EXPECT_EQ(Irq, 3 + Pirq);
  }
  // Bit 7 set means not routed, whatever the low bits say.
  B.M.PciWrite(0, 0x1F, 0, 0x62, 1, 0x8B);
  uint8_t Irq = 0xAA;
  // Index 2 is register 0x62. 0x8B is bit 7 plus 11, so merely masking the bit would give 11
  // instead of 0.
  Protocol->ReadPirq(Protocol, 2, &Irq);
  EXPECT_EQ(Irq, 0);
}

TEST(InterruptRouter, LocationCountAndBadArguments) {
  Board B;
  // Three different numbers, none the fixture's default, expose swapped or fixed outputs.
  B.Router(0x02, 0x03, 5);
  auto* Protocol = Locate(B.M);
  ASSERT_NE(Protocol, nullptr);
  uint8_t Bus = 0, Device = 0, Function = 0, Count = 0;
  EXPECT_EQ(Protocol->GetLocation(Protocol, &Bus, &Device, &Function), EFI_SUCCESS);
  EXPECT_EQ(Bus, 0x02);
  EXPECT_EQ(Device, 0x03);
  EXPECT_EQ(Function, 5);
  EXPECT_EQ(Protocol->GetNumberPirqs(Protocol, &Count), EFI_SUCCESS);
  EXPECT_EQ(Count, 8);
  uint8_t Irq = 0;
  // 8 is the first index past the lines and 16 the first IRQ past 15; each call has one bad
  // argument.
  EXPECT_EQ(Protocol->ReadPirq(Protocol, 8, &Irq), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Protocol->WritePirq(Protocol, 8, 11), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Protocol->WritePirq(Protocol, 0, 16), EFI_INVALID_PARAMETER);
  B.M.FailNext("LegacyInterrupt.WritePirq", EFI_DEVICE_ERROR);
  EXPECT_EQ(Protocol->WritePirq(Protocol, 0, 11), EFI_DEVICE_ERROR);
  EXPECT_EQ(B.TheRouter().RoutedIrq(0), 0);
  // Counts attempts, not successes: two refused writes and the injected failure.
  EXPECT_EQ(B.M.CountCalls("LegacyInterrupt.WritePirq"), 3u);
}

TEST(InterruptRouter, BoardSection) {
  {
    sim::Machine M;
    sim::LoadBoard(M, R"({"name": "no router", "pci": []})", {"inline.json", ""});
    EXPECT_EQ(Locate(M), nullptr);
  }
  {
    sim::Machine M;
    EXPECT_THROW(sim::LoadBoard(M, R"({"name": "x", "interrupt_router": {"location": "00:1f.0"}})",
                                {"inline.json", ""}),
                 sim::BoardError);
  }
  {
    sim::Machine M;
    try {
      sim::LoadBoard(M, R"({"name": "x", "pci": [], "interrupt_router": {"locaton": "00:1f.0"}})",
                     {"inline.json", ""});
      // Reached only when loading does not throw; without it, acceptance would pass silently.
      ADD_FAILURE() << "a misspelt field was accepted";
    } catch (const sim::BoardError& Error) {
      EXPECT_EQ(Error.Field, "interrupt_router.locaton");
    }
  }
}

}  // namespace
