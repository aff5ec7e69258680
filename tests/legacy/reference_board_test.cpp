// The reference board as the legacy-BIOS driver would walk it before a
// legacy boot.
#include <gtest/gtest.h>

#include <string>

#include "legacy/platform_info.h"
#include "tests/legacy/legacy_fixture.h"

namespace {

// Loads the built-in reference board with the driver and calls the platform protocol on it in the
// order of a legacy boot. One test compares the PCI devices named for video, disk and ISA, along
// with the disk records. The other runs the ROM image, the OEM16 data, the hooks and PrepareToBoot
// on one machine, where later addresses depend on earlier allocations.
struct ReferenceBoard {
  sim::Machine M;
  EFI_LEGACY_BIOS_PLATFORM_PROTOCOL* P = nullptr;
  sim::LegacyBios* Bios = nullptr;
  // The board has to be in place before the driver loads. EXPECT is used because a fatal assertion
  // cannot return from a constructor.
  ReferenceBoard() {
    sim::LoadBuiltinBoard(M, sim::kReferenceBoard);
    EXPECT_EQ(M.LoadDriver().Status, EFI_SUCCESS);
    P = M.Platform();
    Bios = M.Find<sim::LegacyBios>();
  }
  // Gives bus:device.function in hexadecimal, such as "00:1f.2". The handle must belong to a PCI
  // function of this machine, as the lookup result is used unchecked.
  std::string Location(EFI_HANDLE Handle) {
    sim::PciFunction* F = M.PciByHandle(Handle);
    char Text[16];
    std::snprintf(Text, sizeof Text, "%02x:%02x.%x", F->Bus, F->Device, F->Function);
    return Text;
  }
  // Keeps the driver's order, which the tests compare as well. If the call fails, the expectation
  // is recorded and the list is whatever Count allows, empty when it stayed 0.
  std::vector<std::string> Handles(EFI_GET_PLATFORM_HANDLE_MODE Mode, VOID** Additional = nullptr) {
    EFI_HANDLE* Buffer = nullptr;
    UINTN Count = 0;
    EXPECT_EQ(P->GetPlatformHandle(P, Mode, 0, &Buffer, &Count, Additional), EFI_SUCCESS);
    std::vector<std::string> Result;
    for (UINTN I = 0; I < Count; ++I) Result.push_back(Location(Buffer[I]));
    return Result;
  }
};

TEST(ReferenceBoard, NamesItsVideoDiskAndIsaDevices) {
  ReferenceBoard B;
  ASSERT_NE(B.Bios, nullptr);
  EXPECT_EQ(B.Handles(EfiGetPlatformVgaHandle), (std::vector<std::string>{"00:02.0", "01:00.0"}));
  VOID* Hdd = B.Bios->BootTable().HddInfo;
  EXPECT_EQ(B.Handles(EfiGetPlatformIdeHandle, &Hdd),
            (std::vector<std::string>{"00:1f.2", "06:00.0", "07:04.0", "00:1f.5", "04:00.0"}));
  const HDD_INFO* Records = B.Bios->BootTable().HddInfo;
  EXPECT_EQ(legacytest::Copy(Records[0].CommandBaseAddress), 0x1F0);
  EXPECT_EQ(legacytest::Copy(Records[1].CommandBaseAddress), 0x170);
  EXPECT_EQ(legacytest::Copy(Records[0].BusMasterAddress), 0xF000);
  // Records do not run parallel to the handle list: function 5 is 00:1f.5, fourth among the
  // handles but third here, because the first two records hold the port pairs 0x1F0 and 0x170.
  EXPECT_EQ(legacytest::Copy(Records[2].Function), 5u);
  EXPECT_EQ(legacytest::Copy(Records[2].CommandBaseAddress), 0xF040);
  EXPECT_EQ(legacytest::Copy(Records[3].ControlBaseAddress), 0xF072);
  EXPECT_EQ(legacytest::Copy(Records[3].HddIrq), 11);
  // Five handles are returned, yet the fifth record stays at status 0.
  EXPECT_EQ(legacytest::Copy(Records[4].Status), 0);
  EXPECT_EQ(B.Handles(EfiGetPlatformIsaBusHandle), std::vector<std::string>{"00:1f.0"});
}

TEST(ReferenceBoard, RunsTheHooksAndPreparesTheBoot) {
  ReferenceBoard B;
  VOID* Table = nullptr;
  UINTN Size = 0, Location = 0, Alignment = 0;
  ASSERT_EQ(B.P->GetPlatformInfo(B.P, EfiGetPlatformBinarySystemRom, &Table, &Size, &Location, &Alignment, 0, 0),
            EFI_SUCCESS);
  EXPECT_EQ(std::string(static_cast<char*>(Table) + 16, 8), "stand-in");

  // Plays the caller's part between the two OEM16 calls by reserving the 32 bytes the first one
  // asks for. It must come before the hooks, whose modules are placed behind this area.
  auto Oem16 = sim::FSegmentOf(B.M).Allocate(32, 16, "OEM16 data");
  ASSERT_TRUE(Oem16.has_value());
  ASSERT_EQ(B.P->GetPlatformInfo(B.P, EfiGetPlatformBinaryOem16Data, &Table, &Size, &Location, &Alignment, 0xF000,
                                 static_cast<UINT16>(*Oem16 - 0xF0000)),
            EFI_SUCCESS);
  EXPECT_EQ(std::string(static_cast<char*>(Table), Size), "0BIOS Version:0.17");

  ASSERT_EQ(B.P->PlatformHooks(B.P, EfiPlatformHookPrepareToScanRom, 0, nullptr, nullptr, nullptr, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(legacytest::Word(B.M.Legacy() + 0xF8020), 3);  // three hook modules, behind the OEM16 area
  // The offset counts from the start of the F segment: 0xF8020 less 0xF0000.
  EXPECT_EQ(legacytest::Copy(B.Bios->Compatibility16Table().OemIntOffset), 0x8020);
  ASSERT_EQ(B.P->PlatformHooks(B.P, EfiPlatformHookShadowServiceRoms, 0, nullptr, nullptr, nullptr, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(B.Bios->InstallPciRomCalls().size(), 1u);
  EXPECT_EQ(sim::VideoBiosOf(B.M).Mode, 0x118);

  sim::BbsTable& Bbs = sim::BbsTableOf(B.M);
  ASSERT_EQ(B.P->PrepareToBoot(B.P, nullptr, Bbs.Data(), 0, nullptr, &B.Bios->BootTable()), EFI_SUCCESS);
  std::vector<uint16_t> Priorities;
  for (int I = 0; I < 6; ++I) Priorities.push_back(legacytest::Copy(Bbs.Entries[I].BootPriority));
  // Entries 1, 3 and 5 are numbered first, as 0, 1 and 2; the others follow in table order with 3,
  // 4 and 5. Without a device path the hard disks are the kind that goes first.
  EXPECT_EQ(Priorities, (std::vector<uint16_t>{3, 0, 4, 1, 5, 2}));
  EXPECT_EQ(legacytest::Copy(B.Bios->BootTable().SioData.Flags), 0u);
  EXPECT_EQ(B.Bios->SystemSetting(), 0x5A);
}

}  // namespace
