// Firmware service helpers: pool, GUIDs, strings, 64-bit arithmetic, the
// configuration table and the HOB list.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lib/helpers.h"
#include "tests/support/fixtures.h"
#include "uefi/hob.h"

namespace {

constexpr EFI_GUID NameA = {0xAAAAAAAA, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID NameB = {0xBBBBBBBB, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

struct Helpers : ::testing::Test {
  csmtest::LoadedMachine L;
  void SetUp() override { L.M.ClearTrace(); }
};

TEST_F(Helpers, ZeroedPoolIsZeroAndOfTheRightType) {
  struct Case {
    VOID* (*Allocate)(UINTN);
    EFI_MEMORY_TYPE Type;
  };
  for (Case C : {Case{AllocateZeroBootPool, EfiBootServicesData}, Case{AllocateZeroRuntimePool, EfiRuntimeServicesData}}) {
    auto* Block = static_cast<uint8_t*>(C.Allocate(72));
    ASSERT_NE(Block, nullptr);
    EXPECT_EQ(L.M.Block(Block)->Type, C.Type);
    EXPECT_EQ(L.M.Block(Block)->Size, 72u);
    EXPECT_EQ(std::vector<uint8_t>(Block, Block + 72), std::vector<uint8_t>(72, 0));
  }
}

// Also when the refusal wrote a pointer: only the status says it is pool.
TEST_F(Helpers, ARefusedAllocationGivesNullWithoutSetMem) {
  L.M.FailAbove("AllocatePool", 0x1000);
  EXPECT_EQ(AllocateZeroBootPool(0x2000), nullptr);
  EXPECT_EQ(AllocateZeroRuntimePool(0x2000), nullptr);
  L.M.ScribbleAndFailNth("AllocatePool", 1);
  EXPECT_EQ(AllocateZeroBootPool(0x10), nullptr);
  EXPECT_EQ(L.M.CountCalls("SetMem"), 0u);
  EXPECT_NE(AllocateBootPool(0x800), nullptr);
}

TEST_F(Helpers, GuidsDifferingInTheLastByteDiffer) {
  EFI_GUID Other = NameA;
  EXPECT_TRUE(GuidsEqual(&NameA, &Other));
  Other.Data4[7] ^= 1;
  EXPECT_FALSE(GuidsEqual(&NameA, &Other));
  EXPECT_FALSE(GuidsEqual(&Other, &NameA));
}

TEST_F(Helpers, AsciiLengthCountsUpToTheFirstZero) {
  EXPECT_EQ(AsciiLength("0BIOS Version:0.00"), 18u);
  EXPECT_EQ(AsciiLength(""), 0u);
  const char Embedded[] = {'a', 'b', 0, 'c', 0};
  EXPECT_EQ(AsciiLength(Embedded), 2u);
}

TEST_F(Helpers, ShiftsTakeTheCountModulo64) {
  EXPECT_EQ(ShiftLeft64(2, 3), 16u);
  EXPECT_EQ(ShiftLeft64(1, 64), 1u);
  EXPECT_EQ(ShiftRight64(0x8000000000000000ULL, 63), 1u);
  EXPECT_EQ(ShiftRight64(0x1234, 64), 0x1234u);
  EXPECT_EQ(Divide64By32(0x2A0, 8), 84u);
  EXPECT_EQ(Divide64By32(0xFFFFFFFFFFFFFFFFULL, 0x10), 0x0FFFFFFFFFFFFFFFULL);
}

TEST_F(Helpers, ReadMsr64ReturnsAllSixtyFourBits) {
  L.M.SetMsr(0xCE, 0x0000000600000A00ULL);
  EXPECT_EQ(ReadMsr64(0xCE), 0x0000000600000A00ULL);
}

TEST_F(Helpers, FindConfigurationTableTakesTheFirstMatch) {
  int First = 1, Second = 2;
  VOID* Table = &First;
  EXPECT_EQ(FindConfigurationTable(&NameA, &Table), EFI_NOT_FOUND);
  EXPECT_EQ(Table, nullptr);
  L.M.AddConfigurationTable(NameB, &Second);
  L.M.AddConfigurationTable(NameA, &First);
  L.M.AddConfigurationTable(NameA, &Second);
  EXPECT_EQ(FindConfigurationTable(&NameA, &Table), EFI_SUCCESS);
  EXPECT_EQ(Table, &First);
}

EFI_HOB_GENERIC_HEADER* AsHob(uint8_t* Bytes) { return reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(Bytes); }

TEST_F(Helpers, NextHobOfTypeReturnsTheStartWhenTheEndComesFirst) {
  uint8_t* List = sim::HobListBuilder().Raw(3, 16).Raw(3, 24).Install(L.M);
  EXPECT_EQ(NextHobOfType(EFI_HOB_TYPE_GUID_EXTENSION, AsHob(List)), AsHob(List));
  EXPECT_EQ(NextHobOfType(EFI_HOB_TYPE_END_OF_HOB_LIST, AsHob(List)), AsHob(List));
  EXPECT_EQ(NextHobOfType(3, AsHob(List + 16)), AsHob(List + 16));
  EXPECT_EQ(NextHobOfType(3, nullptr), nullptr);
}

TEST_F(Helpers, GuidHobsAreFoundOneAfterTheOther) {
  std::vector<uint8_t> First(16, 0x11), Second(4, 0x22);
  uint8_t* List = sim::HobListBuilder().Raw(3, 16).Guid(NameB, {}).Guid(NameA, First).Raw(2, 8).Guid(NameA, Second).Install(L.M);
  auto* Cursor = AsHob(List);
  VOID* Data = nullptr;
  UINTN Size = 0;
  ASSERT_EQ(NextGuidExtensionHob(&Cursor, &NameA, &Data, &Size), EFI_SUCCESS);
  EXPECT_EQ(Size, 16u);  // HobLength 40
  EXPECT_EQ(static_cast<uint8_t*>(Data)[0], 0x11);
  ASSERT_EQ(NextGuidExtensionHob(&Cursor, &NameA, &Data, nullptr), EFI_SUCCESS);
  EXPECT_EQ(static_cast<uint8_t*>(Data)[0], 0x22);
  EXPECT_EQ(NextGuidExtensionHob(&Cursor, &NameA, &Data, &Size), EFI_NOT_FOUND);
  EXPECT_EQ(Cursor->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
}

TEST_F(Helpers, AMissingDataResultIsRefusedBeforeTheCursorMoves) {
  uint8_t* List = sim::HobListBuilder().Guid(NameA, {}).Install(L.M);
  auto* Cursor = AsHob(List);
  EXPECT_EQ(NextGuidExtensionHob(&Cursor, &NameA, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Cursor, AsHob(List));
}

// A HOB whose length is shorter than its header cannot lead anywhere: the
// walks stop there instead of looping over it forever. For a GUID HOB the
// header includes the name, which a shorter one would borrow from the next
// HOB (or from past the list), with a data size below zero. A length that is
// no multiple of 8 would leave the next header misaligned (the GUID HOB
// behind it starts 46 bytes into the list for a length of 30).
TEST_F(Helpers, AHobThatCannotLeadToTheNextEndsTheWalk) {
  struct Case {
    uint16_t Type, Length;
  };
  for (Case C : {Case{3, 0}, Case{3, 4}, Case{4, 8}, Case{4, 16}, Case{4, 23}, Case{4, 30}, Case{3, 12}}) {
    SCOPED_TRACE(testing::Message() << "type " << C.Type << " length " << C.Length);
    uint8_t* List = sim::HobListBuilder().Raw(3, 16).Raw(C.Type, C.Length).Guid(NameA, {}).Install(L.M);
    EXPECT_EQ(NextHobOfType(EFI_HOB_TYPE_GUID_EXTENSION, AsHob(List)), AsHob(List));
    auto* Cursor = AsHob(List);
    VOID* Data = nullptr;
    UINTN Size = 0;
    EXPECT_EQ(NextGuidExtensionHob(&Cursor, &NameA, &Data, &Size), EFI_NOT_FOUND);
    EXPECT_EQ(Cursor, AsHob(List + 16));
  }
}

// A GUID HOB with no data at all is whole: found, with a size of 0.
TEST_F(Helpers, AGuidHobOfHeaderLengthHasNoData) {
  uint8_t* List = sim::HobListBuilder().Guid(NameA, {}).Install(L.M);
  auto* Cursor = AsHob(List);
  VOID* Data = nullptr;
  UINTN Size = 99;
  ASSERT_EQ(NextGuidExtensionHob(&Cursor, &NameA, &Data, &Size), EFI_SUCCESS);
  EXPECT_EQ(Size, 0u);
  EXPECT_EQ(Data, List + 24);
}

TEST_F(Helpers, ChecksumByteMakesTheSumZero) {
  uint8_t Bytes[5] = {0x10, 0x20, 0x30, 0x40, 0};
  Bytes[4] = ChecksumByte(Bytes, 4);
  uint8_t Sum = 0;
  for (uint8_t B : Bytes) Sum = static_cast<uint8_t>(Sum + B);
  EXPECT_EQ(Sum, 0);
  uint8_t Zero[3] = {};
  EXPECT_EQ(ChecksumByte(Zero, 3), 0);
}

}  // namespace
