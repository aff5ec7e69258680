// Interrupt 15h hook modules: collection order, the worked placement,
// chained vectors, option words, and every road that must leave the vector
// table and the F-segment alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "legacy/hook_modules.h"
#include "tests/legacy/legacy_fixture.h"

namespace {

using legacytest::Dword;
using legacytest::HookCandidate;
using legacytest::HookModule;
using legacytest::LegacyMachine;
using legacytest::Word;

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> Parts) {
  std::vector<uint8_t> All;
  for (auto& P : Parts) All.insert(All.end(), P.begin(), P.end());
  return All;
}

struct Collected {
  EFI_STATUS Status;
  std::vector<uint8_t> Bytes;
  UINT32 Size;
  UINT16 Count;
};

Collected Collect() {
  VOID* Block = reinterpret_cast<VOID*>(1);
  Collected C{};
  C.Size = 7;
  C.Count = 7;
  C.Status = LoadInt15HookModules(&Block, &C.Size, &C.Count);
  if (!EFI_ERROR(C.Status)) C.Bytes.assign(static_cast<uint8_t*>(Block) + 2, static_cast<uint8_t*>(Block) + C.Size);
  return C;
}

// Candidate 7's body is 23 bytes, the shortest the format allows.
TEST(HookModuleCollection, TakesCandidatesInListOrderWhateverTheVolumeOrder) {
  LegacyMachine L;
  auto Seven = HookModule(0x15, 0x5F40, 23, 7);
  auto Three = HookModule(0x15, 0x5F34, 0x30, 3);
  L.Volume("a").AddRawFile(HookCandidate(7), Seven, true);
  L.Volume("b").AddRawFile(HookCandidate(3), Three, true);
  L.Load();
  Collected C = Collect();
  ASSERT_EQ(C.Status, EFI_SUCCESS);
  EXPECT_EQ(C.Count, 2);
  EXPECT_EQ(C.Size, 2 + Three.size() + Seven.size());
  EXPECT_EQ(C.Bytes, Concat({Three, Seven}));
}

TEST(HookModuleCollection, AFileInTwoVolumesIsTakenOnceFromTheFirst) {
  LegacyMachine L;
  L.Volume("a").AddRawFile(HookCandidate(2), HookModule(0x15, 0x5F34, 0x20, 0xA), true);
  L.Volume("b").AddRawFile(HookCandidate(2), HookModule(0x15, 0x5F34, 0x20, 0xB), true);
  L.Load();
  Collected C = Collect();
  ASSERT_EQ(C.Status, EFI_SUCCESS);
  EXPECT_EQ(C.Count, 1);
  EXPECT_EQ(C.Bytes.back(), 0xA);
}

// Modules outside the module format would make the placement write outside
// the module, the block or the vector table; they are passed over like a
// volume that does not hold the file.
TEST(HookModuleCollection, SkipsSectionsOutsideTheModuleFormat) {
  auto Short = HookModule(0x15, 0x5F34, 22);
  auto Longer = HookModule(0x15, 0x5F34, 0x20);
  Longer.push_back(0);
  auto BadVector = HookModule(256, 0x5F34, 0x20);
  for (const auto& Bad : {Short, Longer, BadVector}) {
    SCOPED_TRACE(Bad.size());
    LegacyMachine L;
    L.Volume("a").AddRawFile(HookCandidate(1), Bad, true);
    L.Volume("b").AddRawFile(HookCandidate(1), HookModule(0x15, 0x5F34, 0x20, 0xB), true);
    L.Load();
    Collected C = Collect();
    ASSERT_EQ(C.Status, EFI_SUCCESS);
    EXPECT_EQ(C.Count, 1);
    EXPECT_EQ(C.Bytes.back(), 0xB);
    L.M.ReleaseBlock(const_cast<void*>(L.M.LiveBlocks().front()));
    EXPECT_TRUE(L.M.LiveBlocks().empty());
  }
}

