// The simulator holds the driver to what a real machine allows; these check
// that it notices when it must.
#include <gmock/gmock.h>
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

// The machine finds functions through an index by location; a device or
// function number beyond its field must not land on another function.
TEST_F(Recording, PciReadsReachOnlyTheFunctionAtTheirLocation) {
  sim::PciFunction& Target = M.AddPciFunction(1, 0x08, 0, 0x1234, 0x5678, 0x02, 0x00);
  sim::PciFunction& Port = M.AddPciBridge(0, 0x1D, 0, 3);
  struct Case {
    uint8_t Bus, Device, Function;
    uint32_t Expected;
  };
  const Case Cases[] = {
      {1, 0x08, 0, 0x56781234},  // present
      {0, 0x28, 0, 0xFFFFFFFF},  // device 40: no function has it (it is 01:08.0 if packed as bus:dev:fn bits)
      {0, 0x1C, 8, 0xFFFFFFFF},  // function 8: no function has it (it is 00:1d.0 so packed)
      {1, 0x08, 1, 0xFFFFFFFF},  // a neighbour that is absent
  };
  auto* RootBridge = M.RootBridge();
  for (const Case& C : Cases) {
    uint32_t Value = 0;
    ASSERT_EQ(RootBridge->Pci.Read(RootBridge, EfiPciWidthUint32, EFI_PCI_ADDRESS(C.Bus, C.Device, C.Function, 0), 1,
                                   &Value),
              EFI_SUCCESS);
    EXPECT_EQ(Value, C.Expected) << sim::PciLocation(C.Bus, C.Device, C.Function);
  }
  EXPECT_EQ(M.PciByHandle(Target.Handle), &Target);
  EXPECT_EQ(M.PciByHandle(Port.Handle), &Port);
  EXPECT_EQ(M.PciByHandle(M.RootBridge()), nullptr);

  // A location added twice is a violation; the first function keeps answering.
  M.AddPciFunction(1, 0x08, 0, 0xAAAA, 0xBBBB, 0x03, 0x00);
  ASSERT_EQ(Seen.size(), 1u);
  EXPECT_EQ(M.FindPci(1, 0x08, 0), &Target);
  EXPECT_EQ(M.PciRead(1, 0x08, 0, 0, 2), 0x1234u);
}

// Searches return the handles carrying a protocol in the order the handles
// were made, whatever order the protocols were installed in, and follow
// removals.
TEST_F(Recording, HandleSearchesFollowCreationOrderAndRemovals) {
  constexpr EFI_GUID Protocol = {0x11, 0x22, 0x33, {1, 2, 3, 4, 5, 6, 7, 8}};
  int First = 1, Second = 2;
  EFI_HANDLE Older = M.NewHandle();
  EFI_HANDLE Unrelated = M.NewHandle();
  EFI_HANDLE Newer = M.NewHandle();
  M.AddProtocol(Newer, Protocol, &Second);
  M.AddProtocol(Older, Protocol, &First);
  EXPECT_EQ(M.HandlesWith(Protocol), (std::vector<EFI_HANDLE>{Older, Newer}));

  auto* Boot = M.BootServices();
  UINTN Count = 0;
  EFI_HANDLE* Buffer = nullptr;
  ASSERT_EQ(Boot->LocateHandleBuffer(ByProtocol, &Protocol, nullptr, &Count, &Buffer), EFI_SUCCESS);
  ASSERT_EQ(Count, 2u);
  EXPECT_EQ(Buffer[0], Older);
  EXPECT_EQ(Buffer[1], Newer);
  Boot->FreePool(Buffer);
  VOID* Interface = nullptr;
  ASSERT_EQ(Boot->LocateProtocol(&Protocol, nullptr, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &First);

  M.RemoveProtocol(Protocol, Older);
  EXPECT_EQ(Boot->HandleProtocol(Older, &Protocol, &Interface), EFI_UNSUPPORTED);
  ASSERT_EQ(Boot->LocateProtocol(&Protocol, nullptr, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &Second);
  M.AddProtocol(Unrelated, Protocol, &First);
  EXPECT_EQ(M.HandlesWith(Protocol), (std::vector<EFI_HANDLE>{Unrelated, Newer}));

  M.RemoveProtocol(Protocol);
  EXPECT_EQ(Boot->LocateProtocol(&Protocol, nullptr, &Interface), EFI_NOT_FOUND);
  EXPECT_EQ(Boot->LocateHandleBuffer(ByProtocol, &Protocol, nullptr, &Count, &Buffer), EFI_NOT_FOUND);
  // A pointer the machine never handed out is no handle.
  EXPECT_EQ(Boot->HandleProtocol(&Second, &Protocol, &Interface), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Seen.empty());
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
      // A key given twice is refused where it is, not won by the last one.
      {"{\"name\": \"x\", \"name\": \"y\"}", "name"},
      {"{\"name\": \"x\", \"pci\": [{\"location\": \"00:01.0\", \"vendor\": 1, \"device\": 2, \"class\": 3},"
       " {\"location\": \"00:02.0\", \"vendor\": 1, \"device\": 2, \"class\": 3, \"config\": {\"0x40\": \"00\", \"0x40\": \"01\"}}]}",
       "pci[1].config.0x40"},
      // Hex written without 0x could be read either way: refused, not read as decimal.
      {"{\"name\": \"x\", \"pci\": [{\"location\": \"00:01.0\", \"vendor\": 1, \"device\": 2, \"class\": \"010601\"}]}",
       "pci[0].class"},
      {"{\"name\": \"x\", \"msrs\": {\"0xCE\": \"12\"}}", "msrs.0xCE"},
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
      EXPECT_EQ(std::string(Error.what()).find("json.exception"), std::string::npos) << Error.what();
    }
  }
  EXPECT_EQ(sim::ParseJsonFile("{\"a\": 1.5e300}", "good.json")["a"].get<double>(), 1.5e300);
  // Where the text stops being JSON, as an editor counts lines and columns.
  try {
    sim::ParseJsonFile("{\"a\": 1,\n  \"b\": [1, 2,}", "calls.json");
    ADD_FAILURE() << "accepted";
  } catch (const sim::BoardError& Error) {
    EXPECT_EQ(Error.Expected, "valid JSON (the text stops being JSON at line 2, column 14)");
  }
}

