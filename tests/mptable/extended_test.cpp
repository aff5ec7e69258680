// Extended entries: the address space mappings from the root bridge's
// windows, the bus hierarchy and the compatibility modifiers.
#include <gtest/gtest.h>

#include "mp_fixture.h"
#include "uefi/pci.h"

namespace mptest {
namespace {

// The fields of a mapping entry that differ between windows. Type is 0 for I/O, 1 for memory and 2
// for prefetchable memory. The defaulted comparison lets whole lists be compared in order.
struct Mapping {
  uint8_t Type;
  uint64_t Base, Length;
  bool operator==(const Mapping&) const = default;
};

// Reads back what the writer left, in 20-byte steps, and checks on the way the fields that are the
// same in each entry. A tail shorter than 20 bytes is not read, so tests that care about the size
// check Written() as well.
std::vector<Mapping> Mappings(const Work& W) {
  std::vector<Mapping> Out;
  for (size_t Offset = 0; Offset + 20 <= W.Written(); Offset += 20) {
    MP_ADDRESS_SPACE_MAPPING_ENTRY E;
    // Copied out rather than read through a cast pointer, as the byte buffer need not be aligned
    // for the entry's 64-bit fields.
    std::memcpy(&E, W.Bytes.data() + Offset, sizeof(E));
    EXPECT_EQ(E.EntryType, MP_ENTRY_ADDRESS_SPACE_MAPPING);
    EXPECT_EQ(E.EntryLength, 20);
    EXPECT_EQ(E.BusId, 0);
    Out.push_back({E.AddressType, E.AddressBase, E.AddressLength});
  }
  return Out;
}

// The two mappings written ahead of the root bridge's windows: the full 64 KiB of I/O space, and
// the video memory from 0xA0000 to 0xBFFFF. Together they take 40 bytes, the figure behind the
// budgets below.
constexpr Mapping kIsaIo{0, 0, 0x10000};
constexpr Mapping kLegacyVideo{1, 0xA0000, 0x20000};

struct WindowCase {
  const char* Name;
  std::vector<sim::RootBridgeWindow> Windows;
  std::vector<Mapping> Expected;  // after the two fixed ones
};

class MpAddressSpaces : public ::testing::TestWithParam<WindowCase> {};

TEST_P(MpAddressSpaces, MemoryWindowsBecomeMappings) {
  const WindowCase& C = GetParam();
  Board B;
  B.M.RootBridgeWindows() = C.Windows;
  B.Load();
  Work W(0x400);
  ASSERT_EQ(AddAddressSpaceMappingEntries(&W.Cursor, &W.Budget), EFI_SUCCESS);
  std::vector<Mapping> Expected = {kIsaIo, kLegacyVideo};
  Expected.insert(Expected.end(), C.Expected.begin(), C.Expected.end());
  EXPECT_EQ(Mappings(W), Expected);
  // Budget spent and bytes written have to agree, or a later writer would work with the wrong
  // amount of room.
  EXPECT_EQ(W.Budget, 0x400 - W.Written());
}

// Window fields are type, flags, base and length. I/O windows, bus ranges and windows of length 0
// give no mapping. Memory with flags 6 becomes type 2, but with flags 7 it becomes type 1, so bits
// 1 and 2 alone do not make a window prefetchable.
INSTANTIATE_TEST_SUITE_P(
    Windows, MpAddressSpaces,
    ::testing::Values(
        WindowCase{"OnlyTheEndTag", {}, {}},
        WindowCase{"IoMemoryPrefetchableAndEmpty",
                   {{ACPI_ADDRESS_SPACE_TYPE_IO, 0, 0x1000, 0xF000},
                    {ACPI_ADDRESS_SPACE_TYPE_MEM, 0, 0xC0000000, 0x30000000},
                    {ACPI_ADDRESS_SPACE_TYPE_MEM, 6, 0x400000000, 0x200000000},
                    {ACPI_ADDRESS_SPACE_TYPE_MEM, 0, 0xF0000000, 0}},
                   {{1, 0xC0000000, 0x30000000}, {2, 0x400000000, 0x200000000}}},
        WindowCase{"WritablePrefetchableIsPlainMemory",
                   {{ACPI_ADDRESS_SPACE_TYPE_MEM, 7, 0xD0000000, 0x1000000}},
                   {{1, 0xD0000000, 0x1000000}}},
        WindowCase{"BusRangesWriteNothing", {{ACPI_ADDRESS_SPACE_TYPE_BUS, 0, 0, 0x100}}, {}}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(MpAddressSpaces, BudgetIsTestedForEveryDescriptor) {
  Board B;
  B.M.RootBridgeWindows() = {{ACPI_ADDRESS_SPACE_TYPE_IO, 0, 0x1000, 0xF000},
                             {ACPI_ADDRESS_SPACE_TYPE_MEM, 0, 0xC0000000, 0x30000000}};
  B.Load();
  // One byte short of the fixed pair. There is room for one 20-byte entry, yet nothing is written:
  // the pair goes in whole or not at all.
  Work Fixed(39);
  EXPECT_EQ(AddAddressSpaceMappingEntries(&Fixed.Cursor, &Fixed.Budget), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Fixed.Written(), 0u);
  // Room for the fixed pair only: the I/O window, which is skipped, already fails.
  Work Skipped(40 + 19);
  EXPECT_EQ(AddAddressSpaceMappingEntries(&Skipped.Cursor, &Skipped.Budget), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Skipped.Written(), 40u);
  EXPECT_TRUE(Skipped.GuardIntact(40 + 19));
  // A list holding only that I/O window: nothing would be written for it,
  // and the test before it still fails.
  B.M.RootBridgeWindows() = {{ACPI_ADDRESS_SPACE_TYPE_IO, 0, 0x1000, 0xF000}};
  Work OnlyIo(40 + 19);
  EXPECT_EQ(AddAddressSpaceMappingEntries(&OnlyIo.Cursor, &OnlyIo.Budget), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(OnlyIo.Written(), 40u);
}

// Only entries written spend budget: descriptors that are skipped (the bus
// range and an I/O window) leave room for the memory window after them,
// and the table fits exactly.
TEST(MpAddressSpaces, SkippedDescriptorsSpendNoBudget) {
  Board B;
  B.M.RootBridgeWindows() = {{ACPI_ADDRESS_SPACE_TYPE_BUS, 0, 0, 0x100},
                             {ACPI_ADDRESS_SPACE_TYPE_IO, 0, 0x1000, 0xF000},
                             {ACPI_ADDRESS_SPACE_TYPE_MEM, 0, 0xC0000000, 0x30000000}};
  B.Load();
  // Exactly the fixed pair and one window. The bus range and the I/O window each find 20 bytes
  // left, pass the budget test and spend nothing, so the memory window takes the last 20.
  Work W(40 + 20);
  ASSERT_EQ(AddAddressSpaceMappingEntries(&W.Cursor, &W.Budget), EFI_SUCCESS);
  EXPECT_EQ(Mappings(W), (std::vector<Mapping>{kIsaIo, kLegacyVideo, {1, 0xC0000000, 0x30000000}}));
  EXPECT_EQ(W.Budget, 0u);
}

// The fixed pair is written before the root bridge is asked, so a failure still leaves 40 bytes
// behind. Bytes written are therefore no sign of success, and a caller has to go by the status.
TEST(MpAddressSpaces, RootBridgeFailuresAreReturnedAfterTheFixedPair) {
  Board B;
  B.Load();
  B.M.FailNext("RootBridgeIo.Configuration", EFI_DEVICE_ERROR);
  Work W(0x100);
  EXPECT_EQ(AddAddressSpaceMappingEntries(&W.Cursor, &W.Budget), EFI_DEVICE_ERROR);
  EXPECT_EQ(W.Written(), 40u);
  B.M.RemoveProtocol(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID);
  Work Again(0x100);
  EXPECT_EQ(AddAddressSpaceMappingEntries(&Again.Cursor, &Again.Budget), EFI_NOT_FOUND);
  EXPECT_EQ(Again.Written(), 40u);
}

// The entry names the ISA bus of each build: an id kept from an earlier one
// may name no bus by now.
TEST(MpBusHierarchy, NamesTheIsaBusOfEachBuild) {
  Board B;
  B.Load();
  // No bus pass has run in this test, so the bus id byte is 0xFF. The other bytes are the type,
  // the length 8, the information byte 1 and parent bus 0.
  Work Open(8);
  ASSERT_EQ(AddBusHierarchyEntry(&Open.Cursor, &Open.Budget), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(Open.Bytes.begin(), Open.Bytes.begin() + 8),
            (std::vector<uint8_t>{0x81, 8, 0xFF, 1, 0, 0, 0, 0}));
  IsaBusId = 4;
  Work First(8);
  ASSERT_EQ(AddBusHierarchyEntry(&First.Cursor, &First.Budget), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(First.Bytes.begin(), First.Bytes.begin() + 8),
            (std::vector<uint8_t>{0x81, 8, 4, 1, 0, 0, 0, 0}));
  // A second id after one has already been written: a writer that filled in the id only once would
  // still give 4 here.
  IsaBusId = 5;
  Work Later(8);
  ASSERT_EQ(AddBusHierarchyEntry(&Later.Cursor, &Later.Budget), EFI_SUCCESS);
  EXPECT_EQ(Later.Bytes[2], 5);
  Work Short(7);
  EXPECT_EQ(AddBusHierarchyEntry(&Short.Cursor, &Short.Budget), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Short.Written(), 0u);
}

// Both entries name bus 0 with address modifier 0, which adds the range. They differ only in the
// range list at offset 4 of each entry: 0 for the ISA ranges, 1 for the VGA ranges.
TEST(MpCompatModifiers, IsaAndVgaRangesAddedToBusZero) {
  Board B;
  B.Load();
  Work W(16);
  ASSERT_EQ(AddCompatBusModifierEntries(&W.Cursor, &W.Budget), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(W.Bytes.begin(), W.Bytes.begin() + 16),
            (std::vector<uint8_t>{0x82, 8, 0, 0, 0, 0, 0, 0, 0x82, 8, 0, 0, 1, 0, 0, 0}));
  // Room for one entry but not for two, and still neither is written.
  Work Short(15);
  EXPECT_EQ(AddCompatBusModifierEntries(&Short.Cursor, &Short.Budget), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Short.Written(), 0u);
}

TEST(MpExtended, WholeBuildWithTwoWindowsTaken) {
  Board B;
  B.Reference().Load();
  Built T = Build();
  ASSERT_EQ(T.Status, EFI_SUCCESS);
  // Four mappings of 20 bytes, one hierarchy entry of 8 and two modifiers of 8: 80 + 8 + 16 = 104.
  EXPECT_EQ(T.Table.ExtendedLength, 104);
  ASSERT_EQ(T.Table.AddressSpaces.size(), 4u);
  // Indexes 0 and 1 are the fixed pair, so the root bridge's windows start at 2.
  EXPECT_EQ(T.Table.AddressSpaces[2].AddressType, 1);
  EXPECT_EQ(T.Table.AddressSpaces[2].Base, 0xC0000000u);
  EXPECT_EQ(T.Table.AddressSpaces[3].AddressType, 2);
  EXPECT_EQ(T.Table.AddressSpaces[3].Length, 0x400000000u);
  ASSERT_EQ(T.Table.BusHierarchies.size(), 1u);
  // Compared with the global that the bus pass of this same build has set, so the entry names the
  // ISA bus declared in this table.
  EXPECT_EQ(T.Table.BusHierarchies[0].BusId, IsaBusId);
  EXPECT_EQ(T.Table.BusHierarchies[0].Info, 1);
  ASSERT_EQ(T.Table.CompatModifiers.size(), 2u);
  EXPECT_EQ(T.Table.CompatModifiers[1].RangeList, 1u);
  // The extended entries come last in the table. The sizes asserted above, 4 + 1 + 2, make sure
  // there are at least seven types to step back over.
  std::vector<uint8_t> Order(T.Table.EntryTypes.end() - 7, T.Table.EntryTypes.end());
  EXPECT_EQ(Order, (std::vector<uint8_t>{128, 128, 128, 128, 129, 130, 130}));
}

}  // namespace
}  // namespace mptest
