// Outside input that csmplat reads: calls files and memory images. Whatever
// the bytes, a calls file is read or refused with a BoardError naming the
// file, and an image is judged without reading outside it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/input_file.h"
#include "tools/csmplat/judge/validate.h"
#include "tools/csmplat/play/calls.h"

namespace {

std::string Example() {
  std::ifstream In(std::string(CSM_SOURCE_DIR) + "/examples/calls.json");
  std::stringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

TEST(CallsFile, TheExampleReadsIntoEveryMemberWithItsArguments) {
  std::vector<csmplat::PlannedCall> Calls = csmplat::ParseCalls(Example(), "calls.json");
  ASSERT_GE(Calls.size(), 7u);
  EXPECT_EQ(Calls[0].Member, "GetPlatformInfo");
  EXPECT_EQ(Calls[0].Mode, csmplat::kModeSystemRom);  // by name
  EXPECT_TRUE(Calls[1].Reserve);
  EXPECT_TRUE(Calls[2].UseReserved);
  const csmplat::PlannedCall& Translate = Calls[4];
  EXPECT_EQ(Translate.Member, "TranslatePirq");
  EXPECT_EQ(Translate.Device, 232u);
  EXPECT_EQ(Translate.Where, "calls[4]");
  const csmplat::PlannedCall& Boot = Calls.back();
  EXPECT_EQ(Boot.Member, "PrepareToBoot");
  ASSERT_TRUE(Boot.DeviceType);
  EXPECT_EQ(*Boot.DeviceType, 3);
  ASSERT_TRUE(Boot.BootFlags);
  EXPECT_EQ(*Boot.BootFlags, 7u);
}

TEST(CallsFile, DefaultsAreThoseOfTheStandardFlow) {
  auto Calls = csmplat::ParseCalls(R"({"calls": [{"member": "GetRoutingTable"}, {"member": "PrepareToBoot"},
                                                 {"member": "GetPlatformHandle", "mode": 1}]})",
                                   "c.json");
  EXPECT_TRUE(Calls[0].Pir && Calls[0].Priority && Calls[0].Place);
  EXPECT_FALSE(Calls[1].DeviceType);
  EXPECT_FALSE(Calls[1].BootFlags);
  EXPECT_EQ(Calls[2].HddRecords, 0u);
}

// Every prefix and many one-byte changes of a good file: read or refused,
// never anything else.
TEST(CallsFile, DamagedFilesAreReadOrRefusedNeverAnythingElse) {
  std::string Good = Example();
  auto Try = [](const std::string& Text) {
    try {
      csmplat::ParseCalls(Text, "damaged.json");
    } catch (const sim::BoardError& Error) {
      EXPECT_EQ(Error.File, "damaged.json");
      EXPECT_FALSE(Error.Expected.empty());
    }
  };
  for (size_t Length = 0; Length < Good.size(); Length += 7) Try(Good.substr(0, Length));
  std::mt19937 Random(6);
  const char Replacements[] = "{}[]\":,0-9aZ \\";
  for (int I = 0; I < 400; ++I) {
    std::string Text = Good;
    Text[Random() % Text.size()] = Replacements[Random() % (sizeof Replacements - 1)];
    Try(Text);
  }
}

// The bound on every input: a file of exactly the limit is read, one byte
// more is refused (or, for a prefix, cut there); what cannot be read says why.
TEST(InputFile, ReadsUpToTheLimitAndNamesWhatLiesBeyond) {
  std::string Path = ::testing::TempDir() + "input_file_test.bin";
  auto Write = [&](size_t Size) { std::ofstream(Path, std::ios::binary | std::ios::trunc) << std::string(Size, 'x'); };
  Write(100000);
  EXPECT_EQ(sim::ReadInputFile(Path, 100000).Bytes.size(), 100000u);
  sim::InputFile Over = sim::ReadInputFile(Path, 99999);
  EXPECT_TRUE(Over.TooLarge);
  EXPECT_TRUE(Over.Bytes.empty());
  EXPECT_EQ(Over.Problem, "holds more than 99999 bytes");
  sim::InputFile Prefix = sim::ReadInputFile(Path, 99999, true);
  EXPECT_TRUE(Prefix.Read());
  EXPECT_EQ(Prefix.Bytes.size(), 99999u);
  EXPECT_EQ(sim::ReadInputFile("/dev/zero", size_t{1} << 20).Problem, "holds more than 1 MiB");
  EXPECT_EQ(sim::ReadInputFile(::testing::TempDir(), 10).Problem, "is a directory");
  EXPECT_EQ(sim::ReadInputFile(Path + ".none", 10).Problem, "does not exist");
  std::remove(Path.c_str());
}

// An image full of signatures with made-up lengths and pointers: every
// candidate is judged, nothing is read past the image.
TEST(MemoryImage, AnyBytesAreJudgedWithinTheImage) {
  std::mt19937 Random(1);
  for (int Round = 0; Round < 8; ++Round) {
    std::vector<uint8_t> Image(0x100000);
    for (auto& B : Image) B = static_cast<uint8_t>(Random());
    for (uint32_t A = 0xF0000; A < 0x100000; A += 16) {
      std::memcpy(&Image[A], (Random() & 1) ? "$PIR" : "_MP_", 4);
    }
    // The floating pointer's table pointer now and then at the very end.
    uint32_t Last = 0xFFFF0;
    uint32_t Edge = 0xFFFFC;
    std::memcpy(&Image[Last], "_MP_", 4);
    std::memcpy(&Image[Last + 4], &Edge, 4);
    Image[0x40E] = static_cast<uint8_t>(Random());
    Image[0x40F] = static_cast<uint8_t>(Random());
    csmplat::ValidationInput In{Image.data(), Image.size(), nullptr, nullptr};
    std::vector<csmplat::Finding> Findings = csmplat::ValidateLegacyMemory(In);
    EXPECT_GT(csmplat::CountViolations(Findings), 0u);
  }
}

}  // namespace