// What no real board can be still loads, and each such part is named by
// its field: a small board (a root port to bus 1 with a card) changed in one
// place per case.
TEST(Board, PartsNoRealBoardHasAreNamedByTheirField) {
  const std::string Card = R"({"location": "01:00.0", "vendor": 1, "device": 2, "class": "0x020000"})";
  auto Board = [&](const std::string& MorePci, const std::string& MoreSections) {
    return R"({"name": "x", "pci": [{"location": "00:00.0", "vendor": 1, "device": 2, "class": "0x060000"},
              {"location": "00:1c.0", "vendor": 1, "device": 3, "bridge": {"secondary": 1}}, )" +
           Card + MorePci + "]" + MoreSections + "}";
  };
  const struct {
    std::string Text;
    std::vector<std::string> Fields;  // of the findings, in order
    std::string Message;              // of the first
  } Cases[] = {
      {Board("", ""), {}, ""},
      {Board(R"(, {"location": "05:00.0", "vendor": 1, "device": 2, "class": "0x020000"},
                  {"location": "05:01.0", "vendor": 1, "device": 2, "class": "0x020000"})", ""),
       {"pci[3].location"}, "a function on bus 05, which no bridge from the root bus leads to"},
      {Board(R"(, {"location": "00:1d.0", "vendor": 1, "device": 3, "bridge": {"secondary": 3, "subordinate": 2}})", ""),
       {"pci[3].bridge.subordinate"}, "subordinate bus 02 below the secondary bus 03"},
      {Board(R"(, {"location": "00:1d.0", "vendor": 1, "device": 3, "bridge": {"secondary": 0}})", ""),
       {"pci[3].bridge.secondary"}, "a bridge to bus 00, which is a root bus"},
      // Bus 1 to bus 2 and back; the root port above them is no part of it.
      {Board(R"(, {"location": "01:01.0", "vendor": 1, "device": 3, "bridge": {"secondary": 2}},
                  {"location": "02:00.0", "vendor": 1, "device": 3, "bridge": {"secondary": 1}})", ""),
       {"pci[3].bridge.secondary", "pci[4].bridge.secondary"}, "a bridge loop: bus 02 leads back to bus 01"},
      {Board("", R"(, "bbs_table": [{"priority": 0, "location": "01:00.0"}, {"priority": 1, "location": "03:00.0"},
                                    {"priority": "0xFFFF", "location": "04:00.0"}, {"priority": 2}])"),
       {"bbs_table[1].location"}, "a BBS entry for 03:00.0, where no PCI function is"},
      {Board("", R"(, "ebda": {"segment": "0xFFFF"})"), {"ebda.segment"}, "segment 0xFFFF puts it at 0xFFFF0"},
      {Board("", R"(, "ebda": {"segment": "0x9FC0"})"), {}, ""},
      {Board("", R"(, "processors": {"list": [{"number": 0, "apic_id": 0}, {"number": 1, "apic_id": "0xFE"},
                                              {"number": 2, "apic_id": "0xFF"}, {"number": 3, "apic_id": 999}]})"),
       {"processors.list[2].apic_id", "processors.list[3].apic_id"}, "a local APIC id no larger than 0xFE"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    sim::Machine M;
    sim::BoardInfo Info = sim::LoadBoard(M, C.Text, sim::BoardContext{"b.json", ""});
    std::vector<std::string> Fields;
    for (const sim::BoardFinding& F : Info.Findings) Fields.push_back(F.Field);
    EXPECT_EQ(Fields, C.Fields);
    if (!Info.Findings.empty()) EXPECT_THAT(Info.Findings[0].Message, ::testing::HasSubstr(C.Message));
  }
}

TEST(Board, EveryBuiltInBoardLoads) {
  ASSERT_FALSE(sim::BuiltinBoards().empty());
  for (auto& [Name, Text] : sim::BuiltinBoards()) {
    sim::Machine M;
    EXPECT_EQ(sim::LoadBuiltinBoard(M, Name).Name, Name);
  }
}

}  // namespace
