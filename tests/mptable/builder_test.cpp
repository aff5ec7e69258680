// The builder: both calls of the MP table mode, the floating pointer, the
// work buffer and the table block.
#include <gtest/gtest.h>

#include "mp_fixture.h"
#include "uefi/legacy_bios_platform.h"

namespace mptest {
namespace {

uint8_t Sum(const uint8_t* P, size_t Length) {
  uint8_t S = 0;
  for (size_t I = 0; I < Length; ++I) S = static_cast<uint8_t>(S + P[I]);
  return S;
}

uint32_t Word(const uint8_t* P) { return P[0] | (P[1] << 8) | (P[2] << 16) | (static_cast<uint32_t>(P[3]) << 24); }

TEST(MpBuilder, ReferenceBoardTableIsCompleteAndConsistent) {
  Board B;
  B.Reference().Load();
  Built T = Build();
  ASSERT_EQ(T.Status, EFI_SUCCESS);
  EXPECT_EQ(T.Alignment, 16u);
  EXPECT_EQ(T.Location, 0u);
  EXPECT_EQ(T.Table.Signature, "PCMP");
  EXPECT_EQ(T.Table.Revision, 4);
  EXPECT_EQ(T.Table.OemId, "ORVAK   ");
  EXPECT_EQ(T.Table.ProductId, "TERNWOOD    ");
  EXPECT_EQ(T.Table.LocalApicAddress, 0xFEE00000u);
  EXPECT_EQ(T.Table.OemTablePointer, 0u);
  EXPECT_EQ(T.TableSize, static_cast<UINTN>(T.Table.BaseLength) + T.Table.ExtendedLength);
  EXPECT_EQ(T.Bytes[43], 0);
  // Four processors, then the buses, the I/O APIC, 16 ISA entries and the
  // PCI entries, two local entries.
  EXPECT_EQ(T.Table.Processors.size(), 4u);
  EXPECT_EQ(T.Table.IoApics.size(), 1u);
  EXPECT_EQ(T.Table.LocalInterrupts.size(), 2u);
  EXPECT_EQ(T.Table.EntryCount, T.Table.Processors.size() + T.Table.Buses.size() + 1 + T.Table.IoInterrupts.size() + 2);
  // Two fixed mappings, the two memory windows, the hierarchy and two modifiers.
  EXPECT_EQ(T.Table.ExtendedLength, 40 + 40 + 8 + 16);
  EXPECT_EQ(Sum(T.Bytes.data(), T.Table.BaseLength), 0);
  EXPECT_EQ(static_cast<uint8_t>(Sum(T.Bytes.data() + T.Table.BaseLength, T.Table.ExtendedLength) + T.Bytes[42]), 0);

  // The floating pointer is marked, its address and checksum left for later.
  const uint8_t* Fp = B.M.Legacy() + kFSegmentPointer;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Fp), 4), "_MP_");
  EXPECT_EQ(Fp[8], 1);
  EXPECT_EQ(Fp[9], 4);
  EXPECT_EQ(Word(Fp + 4), 0u);
  EXPECT_EQ(Fp[10], 0);
}

// The ISA and local interrupt entries name the ISA bus: it is declared
// even when no PCI-to-ISA bridge was counted.
TEST(MpBuilder, IsaBusIsDeclaredWithoutAnIsaBridge) {
  // clang-format off
  const struct { const char* What; bool Bridge; const char* Fails; uint64_t Nth; } Cases[] = {
      {"no ISA bridge",                   false, nullptr,              0},
      {"the bridge's class read fails",   true,  "PciIo.Pci.Read",     2},
  };
  // clang-format on
  for (auto& C : Cases) {
    SCOPED_TRACE(C.What);
    Board B;
    sim::AttachMpServices(B.M, {{0, 0, true}});
    sim::AttachDataHub(B.M);
    sim::AttachIoApic(B.M);
    B.M.AddPciFunction(0, 0, 0, 0x8086, 0x0C00, 0x06, 0x00);
    if (C.Bridge) B.M.AddPciFunction(0, 0x1F, 0, 0x8086, 0x8C4E, 0x06, 0x01);
    B.Load();
    if (C.Fails != nullptr) B.M.FailNth(C.Fails, C.Nth, EFI_DEVICE_ERROR);
    Built T = Build();
    ASSERT_EQ(T.Status, EFI_SUCCESS);
    ASSERT_EQ(T.Table.Buses.size(), 2u);
    EXPECT_EQ(T.Table.Buses[1].Id, 1);
    EXPECT_EQ(T.Table.Buses[1].Type, "ISA   ");
    size_t NamingIsa = 0;
    for (auto& I : T.Table.IoInterrupts) NamingIsa += I.SourceBus == 1;
    EXPECT_EQ(NamingIsa, 16u);
    for (auto& L : T.Table.LocalInterrupts) EXPECT_EQ(L.SourceBus, 1);
  }
}