TEST(HookModuleCollection, AFailedAllocationFreesTheSectionsAndIsFinal) {
  LegacyMachine L;
  L.Volume("a").AddRawFile(HookCandidate(1), HookModule(0x15, 0x5F34), true);
  L.Volume("a2").AddRawFile(HookCandidate(2), HookModule(0x15, 0x5F35), true);
  L.Load();
  // Sections are 40 bytes; only the 82-byte block is refused.
  L.M.FailAbove("AllocatePool", 81);
  Collected C = Collect();
  EXPECT_EQ(C.Status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(C.Size, 0u);
  EXPECT_EQ(C.Count, 0);
  EXPECT_TRUE(L.M.LiveBlocks().empty());
  L.M.ClearFailures();
  EXPECT_EQ(Collect().Status, EFI_NOT_FOUND);
  EXPECT_EQ(L.M.CountCalls("LocateHandleBuffer"), 1u);
}

TEST(HookModuleCollection, FindingNothingClearsTheOutputs) {
  LegacyMachine L;
  L.Volume("a").AddRawFile(legacytest::kServiceRom, {1, 2});
  L.Load();
  Collected C = Collect();
  EXPECT_EQ(C.Status, EFI_NOT_FOUND);
  EXPECT_EQ(C.Size, 0u);
  EXPECT_EQ(C.Count, 0);
}

// The worked example: the block granted at F000:8000, the first module with
// a 0x40-byte body.
struct PlacementBoard {
  LegacyMachine L;
  std::vector<uint8_t> First = HookModule(0x15, 0x5F35, 0x40, 1);
  std::vector<uint8_t> Second = HookModule(0x15, 0x5F52, 0x20, 2);
  PlacementBoard() {
    auto& V = L.Volume("main");
    V.AddRawFile(HookCandidate(1), First, true);
    V.AddRawFile(HookCandidate(4), Second, true);
    std::vector<uint8_t> Setup(255, 0);
    Setup[0] = 0x34;
    Setup[1] = 0x12;
    Setup[3] = 0x5C;
    L.M.SetVariable(u"Setup", legacytest::kSetupGuid, Setup);
    // Vector 15h as the 16-bit BIOS left it.
    uint32_t Original = 0xF000F859;
    std::memcpy(L.M.Legacy() + 0x15 * 4, &Original, 4);
    L.Load();
  }
  EFI_STATUS Install() { return InstallInt15HookModules(L.Bios.Protocol()); }
  const uint8_t* At(uint32_t Flat) { return L.M.Legacy() + Flat; }
};

TEST(HookModulePlacement, TheWorkedExample) {
  PlacementBoard Board;
  ASSERT_EQ(Board.Install(), EFI_SUCCESS);
  const uint8_t* Block = Board.At(0xF8000);
  EXPECT_EQ(Word(Block), 2);
  const uint8_t* First = Block + 2;
  const uint8_t* Second = Block + 0x4A;
  EXPECT_EQ(Word(First + 22), 0x800C);
  EXPECT_EQ(Word(Second + 22), 0x8054);
  // Same vector: chained in block order.
  EXPECT_EQ(Dword(First + 10), 0xF000F859u);
  EXPECT_EQ(Dword(Second + 10), 0xF000800Au);
  EXPECT_EQ(Dword(Board.At(0x15 * 4)), 0xF0008052u);
  EXPECT_EQ(Word(First + 29), 0x1234);
  EXPECT_EQ(Word(Second + 29), 0x005C);
  // Everything else is the modules' own bytes.
  EXPECT_EQ(Second[0x27], 2);
  EXPECT_EQ(std::memcmp(First + 31, Board.First.data() + 31, Board.First.size() - 31), 0);
  EXPECT_EQ(legacytest::Copy(Board.L.Bios.Compatibility16Table().OemIntSegment), 0xF000);
  EXPECT_EQ(legacytest::Copy(Board.L.Bios.Compatibility16Table().OemIntOffset), 0x8000);
  // The request asked the F-segment (BX = 1) for exactly the block (CX),
  // unaligned (DX = 0), through the far-call entry.
  const size_t Size = 2 + Board.First.size() + Board.Second.size();
  std::vector<std::string> FarCalls;
  for (auto& E : Board.L.M.TraceLog()) {
    if (E.Service == "LegacyBios.FarCall86") FarCalls.push_back(E.Detail.substr(0, E.Detail.find(" stack")));
  }
  char Expected[64];
  std::snprintf(Expected, sizeof Expected, "0xF000:0xA000 AX=0x0006 BX=0x0001 CX=0x%04zX DX=0x0000", Size);
  EXPECT_EQ(FarCalls, std::vector<std::string>{Expected});
  ASSERT_EQ(sim::FSegmentOf(Board.L.M).Blocks().size(), 1u);
  EXPECT_EQ(sim::FSegmentOf(Board.L.M).Blocks()[0].Size, 2 + Board.First.size() + Board.Second.size());
  EXPECT_TRUE(Board.L.M.LiveBlocks().empty());
}

// The last vector of the table, 0xFF, is one a module may hook.
TEST(HookModulePlacement, DifferentVectorsEachGetTheirModule) {
  LegacyMachine L;
  L.Volume("main").AddRawFile(HookCandidate(1), HookModule(0x15, 0x5F35), true);
  L.Volume("more").AddRawFile(HookCandidate(2), HookModule(0xFF, 0x5F35), true);
  L.Load();
  ASSERT_EQ(InstallInt15HookModules(L.Bios.Protocol()), EFI_SUCCESS);
  EXPECT_EQ(Dword(L.M.Legacy() + 0x15 * 4), 0xF000800Au);
  EXPECT_EQ(Dword(L.M.Legacy() + 0xFF * 4), 0xF0008032u);
  EXPECT_EQ(Dword(L.M.Legacy() + 0xF8000 + 0x2A + 10), 0u);
}

// A block may start on the F-segment's first byte, end on the last byte of
// its segment (here also the last of the F-segment), and be as large as CX
// can ask for.
TEST(HookModulePlacement, BlocksAtTheEdgesArePlaced) {
  struct Case {
    const char* Name;
    uint32_t BodyLength;
    bool AtTheEnd;
  };
  for (const Case& C : {Case{"at the start", 0x20, false}, Case{"at the end", 0x20, true},
                        Case{"0xFFFF bytes", 0xFFFF - 2 - 8, false}}) {
    SCOPED_TRACE(C.Name);
    const auto Module = HookModule(0x15, 0x5F35, C.BodyLength);
    const auto Size = static_cast<uint32_t>(2 + Module.size());
    const uint32_t Flat = C.AtTheEnd ? sim::FSegmentAllocator::kSegmentEnd - Size : sim::FSegmentAllocator::kSegmentBase;
    LegacyMachine L;
    L.Volume("main").AddRawFile(HookCandidate(1), Module, true);
    sim::FSegmentOf(L.M).SetFree(Flat, Size);
    L.Load();
    ASSERT_EQ(InstallInt15HookModules(L.Bios.Protocol()), EFI_SUCCESS);
    const auto Base = static_cast<uint16_t>(Flat - sim::FSegmentAllocator::kSegmentBase);
    EXPECT_EQ(legacytest::Copy(L.Bios.Compatibility16Table().OemIntOffset), Base);
    EXPECT_EQ(Dword(L.M.Legacy() + 0x15 * 4), 0xF0000000u | (Base + 10u));
    EXPECT_EQ(L.M.Legacy()[Flat + Size - 1], Module.back());
  }
}

TEST(HookModulePlacement, ASecondCallChangesNothing) {
  PlacementBoard Board;
  ASSERT_EQ(Board.Install(), EFI_SUCCESS);
  std::vector<uint8_t> Before(Board.L.M.Legacy(), Board.L.M.Legacy() + sim::Machine::kLegacySize);
  Board.L.M.ClearTrace();
  EXPECT_EQ(Board.Install(), EFI_SUCCESS);
  EXPECT_TRUE(Board.L.M.TraceLog().empty());
  EXPECT_EQ(std::memcmp(Before.data(), Board.L.M.Legacy(), Before.size()), 0);
}

TEST(HookModulePlacement, AFirstCallThatFoundNothingIsFinal) {
  LegacyMachine L;
  L.Volume("main");
  L.Load();
  EXPECT_EQ(InstallInt15HookModules(L.Bios.Protocol()), EFI_LOAD_ERROR);
  sim::AddFirmwareVolume(L.M, "late").AddRawFile(HookCandidate(1), HookModule(0x15, 0x5F35), true);
  EXPECT_EQ(InstallInt15HookModules(L.Bios.Protocol()), EFI_LOAD_ERROR);
  EXPECT_EQ(L.M.CountCalls("LocateHandleBuffer"), 1u);
  EXPECT_EQ(L.M.CountCalls("LegacyBios.FarCall86"), 0u);
}

// Every road on which DS:BX names no granted block, or the block cannot be
// asked for, leaves legacy memory and the table alone. The machine's guard
// would also stop any write to memory that was not granted.
TEST(HookModulePlacement, NoGrantedBlockMeansNoWrites) {
  struct Case {
    const char* Name;
    uint32_t BodyLength;
    void (*Arrange)(LegacyMachine&);
    size_t FarCalls;
    EFI_STATUS Expected = EFI_OUT_OF_RESOURCES;
  };
  const Case Cases[] = {
      {"refused", 0x20, [](LegacyMachine& L) { L.Bios.RefuseTableAddress = true; }, 1},
      // AX alone says no, whatever DS:BX still names.
      {"refused in AX with DS:BX set", 0x20,
       [](LegacyMachine& L) {
         L.Bios.ForcedTableAddress = std::make_pair(uint16_t{0xF000}, uint16_t{0x8000});
         L.Bios.ForcedTableStatus = sim::LegacyBios::kRefused;
       },
       1},
      {"far call fails", 0x20, [](LegacyMachine& L) { L.M.FailNext("LegacyBios.FarCall86"); }, 1},
      {"block would wrap its segment", 0x20,
       [](LegacyMachine& L) { L.Bios.ForcedTableAddress = std::make_pair(uint16_t{0xF000}, uint16_t{0xFFF0}); }, 1},
      // The request asked for the F-segment: a block anywhere else is not one.
      {"over the vector table", 0x20,
       [](LegacyMachine& L) { L.Bios.ForcedTableAddress = std::make_pair(uint16_t{0x0000}, uint16_t{0x0000}); }, 1},
      {"in the E-segment", 0x20,
       [](LegacyMachine& L) { L.Bios.ForcedTableAddress = std::make_pair(uint16_t{0xE000}, uint16_t{0x0000}); }, 1},
      {"running into the F-segment", 0x20,
       [](LegacyMachine& L) { L.Bios.ForcedTableAddress = std::make_pair(uint16_t{0xEFFF}, uint16_t{0x0008}); }, 1},
      {"64 KiB or more", 0xFFF8, [](LegacyMachine&) {}, 0},
      {"no Compatibility16 table", 0x20, [](LegacyMachine& L) { L.Bios.SetTablePointer(nullptr); }, 0,
       EFI_NOT_FOUND},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    LegacyMachine L;
    L.Volume("main").AddRawFile(HookCandidate(1), HookModule(0x15, 0x5F35, C.BodyLength), true);
    L.Load();
    C.Arrange(L);
    std::vector<uint8_t> Before(L.M.Legacy(), L.M.Legacy() + sim::Machine::kLegacySize);
    EXPECT_EQ(InstallInt15HookModules(L.Bios.Protocol()), C.Expected);
    EXPECT_EQ(L.M.CountCalls("LegacyBios.FarCall86"), C.FarCalls);
    EXPECT_EQ(std::memcmp(Before.data(), L.M.Legacy(), Before.size()), 0);
    EXPECT_EQ(legacytest::Copy(L.Bios.Compatibility16Table().OemIntSegment), 0);
    EXPECT_EQ(legacytest::Copy(L.Bios.Compatibility16Table().OemIntOffset), 0);
    EXPECT_TRUE(L.M.LiveBlocks().empty());
    // The failure is final for this boot.
    EXPECT_EQ(InstallInt15HookModules(L.Bios.Protocol()), EFI_LOAD_ERROR);
  }
}

// The legacy BIOS lets the driver hook only the vectors that hook-module
// files name; any other vector-table write is caught.
TEST(HookModulePlacement, OnlyTheNamedVectorsMayBeWritten) {
  LegacyMachine L;
  L.Volume("main").AddRawFile(HookCandidate(1), HookModule(0x15, 0x5F35), false);
  L.Load();
  std::vector<std::string> Caught;
  L.M.OnViolation([&](const std::string& What) { Caught.push_back(What); });
  EXPECT_EQ(InstallInt15HookModules(L.Bios.Protocol()), EFI_SUCCESS);
  ASSERT_EQ(Caught.size(), 1u);
  EXPECT_NE(Caught[0].find("0x00054"), std::string::npos) << Caught[0];
  EXPECT_EQ(Dword(L.M.Legacy() + 0x15 * 4), 0u);
}

TEST(HookModuleOptionWords, ComeFromSetupOrTheProbes) {
  UINT8 Setup[SETUP_VARIABLE_SIZE] = {};
  const UINT8 Bytes[] = {0x34, 0x12, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA};
  std::memcpy(Setup, Bytes, sizeof Bytes);
  // clang-format off
  const struct { UINT16 Function; UINT16 Word; } Cases[] = {
      {0x5F14, 0x0000}, {0x5F34, 0x0077}, {0x5F35, 0x1234}, {0x5F40, 0x0066},
      {0x5F49, 0x00AA}, {0x5F51, 0x0022}, {0x5F52, 0x0033}, {0x5F15, 0x0000}, {0x0000, 0x0000},
  };
  // clang-format on
  for (auto& C : Cases) EXPECT_EQ(HookModuleOptionWord(C.Function, Setup), C.Word) << std::hex << C.Function;
}

TEST(HookModuleOptionWords, AnUnreadableOrShortSetupReadsAsZero) {
  struct Case {
    const char* Name;
    std::optional<std::vector<uint8_t>> Setup;
    uint16_t Expected;
  };
  for (const Case& C : {Case{"absent", std::nullopt, 0}, Case{"too large", std::vector<uint8_t>(256, 0x34), 0},
                        Case{"one byte", std::vector<uint8_t>{0x34}, 0x0034}}) {
    SCOPED_TRACE(C.Name);
    LegacyMachine L;
    L.Volume("main").AddRawFile(HookCandidate(1), HookModule(0x15, 0x5F35), true);
    if (C.Setup) L.M.SetVariable(u"Setup", legacytest::kSetupGuid, *C.Setup);
    L.Load();
    ASSERT_EQ(InstallInt15HookModules(L.Bios.Protocol()), EFI_SUCCESS);
    EXPECT_EQ(Word(L.M.Legacy() + 0xF8000 + 2 + 29), C.Expected);
  }
}

}  // namespace
