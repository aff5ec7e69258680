// No endless work: every loop and recursion whose bound comes from outside
// data (HOB lengths, descriptor lists, bridge topologies, the IRQ priority
// table, data-hub records, processor counts) ends, and each test shows the
// most work it can do.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lib/helpers.h"
#include "routing/routing_data.h"
#include "sim/data_hub.h"
#include "sim/interrupt_router.h"
#include "sim/mp_services.h"
#include "tests/mptable/mp_fixture.h"
#include "uefi/hob.h"
#include "uefi/legacy_interrupt.h"

namespace {

constexpr EFI_GUID kWanted = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

// A HOB list of Count generic HOBs of Length bytes, then a GUID HOB named
// kWanted, then the end HOB.
std::vector<uint8_t> HobList(size_t Count, uint16_t Length) {
  std::vector<uint8_t> List;
  for (size_t I = 0; I < Count; ++I) {
    std::vector<uint8_t> Hob(std::max<size_t>(Length, sizeof(EFI_HOB_GENERIC_HEADER)), 0);
    EFI_HOB_GENERIC_HEADER Header{3, Length, 0};
    std::memcpy(Hob.data(), &Header, sizeof Header);
    List.insert(List.end(), Hob.begin(), Hob.end());
  }
  std::vector<uint8_t> Guided(sizeof(EFI_HOB_GUID_TYPE) + 8, 0);
  EFI_HOB_GUID_TYPE Header{{EFI_HOB_TYPE_GUID_EXTENSION, static_cast<UINT16>(Guided.size()), 0}, kWanted};
  std::memcpy(Guided.data(), &Header, sizeof Header);
  List.insert(List.end(), Guided.begin(), Guided.end());
  EFI_HOB_GENERIC_HEADER End{EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  auto* Raw = reinterpret_cast<const uint8_t*>(&End);
  List.insert(List.end(), Raw, Raw + sizeof End);
  return List;
}

// The walk steps over each HOB once, so its work is the list's length in
// HOBs; a HOB too short to lead anywhere (0 to 7 bytes) ends it at once.
TEST(BoundedWork, TheHobWalkStepsOnceOverEachHobAndStopsAtOneTooShortToStepOver) {
  sim::Machine M;
  struct Case {
    size_t Count;
    uint16_t Length;
    EFI_STATUS Expected;
  };
  for (const Case& C : {Case{20000, 8, EFI_SUCCESS}, Case{1, 0, EFI_NOT_FOUND}, Case{3, 7, EFI_NOT_FOUND}}) {
    std::vector<uint8_t> List = HobList(C.Count, C.Length);
    auto* Cursor = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(List.data());
    VOID* Data = nullptr;
    UINTN Size = 0;
    EXPECT_EQ(NextGuidExtensionHob(&Cursor, &kWanted, &Data, &Size), C.Expected) << C.Count << " x " << C.Length;
    if (C.Expected == EFI_SUCCESS) {
      // Found behind every HOB, and the cursor rests on the end HOB after it.
      EXPECT_EQ(Size, 8u);
      EXPECT_EQ(reinterpret_cast<uint8_t*>(Cursor), List.data() + List.size() - sizeof(EFI_HOB_GENERIC_HEADER));
    }
  }
}

// Root-bridge descriptors are read until the end tag, 256 at most; windows
// that give no entry spend no budget, so the bound is the read's own.
std::vector<uint8_t> IoWindows;
EFI_STATUS EFIAPI ManyIoWindows(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, VOID** Resources) {
  *Resources = IoWindows.data();
  return EFI_SUCCESS;
}

TEST(BoundedWork, RootBridgeDescriptorsAreReadNoFurtherThanTheirBound) {
  constexpr size_t kMostRead = 256;
  IoWindows.clear();
  for (size_t I = 0; I < 2 * kMostRead; ++I) {
    EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR D{};
    D.Desc = ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR;
    D.Len = sizeof(D) - 3;
    D.ResType = ACPI_ADDRESS_SPACE_TYPE_IO;
    D.AddrLen = 0x10;
    auto* Raw = reinterpret_cast<const uint8_t*>(&D);
    IoWindows.insert(IoWindows.end(), Raw, Raw + sizeof D);
  }
  IoWindows.push_back(ACPI_END_TAG_DESCRIPTOR);
  IoWindows.push_back(0);
  mptest::Board B;
  B.Minimal();
  B.M.RootBridge()->Configuration = ManyIoWindows;
  B.Load();
  // The end tag lies twice as deep as the bound: the read gives up first.
  EXPECT_EQ(mptest::Build().Status, EFI_OUT_OF_RESOURCES);
  // At the bound it is still read.
  IoWindows.erase(IoWindows.begin() + kMostRead * sizeof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR), IoWindows.end() - 2);
  EXPECT_EQ(mptest::Build().Status, EFI_SUCCESS);
}

// Each processor's records are looked up with one walk of the hub, which
// follows counts that only grow: at most one GetNextRecord per record and
// processor, however many records there are.
TEST(BoundedWork, TheDataHubIsWalkedOncePerProcessor) {
  constexpr size_t kRecords = 3000;
  mptest::Board B;
  B.Minimal();
  sim::DataHub& Hub = *B.M.Find<sim::DataHub>();
  for (size_t I = 0; I < kRecords; ++I) Hub.Add({{}, {}, EFI_DATA_RECORD_CLASS_DATA, 1, 0, {0, 0, 0, 0}});
  B.Load();
  ASSERT_EQ(mptest::Build().Status, EFI_SUCCESS);
  EXPECT_LE(B.M.CountCalls("DataHub.GetNextRecord"), kRecords);  // one processor
}

// Processor numbers are asked up to the maximum that GetGeneralMPInfo
// reports, but no further than 256: an MP processor entry carries an 8-bit
// APIC id, so no table can describe more.
TEST(BoundedWork, ProcessorNumbersAreAskedNoFurtherThanAnMpTableCanDescribe) {
  mptest::Board B;
  sim::AttachMpServices(B.M, {{0, 0, true}, {1, 1, true}}, 0, 0xFFFFFFFFu);
  sim::AttachDataHub(B.M);
  sim::AttachIoApic(B.M);
  B.M.AddPciFunction(0, 0, 0, 0x8086, 0x0C00, 0x06, 0x00);
  B.Load();
  mptest::Built Result = mptest::Build();
  ASSERT_EQ(Result.Status, EFI_SUCCESS);
  EXPECT_EQ(Result.Table.Processors.size(), 2u);
  EXPECT_LE(B.M.CountCalls("MpServices.GetProcessorContext"), 256u);
}

// A priority table whose marks the caller set to values that are neither
// free nor used has nothing to give: the search runs twice over its seven
// entries, routes nothing and says so.
TEST(BoundedWork, APriorityTableWithNothingChoosableEndsTheSearchAfterTwoPasses) {
  sim::Machine M;
  M.AddPciFunction(0, 0x14, 0, 0x8086, 0x8C31, 0x0C, 0x03, 0x30).Config[0x3D] = 1;
  sim::AttachInterruptRouter(M);
  ASSERT_EQ(M.LoadDriver().Status, EFI_SUCCESS);
  EFI_LEGACY_BIOS_PLATFORM_PROTOCOL* P = M.Platform();
  VOID *Rows = nullptr, *Priority = nullptr;
  UINTN RowCount = 0, PriorityCount = 0;
  ASSERT_EQ(P->GetRoutingTable(P, &Rows, &RowCount, nullptr, nullptr, &Priority, &PriorityCount), EFI_SUCCESS);
  auto* Entries = static_cast<EFI_LEGACY_IRQ_PRIORITY_TABLE_ENTRY*>(Priority);
  for (UINTN I = 0; I < PriorityCount; ++I) Entries[I].Used = 0x55;
  UINT8 Pin = 0, Irq = 0;
  EXPECT_EQ(P->TranslatePirq(P, 0, 0x14 << 3, 0, &Pin, &Irq), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(M.CountCalls("LegacyInterrupt.WritePirq"), 0u);
  for (UINTN I = 0; I < PriorityCount; ++I) EXPECT_EQ(Entries[I].Used, 0x55);
}

}  // namespace