// A table without its bootstrap processor is no table to start from: the
// build fails with the status of the processor's context. Another
// processor's context failing only leaves that processor out.
TEST(MpBuilder, BootstrapProcessorThatCannotBeReadFailsTheBuild) {
  for (uint32_t Bootstrap : {0u, 1u}) {
    SCOPED_TRACE("bootstrap processor " + std::to_string(Bootstrap));
    Board B;
    sim::AttachMpServices(B.M, {{0, 0, true}, {1, 1, true}}, Bootstrap);
    sim::AttachDataHub(B.M);
    sim::AttachIoApic(B.M);
    B.M.AddPciFunction(0, 0, 0, 0x8086, 0x0C00, 0x06, 0x00);
    B.Load();
    B.M.FailNext("MpServices.GetProcessorContext", EFI_DEVICE_ERROR);  // processor 0
    Built T = Build();
    if (Bootstrap == 0) {
      EXPECT_EQ(T.Status, EFI_DEVICE_ERROR);
      EXPECT_EQ(MpConfigTable, nullptr);
    } else {
      ASSERT_EQ(T.Status, EFI_SUCCESS);
      ASSERT_EQ(T.Table.Processors.size(), 1u);
      EXPECT_EQ(T.Table.Processors[0].ApicId, 1);
    }
  }
}

TEST(MpBuilder, SecondCallPointsTheFloatingPointerAtTheReservedPlace) {
  Board B;
  B.Reference().Load();
  Built First = Build();
  ASSERT_EQ(First.Status, EFI_SUCCESS);
  VOID* Table = nullptr;
  UINTN Size = 0, Location = 7, Alignment = 7;
  ASSERT_EQ(GetMpTable(nullptr, 0xF000, 0x0100, &Table, &Size, &Location, &Alignment), EFI_SUCCESS);
  EXPECT_EQ(Table, MpConfigTable);
  EXPECT_EQ(Size, First.TableSize);
  EXPECT_EQ(Location, 0u);
  EXPECT_EQ(Alignment, 16u);
  const uint8_t* Fp = B.M.Legacy() + kFSegmentPointer;
  EXPECT_EQ(Word(Fp + 4), 0xF0100u);
  EXPECT_EQ(Sum(Fp, 16), 0);

  // What an operating system finds once the caller has copied the table.
  std::vector<csmplat::Finding> Findings;
  auto Pointer = csmplat::DecodeMpFloatingPointer(Fp, kFSegmentPointer, Findings);
  ASSERT_TRUE(Pointer.has_value());
  EXPECT_EQ(Pointer->TablePointer, 0xF0100u);
  EXPECT_EQ(Violations(Findings), 0u) << Describe(Findings);
}

// Without a table the placement call fails with EFI_NOT_FOUND and leaves
// the floating pointer alone: aimed at the caller's area it would lead
// consumers to whatever lies there. The hints are still given.
// The placement checksum covers the structure as its length byte gives it,
// with the checksum byte itself counted as 0: a stale byte there, or a
// second paragraph, still leaves a structure that sums to 0.
TEST(MpBuilder, PlacementChecksumCoversTheLengthTheStructureGives) {
  for (uint8_t Paragraphs : {1, 2}) {
    SCOPED_TRACE(std::to_string(Paragraphs) + " paragraph(s)");
    Board B;
    B.Reference().Load();
    ASSERT_EQ(Build().Status, EFI_SUCCESS);
    uint8_t* Fp = B.M.Legacy() + kFSegmentPointer;
    Fp[8] = Paragraphs;
    Fp[10] = 0x5A;  // the checksum an earlier placement left
    for (int I = 16; I < 32; ++I) Fp[I] = static_cast<uint8_t>(I);
    VOID* Table = nullptr;
    UINTN Size = 0, Location = 0, Alignment = 0;
    ASSERT_EQ(GetMpTable(nullptr, 0xF000, 0x0100, &Table, &Size, &Location, &Alignment), EFI_SUCCESS);
    EXPECT_EQ(Sum(Fp, 16u * Paragraphs), 0);
    EXPECT_TRUE(B.M.Violations().empty());
  }
}

