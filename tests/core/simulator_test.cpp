// The simulator holds the driver to what a real machine allows; these check
// that it notices when it must.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hal/hal.h"
#include "sim/board.h"
#include "sim/machine.h"

namespace {

struct Recording : ::testing::Test {
  sim::Machine M;
  std::vector<std::string> Seen;
  void SetUp() override {
    M.OnViolation([this](const std::string& What) { Seen.push_back(What); });
  }
};

TEST_F(Recording, PoolIsTrackedAndDoubleFreesAreViolations) {
  VOID* Block = nullptr;
  ASSERT_EQ(M.BootServices()->AllocatePool(EfiBootServicesData, 24, &Block), EFI_SUCCESS);
  EXPECT_TRUE(M.IsLiveBlock(Block));
  EXPECT_EQ(M.BootServices()->FreePool(Block), EFI_SUCCESS);
  EXPECT_FALSE(M.IsLiveBlock(Block));
  EXPECT_EQ(M.BootServices()->FreePool(Block), EFI_INVALID_PARAMETER);
  int Local = 0;
  EXPECT_EQ(M.BootServices()->FreePool(&Local), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Seen.size(), 2u);
}

TEST_F(Recording, FailuresHitTheNthCallOnly) {
  M.FailNth("AllocatePool", 2, EFI_OUT_OF_RESOURCES);
  VOID* Block = nullptr;
  EXPECT_EQ(M.BootServices()->AllocatePool(EfiBootServicesData, 8, &Block), EFI_SUCCESS);
  EXPECT_EQ(M.BootServices()->AllocatePool(EfiBootServicesData, 8, &Block), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(M.BootServices()->AllocatePool(EfiBootServicesData, 8, &Block), EFI_SUCCESS);
}

// An untidy failure writes garbage over the outputs of the call it fails; a
// tidy one leaves them as they were.
TEST_F(Recording, AnUntidyFailureScribblesOverItsOutputs) {
  auto* RootBridge = M.RootBridge();
  auto Read = [&](uint32_t& Value) {
    return RootBridge->Pci.Read(RootBridge, EfiPciWidthUint32, EFI_PCI_ADDRESS(0, 3, 0, 0), 1, &Value);
  };
  M.FailNth("RootBridgeIo.Pci.Read", 1, EFI_DEVICE_ERROR);
  M.ScribbleAndFailNth("RootBridgeIo.Pci.Read", 2, EFI_DEVICE_ERROR);
  uint32_t Value = 7;
  EXPECT_EQ(Read(Value), EFI_DEVICE_ERROR);
  EXPECT_EQ(Value, 7u);
  EXPECT_EQ(Read(Value), EFI_DEVICE_ERROR);
  EXPECT_EQ(Value, 0xA5A5A5A5u);
  EXPECT_EQ(Read(Value), EFI_SUCCESS);
  EXPECT_EQ(Value, 0xFFFFFFFFu);

  M.ScribbleAndFailNth("AllocatePool", 1);
  VOID* Block = nullptr;
  EXPECT_EQ(M.BootServices()->AllocatePool(EfiBootServicesData, 8, &Block), EFI_OUT_OF_RESOURCES);
  EXPECT_NE(Block, nullptr);
  EXPECT_FALSE(M.IsLiveBlock(Block));
  EXPECT_TRUE(Seen.empty());
}

TEST_F(Recording, LegacyWritesOutsideGrantsAreRefused) {
  M.GrantLegacyWrite(0xF0000, 16, "test area");
  uint32_t Value = 0x12345678;
  M.LegacyWrite(0xF0000, &Value, 4);
  M.LegacyWrite(0xF000E, &Value, 4);  // runs past the grant
  M.BootServices()->SetMem(M.Legacy() + 0xE0000, 4, 0xAA);
  EXPECT_EQ(Seen.size(), 2u);
  EXPECT_EQ(M.Legacy()[0xF0000], 0x78);
  EXPECT_EQ(M.Legacy()[0xF000E], 0x00);
  EXPECT_EQ(M.Legacy()[0xE0000], 0x00);
  M.RevokeLegacyWrites("test area");
  M.LegacyWrite(0xF0000, &Value, 1);
  EXPECT_EQ(Seen.size(), 3u);
}

TEST_F(Recording, UnmodelledHardwareIsAViolation) {
  EXPECT_EQ(M.ReadMsr(0x1B), 0u);
  M.MmioWrite32(0xFED00000, 1);
  EXPECT_EQ(Seen.size(), 2u);
}

// The image's backend maps address 0 to the null pointer, its failure value;
// the simulator's must refuse it too, or host runs pass what the image fails.
TEST_F(Recording, LegacyPointersFollowTheImageContract) {
  EXPECT_EQ(HalLegacyPointer(0, 4), nullptr);
  EXPECT_EQ(HalLegacyPointer(0xFFFFC, 8), nullptr);
  EXPECT_EQ(HalLegacyPointer(0x400, 4), M.Legacy() + 0x400);
  EXPECT_EQ(HalLegacyPointer(0xFFFFC, 4), M.Legacy() + 0xFFFFC);
  EXPECT_TRUE(Seen.empty());
}

TEST_F(Recording, AbsentPciFunctionsReadAllOnes) {
  M.AddPciBridge(0, 0x1C, 0, 3);
  auto* RootBridge = M.RootBridge();
  uint32_t Value = 0;
  ASSERT_EQ(RootBridge->Pci.Read(RootBridge, EfiPciWidthUint32, EFI_PCI_ADDRESS(0, 0x1C, 1, 0), 1, &Value),
            EFI_SUCCESS);
  EXPECT_EQ(Value, 0xFFFFFFFFu);
  uint8_t Secondary = 0;
  RootBridge->Pci.Read(RootBridge, EfiPciWidthUint8, EFI_PCI_ADDRESS(0, 0x1C, 0, 0x19), 1, &Secondary);
  EXPECT_EQ(Secondary, 3);
  uint16_t ClassWord = 0;
  RootBridge->Pci.Read(RootBridge, EfiPciWidthUint16, EFI_PCI_ADDRESS(0, 0x1C, 0, 0x0A), 1, &ClassWord);
  EXPECT_EQ(ClassWord, 0x0604);
}

TEST_F(Recording, VariablesFollowTheBufferSizeRules) {
  constexpr EFI_GUID Vendor = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  M.SetVariable(u"Setup", Vendor, {1, 2, 3});
  uint8_t Data[8] = {};
  UINTN Size = 2;
  EXPECT_EQ(M.RuntimeServices()->GetVariable(u"Setup", &Vendor, nullptr, &Size, Data), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 3u);
  Size = sizeof Data;
  EXPECT_EQ(M.RuntimeServices()->GetVariable(u"Setup", &Vendor, nullptr, &Size, Data), EFI_SUCCESS);
  EXPECT_EQ(Size, 3u);
  EXPECT_EQ(Data[2], 3);
  EXPECT_EQ(M.RuntimeServices()->GetVariable(u"System", &Vendor, nullptr, &Size, Data), EFI_NOT_FOUND);
  // An empty variable is read as 0 bytes (and copies from no storage).
  M.SetVariable(u"Empty", Vendor, {});
  Size = sizeof Data;
  EXPECT_EQ(M.RuntimeServices()->GetVariable(u"Empty", &Vendor, nullptr, &Size, Data), EFI_SUCCESS);
  EXPECT_EQ(Size, 0u);
}

TEST(Board, BadFilesNameTheFieldAndWhatWasExpected) {
  struct Case {
    const char* Text;
    const char* Field;
  };
  const Case Cases[] = {
      {"[]", ""},
      {"{\"name\": \"x\", \"pcie\": []}", "pcie"},
      {"{\"name\": \"x\", \"pci\": [{\"location\": \"00:20.0\", \"vendor\": 1, \"device\": 2, \"class\": 3}]}",
       "pci[0].location"},
      {"{\"name\": \"x\", \"pci\": [{\"location\": \"00:01.0\", \"vendor\": \"0x1ffff\", \"device\": 2}]}",
       "pci[0].vendor"},
      {"{\"name\": \"x\", \"msrs\": {\"0xCE\": \"zz\"}}", "msrs.0xCE"},
      {"{\"name\": \"x\", \"variables\": [{\"name\": \"Setup\", \"guid\": \"nope\", \"data\": \"\"}]}",
       "variables[0].guid"},
      {"{\"name\": \"x\", \"legacy_memory\": [{\"address\": \"0xFFFFF\", \"data\": \"0102\"}]}",
       "legacy_memory[0].data"},
      // Beyond what a double holds: the parser's own range error, named.
      {"{\"name\": \"x\", \"msrs\": {\"0xCE\": 1e400}}", ""},
      {"{\"name\": \"x\", \"msrs\": {\"0xCE\": -1e400}}", ""},
      {"{\"name\": \"x\"", ""},
  };
  for (const Case& C : Cases) {
    sim::Machine M;
    try {
      sim::LoadBoard(M, C.Text, sim::BoardContext{"bad.json", ""});
      ADD_FAILURE() << C.Text << " was accepted";
    } catch (const sim::BoardError& Error) {
      EXPECT_EQ(Error.File, "bad.json");
      EXPECT_EQ(Error.Field, C.Field) << Error.what();
      EXPECT_FALSE(Error.Expected.empty());
    }
  }
}

// Board and calls files share the parser: text that is not JSON, or a number
// out of range, is reported with the file's name and never as the parser's
// bare exception.
TEST(Board, UnparsableTextNamesTheFile) {
  for (const char* Text : {"{\"calls\": [1e400]}", "{\"calls\": [", ""}) {
    SCOPED_TRACE(Text);
    try {
      sim::ParseJsonFile(Text, "calls.json");
      ADD_FAILURE() << "accepted";
    } catch (const sim::BoardError& Error) {
      EXPECT_EQ(Error.File, "calls.json");
      EXPECT_NE(std::string(Error.what()).find("calls.json"), std::string::npos);
    }
  }
  EXPECT_EQ(sim::ParseJsonFile("{\"a\": 1.5e300}", "good.json")["a"].get<double>(), 1.5e300);
}

TEST(Board, EveryBuiltInBoardLoads) {
  ASSERT_FALSE(sim::BuiltinBoards().empty());
  for (auto& [Name, Text] : sim::BuiltinBoards()) {
    sim::Machine M;
    EXPECT_EQ(sim::LoadBuiltinBoard(M, Name).Name, Name);
  }
}

}  // namespace
