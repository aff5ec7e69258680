// The $PIR decoder that check and inspect rely on, against tables built by
// hand: each rule a consumer applies, broken one at a time.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tools/csmplat/decode/pir_decoder.h"

namespace {

using csmplat::Finding;
using csmplat::Severity;

constexpr uint32_t kAt = 0xF1000;

// A clean two-slot table at kAt in a 1 MiB image: device 2 on-board, a card in slot 1.
struct Image {
  std::vector<uint8_t> Bytes = std::vector<uint8_t>(0x100000, 0);
  uint8_t* Table() { return Bytes.data() + kAt; }
  Image() {
    const uint8_t Header[32] = {'$', 'P', 'I', 'R', 0x00, 0x01, 64, 0, 0x00, 0xF8, 0, 0, 0x86, 0x80, 0x2E, 0x12};
    std::copy(std::begin(Header), std::end(Header), Table());
    const uint8_t Rows[32] = {0, 0x10, 0x60, 0x80, 0x8C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                              1, 0x00, 0x61, 0x80, 0x8C, 0x62, 0x80, 0x8C, 0, 0, 0, 0, 0, 0, 1, 0};
    std::copy(std::begin(Rows), std::end(Rows), Table() + 32);
    Checksum();
  }
  void Checksum() {
    Table()[31] = 0;
    unsigned Sum = 0;
    uint16_t Size = static_cast<uint16_t>(Table()[6] | Table()[7] << 8);
    for (unsigned I = 0; I < Size; ++I) Sum += Table()[I];
    Table()[31] = static_cast<uint8_t>(256 - Sum % 256);
  }
  std::vector<Finding> Decode(uint32_t Address = kAt) {
    std::vector<Finding> F;
    csmplat::DecodePirTable(Bytes.data() + Address, Bytes.size() - Address, Address, F);
    return F;
  }
};

std::string Joined(const std::vector<Finding>& Findings) {
  std::string Text;
  for (const Finding& F : Findings) Text += (F.Level == Severity::Violation ? "V " : "W ") + F.Where + ": " + F.Message + "\n";
  return Text;
}

TEST(PirDecoder, ACleanTableDecodesWithoutFindings) {
  Image I;
  std::vector<Finding> F;
  auto T = csmplat::DecodePirTable(I.Table(), 0x100000 - kAt, kAt, F);
  ASSERT_TRUE(T);
  EXPECT_TRUE(F.empty()) << Joined(F);
  EXPECT_EQ(T->TableSize, 64);
  EXPECT_EQ(T->RouterDevice(), 0x1F);
  ASSERT_EQ(T->Slots.size(), 2u);
  EXPECT_EQ(T->Slots[0].Device(), 2);
  EXPECT_EQ(T->Slots[1].Slot, 1);
  EXPECT_EQ(T->Slots[1].Pins[1].Link, 0x62);
  EXPECT_EQ(T->Slots[1].Pins[1].Bitmap, 0x8C80);
  EXPECT_EQ(csmplat::FindPirTables(I.Bytes.data(), I.Bytes.size()), std::vector<uint32_t>{kAt});
}

struct Broken {
  const char* Name;
  std::function<void(Image&)> Break;
  const char* Message;  // part of the one violation expected
};

class PirRule : public ::testing::TestWithParam<Broken> {};

TEST_P(PirRule, IsReportedAsAViolation) {
  Image I;
  GetParam().Break(I);
  std::vector<Finding> F = I.Decode();
  ASSERT_FALSE(F.empty());
  EXPECT_EQ(F.front().Level, Severity::Violation);
  EXPECT_NE(Joined(F).find(GetParam().Message), std::string::npos) << Joined(F);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, PirRule,
    ::testing::Values(
        Broken{"checksum", [](Image& I) { ++I.Table()[31]; }, "the 64 bytes sum to 0x01, expected 0x00"},
        Broken{"version", [](Image& I) { I.Table()[4] = 1; I.Checksum(); }, "version 1.1, expected 1.0"},
        Broken{"size_not_multiple", [](Image& I) { I.Table()[6] = 60; I.Checksum(); },
               "table size 60, expected a multiple of 16 larger than 32"},
        Broken{"header_only", [](Image& I) { I.Table()[6] = 32; I.Checksum(); },
               "table size 32, expected a multiple of 16 larger than 32"},
        Broken{"function_bits", [](Image& I) { I.Table()[32 + 1] = 0x11; I.Checksum(); },
               "device byte 0x11 has function bits set"}),
    [](const ::testing::TestParamInfo<Broken>& Info) { return std::string(Info.param.Name); });

TEST(PirDecoder, PlacementRulesApplyToTheAddress) {
  Image I;
  // Moved below the F-segment and off a 16-byte boundary.
  std::copy(I.Table(), I.Table() + 64, I.Bytes.data() + 0xE0008);
  std::string Text = Joined(I.Decode(0xE0008));
  EXPECT_NE(Text.find("not on a 16-byte boundary"), std::string::npos) << Text;
  EXPECT_NE(Text.find("lies below 0xF0000"), std::string::npos) << Text;
  // Running past 1 MiB: the table is cut where the memory ends.
  std::copy(I.Table(), I.Table() + 32, I.Bytes.data() + 0xFFFE0);
  Text = Joined(I.Decode(0xFFFE0));
  EXPECT_NE(Text.find("runs past 0xFFFFF"), std::string::npos) << Text;
  // Only 16-byte boundaries of the F-segment are searched.
  EXPECT_EQ(csmplat::FindPirTables(I.Bytes.data(), I.Bytes.size()), (std::vector<uint32_t>{kAt, 0xFFFE0}));
}

TEST(PirDecoder, ASlotListedTwiceIsOnlyAWarning) {
  Image I;
  I.Table()[48] = 0;
  I.Table()[49] = 0x10;  // the second slot now names bus 0, device 2 again
  I.Checksum();
  std::vector<Finding> F = I.Decode();
  ASSERT_EQ(F.size(), 1u) << Joined(F);
  EXPECT_EQ(F[0].Level, Severity::Warning);
  EXPECT_NE(F[0].Message.find("listed again (first in slot entry 0)"), std::string::npos);
}

// Spare rows with no pin connected (bus 0 device 0) route nothing: not "listed again".
TEST(PirDecoder, RowsWithNoPinConnectedAreNotRepeats) {
  Image I;
  I.Table()[6] = 96;
  std::fill(I.Table() + 64, I.Table() + 96, 0);
  I.Checksum();
  std::vector<Finding> F = I.Decode();
  EXPECT_TRUE(F.empty()) << Joined(F);
}

// A size the header cannot have is reported once; no rows are read behind it.
TEST(PirDecoder, ABadSizeIsReportedOnceAndNoRowsAreRead) {
  Image I;
  I.Table()[6] = 0xF0;
  I.Table()[7] = 0xFF;  // no checksum over 65520 bytes: they run past the image
  std::vector<Finding> F;
  auto T = csmplat::DecodePirTable(I.Table(), 0x100000 - kAt, kAt, F);
  ASSERT_TRUE(T);
  EXPECT_TRUE(T->Slots.empty());
  ASSERT_EQ(F.size(), 1u) << Joined(F);
  EXPECT_NE(F[0].Message.find("table of 65520 bytes at 0xF1000 runs past 0xFFFFF"), std::string::npos);
}

TEST(PirDecoder, NoSignatureNoTable) {
  Image I;
  I.Table()[0] = 'X';
  std::vector<Finding> F;
  EXPECT_FALSE(csmplat::DecodePirTable(I.Table(), 64, kAt, F));
  EXPECT_EQ(F.size(), 1u);
  EXPECT_FALSE(csmplat::DecodePirTable(I.Table(), 16, kAt, F));  // not even a header
}

}  // namespace