TEST(MpBuilder, SecondCallWithoutATableFailsAndTouchesNothing) {
  Board B;
  B.Reference().Load();
  B.M.Legacy()[kFSegmentPointer + 8] = 1;  // the length the 16-bit BIOS put there
  const std::vector<uint8_t> Before(B.M.Legacy() + kFSegmentPointer, B.M.Legacy() + kFSegmentPointer + 16);
  VOID* Table = reinterpret_cast<VOID*>(1);
  UINTN Size = 0xDEAD, Location = 7, Alignment = 7;
  EXPECT_EQ(GetMpTable(nullptr, 0xE000, 0x0010, &Table, &Size, &Location, &Alignment), EFI_NOT_FOUND);
  EXPECT_EQ(Table, reinterpret_cast<VOID*>(1));
  EXPECT_EQ(Size, 0xDEADu);
  EXPECT_EQ(Location, 0u);
  EXPECT_EQ(Alignment, 16u);
  EXPECT_EQ(std::vector<uint8_t>(B.M.Legacy() + kFSegmentPointer, B.M.Legacy() + kFSegmentPointer + 16), Before);
  EXPECT_EQ(B.M.CountCalls("AllocatePool"), 0u);
}

TEST(MpBuilder, ThroughGetPlatformInfo) {
  Board B;
  auto* P = B.Reference().Load();
  VOID* Table = nullptr;
  UINTN Size = 0, Location = 7, Alignment = 7;
  ASSERT_EQ(P->GetPlatformInfo(P, EfiGetPlatformBinaryMpTable, &Table, &Size, &Location, &Alignment, 0, 0),
            EFI_SUCCESS);
  EXPECT_EQ(Size, MpConfigTableSize);
  EXPECT_EQ(Alignment, 16u);
  ASSERT_EQ(P->GetPlatformInfo(P, EfiGetPlatformBinaryMpTable, &Table, &Size, &Location, &Alignment, 0xF000, 0),
            EFI_SUCCESS);
  EXPECT_EQ(Table, MpConfigTable);
  std::vector<csmplat::Finding> Findings;
  ASSERT_TRUE(csmplat::DecodeMpTable(static_cast<const uint8_t*>(Table), Size, Findings).has_value());
  EXPECT_EQ(Violations(Findings), 0u) << Describe(Findings);
}

// Where the floating pointer structure lies decides which one is marked.
struct PlacementCase {
  const char* Name;
  uint16_t EbdaSegment;
  std::vector<uint32_t> Placed;
  int Expected;  // index into Placed, -1 for none
  uint16_t BaseMemoryKib = 639;
};

class MpFloatingPointerPlacement : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(MpFloatingPointerPlacement, FoundWhereAnOperatingSystemLooksFirst) {
  const PlacementCase& C = GetParam();
  Board B;
  B.Minimal();
  sim::SetEbdaSegment(B.M, C.EbdaSegment);
  B.M.Legacy()[0x413] = static_cast<uint8_t>(C.BaseMemoryKib);
  B.M.Legacy()[0x414] = static_cast<uint8_t>(C.BaseMemoryKib >> 8);
  // The text in vector 4, which is no floating pointer and not the driver's
  // to write: it must never be found.
  std::memcpy(B.M.Legacy() + 0x10, "_MP_", 4);
  for (uint32_t Address : C.Placed) sim::PlaceMpFloatingPointer(B.M, Address);
  B.Load();
  VOID* Found = FindMpFloatingPointer();
  if (C.Expected < 0) {
    EXPECT_EQ(Found, nullptr);
  } else {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(Found), C.Placed[C.Expected]);
  }
  // Both calls succeed and touch only the structure that was found.
  ASSERT_EQ(Build().Status, EFI_SUCCESS);
  VOID* Table = nullptr;
  UINTN Size = 0, Location = 0, Alignment = 0;
  ASSERT_EQ(GetMpTable(nullptr, 0xF000, 0x0200, &Table, &Size, &Location, &Alignment), EFI_SUCCESS);
  for (size_t I = 0; I < C.Placed.size(); ++I) {
    const uint8_t* Fp = B.M.Legacy() + C.Placed[I];
    bool Marked = static_cast<int>(I) == C.Expected;
    EXPECT_EQ(Fp[8], Marked ? 1 : 0) << C.Placed[I];
    EXPECT_EQ(Word(Fp + 4), Marked ? 0xF0200u : 0u) << C.Placed[I];
  }
  EXPECT_TRUE(B.M.Violations().empty()) << B.M.Violations().front();
}

INSTANTIATE_TEST_SUITE_P(
    Areas, MpFloatingPointerPlacement,
    ::testing::Values(PlacementCase{"EbdaStartBeforeFSegment", 0x9FC0, {0xF5A00, 0x9FC00}, 1},
                      PlacementCase{"LastParagraphOfEbdaKiB", 0x9FC0, {0x9FFF0}, 0},
                      PlacementCase{"PastTheEbdaKiBIsNotLooked", 0x9F00, {0x9F400}, -1},
                      PlacementCase{"FSegmentTop", 0x9FC0, {0xFFFF0}, 0},
                      PlacementCase{"FSegmentStart", 0x9FC0, {0xF0000}, 0},
                      PlacementCase{"Nowhere", 0x9FC0, {}, -1},
                      // An EBDA named at the very top: the search stops at 1 MiB.
                      PlacementCase{"EbdaAtTheTopOfMemory", 0xFFFF, {0xF8000}, 0},
                      // No EBDA: the last KiB of base memory, as consumers search it.
                      PlacementCase{"NoEbdaLastKiBOfBaseMemory", 0, {0xF5A00, 0x9F800}, 1},
                      PlacementCase{"NoEbdaLastKiBOf640", 0, {0x9FFF0}, 0, 640},
                      PlacementCase{"NoEbdaBelowTheLastKiBIsNotLooked", 0, {0x9F400}, -1},
                      PlacementCase{"NoEbdaNoBaseMemoryWordFSegment", 0, {0xF0000}, 0, 0},
                      PlacementCase{"NoEbdaBaseMemoryWordAbove640", 0, {0x9FC00, 0xF0000}, 1, 641},
                      PlacementCase{"EbdaSegmentInTheVectorTable", 0x0001, {0x9F800}, 0},
                      PlacementCase{"BaseMemoryOfOneKiBIsTheVectorTable", 0, {0xF0000}, 0, 1}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(MpBuilder, ChecksumNeverReadsPastOneMiB) {
  // A structure in the last paragraph whose length byte claims more.
  Board B;
  B.Minimal();
  sim::PlaceMpFloatingPointer(B.M, 0xFFFF0);
  B.Load();
  ASSERT_EQ(Build().Status, EFI_SUCCESS);
  B.M.Legacy()[0xFFFF8] = 4;
  VOID* Table = nullptr;
  UINTN Size = 0, Location = 0, Alignment = 0;
  EXPECT_EQ(GetMpTable(nullptr, 0xF000, 0, &Table, &Size, &Location, &Alignment), EFI_SUCCESS);
  EXPECT_TRUE(B.M.Violations().empty());
}

// The work buffer halves on every refused request; the writers get half of
// what was obtained.
struct WorkBufferCase {
  const char* Name;
  uint64_t RefuseAbove;
  EFI_STATUS Expected;
  std::vector<std::string> Requests;
};

class MpWorkBuffer : public ::testing::TestWithParam<WorkBufferCase> {};

TEST_P(MpWorkBuffer, HalvesUntilARequestSucceeds) {
  const WorkBufferCase& C = GetParam();
  Board B;
  B.Reference().Load();
  B.M.ClearTrace();
  B.M.FailAbove("AllocatePool", C.RefuseAbove);
  VOID* Table = nullptr;
  UINTN Size = 0xDEAD, Location = 0, Alignment = 0;
  EXPECT_EQ(GetMpTable(nullptr, 0, 0, &Table, &Size, &Location, &Alignment), C.Expected);
  std::vector<std::string> Requests;
  for (auto& E : B.M.TraceLog()) {
    if (E.Service == "AllocatePool") Requests.push_back(E.Detail);
  }
  Requests.resize(std::min(Requests.size(), C.Requests.size()));
  EXPECT_EQ(Requests, C.Requests);
  if (C.Expected != EFI_SUCCESS) {
    EXPECT_EQ(Size, 0xDEADu);
    EXPECT_EQ(MpConfigTable, nullptr);
  }
  // Nothing of a build stays behind but the table itself.
  for (const void* Block : B.M.LiveBlocks()) EXPECT_EQ(Block, MpConfigTable);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MpWorkBuffer,
    ::testing::Values(
        WorkBufferCase{"SecondRequestSucceeds", 0x8000, EFI_SUCCESS, {"type 4 size 0x10000", "type 4 size 0x8000"}},
        WorkBufferCase{"ThirdRequestSucceeds",
                       0x4000,
                       EFI_SUCCESS,
                       {"type 4 size 0x10000", "type 4 size 0x8000", "type 4 size 0x4000"}},
        // A 0x400-byte buffer gives a budget of 0x200: too little for the
        // reference board's entries, so a writer fails the build.
        WorkBufferCase{"TooSmallForTheEntries", 0x400, EFI_OUT_OF_RESOURCES, {"type 4 size 0x10000"}},
        WorkBufferCase{"NothingDownToTwoBytes",
                       1,
                       EFI_OUT_OF_RESOURCES,
                       {"type 4 size 0x10000", "type 4 size 0x8000", "type 4 size 0x4000", "type 4 size 0x2000",
                        "type 4 size 0x1000", "type 4 size 0x800", "type 4 size 0x400", "type 4 size 0x200",
                        "type 4 size 0x100", "type 4 size 0x80", "type 4 size 0x40", "type 4 size 0x20",
                        "type 4 size 0x10", "type 4 size 0x8", "type 4 size 0x4", "type 4 size 0x2"}}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// A refused table block fails the build and keeps the table of an earlier
// one, which a placement call still hands out; without an earlier table
// the placement call fails.
TEST(MpBuilder, TableBlockRefusedKeepsTheEarlierTable) {
  Board B;
  B.Reference().Load();
  VOID* Table = nullptr;
  UINTN Size = 0xDEAD, Location = 0, Alignment = 0;
  B.M.FailNth("AllocatePool", 2);  // the work buffer is granted, the table block not
  EXPECT_EQ(GetMpTable(nullptr, 0, 0, &Table, &Size, &Location, &Alignment), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(MpConfigTable, nullptr);
  EXPECT_EQ(MpConfigTableSize, 0u);
  EXPECT_EQ(GetMpTable(nullptr, 0xF000, 0, &Table, &Size, &Location, &Alignment), EFI_NOT_FOUND);

  Built Good = Build();
  ASSERT_EQ(Good.Status, EFI_SUCCESS);
  VOID* Earlier = MpConfigTable;
  B.M.FailNth("AllocatePool", 2);
  Size = 0xDEAD;
  EXPECT_EQ(GetMpTable(nullptr, 0, 0, &Table, &Size, &Location, &Alignment), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Size, 0xDEADu);
  EXPECT_EQ(MpConfigTable, Earlier);
  EXPECT_EQ(MpConfigTableSize, Good.TableSize);
  // The work buffer went back; the earlier table stays the caller's.
  EXPECT_EQ(B.M.LiveBlocks(), std::vector<const void*>{Earlier});
  ASSERT_EQ(GetMpTable(nullptr, 0xF000, 0, &Table, &Size, &Location, &Alignment), EFI_SUCCESS);
  EXPECT_EQ(Table, Earlier);
  EXPECT_EQ(Size, Good.TableSize);
}

TEST(MpBuilder, FailingWriterKeepsTheEarlierTableAndTheFloatingPointer) {
  Board B;
  B.Reference().Load();
  Built Good = Build();
  ASSERT_EQ(Good.Status, EFI_SUCCESS);
  VOID* Earlier = MpConfigTable;
  B.M.Legacy()[kFSegmentPointer + 8] = 0x77;  // shows whether the build touches it again
  B.M.RemoveProtocol(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL_GUID);
  VOID* Table = nullptr;
  UINTN Size = 0xDEAD, Location = 0, Alignment = 0;
  EXPECT_EQ(GetMpTable(nullptr, 0, 0, &Table, &Size, &Location, &Alignment), EFI_NOT_FOUND);
  EXPECT_EQ(MpConfigTable, Earlier);
  EXPECT_EQ(MpConfigTableSize, Good.TableSize);
  EXPECT_EQ(B.M.Legacy()[kFSegmentPointer + 8], 0x77);
  EXPECT_EQ(B.M.LiveBlocks().size(), 1u);
}

TEST(MpBuilder, EveryBuildIsNewAndEarlierTablesStay) {
  Board B;
  B.Reference().Load();
  Built First = Build();
  VOID* FirstTable = MpConfigTable;
  Built Second = Build();
  ASSERT_EQ(Second.Status, EFI_SUCCESS);
  EXPECT_NE(MpConfigTable, FirstTable);
  EXPECT_TRUE(B.M.IsLiveBlock(FirstTable));
  EXPECT_EQ(First.Bytes, Second.Bytes);
}

}  // namespace
}  // namespace mptest
