// GetPlatformHandle: the VGA slot rule, the IDE order and HDD records, the
// ISA bridge order, and the bounds of every list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "legacy/platform_handle.h"
#include "tests/legacy/legacy_fixture.h"

namespace {

using legacytest::LegacyMachine;
using sim::RomKind;

// One answer of GetPlatformHandle. Handles is a copy for comparing contents; Buffer keeps the raw
// pointer so a test can check that the answer is the driver's own static list, such as
// VgaHandleList.
struct Result {
  EFI_STATUS Status;
  std::vector<EFI_HANDLE> Handles;
  EFI_HANDLE* Buffer = nullptr;
};

Result Handles(LegacyMachine& L, EFI_GET_PLATFORM_HANDLE_MODE Mode, VOID** Additional = nullptr) {
  Result R{};
  // 0xDEAD marks a count the driver did not write. Handles are copied out only when the buffer is
  // set and the count has changed, so a failed call leaves the vector empty instead of reading
  // 0xDEAD entries.
  UINTN Count = 0xDEAD;
  R.Status = L.P->GetPlatformHandle(L.P, Mode, 0, &R.Buffer, &Count, Additional);
  if (R.Buffer != nullptr && Count != 0xDEAD) R.Handles.assign(R.Buffer, R.Buffer + Count);
  return R;
}

// Adds a display controller of class 03/00. With the defaults it passes both the ROM check and the
// programming interface check, so a test overrides just the property it wants to see rejected.
sim::PciFunction& Vga(LegacyMachine& L, uint8_t Bus, uint8_t Device, RomKind Rom = RomKind::Legacy,
                      uint8_t ProgIf = 0) {
  auto& F = L.M.AddPciFunction(Bus, Device, 0, 0x1234, 0x1111, 0x03, 0x00, ProgIf);
  F.Rom = Rom;
  return F;
}

TEST(VgaHandle, BusZeroComesBeforeBusOneWhateverTheHandleOrder) {
  LegacyMachine L;
  // The bus 1 device is added first on purpose: handle order then contradicts the expected order,
  // and an answer in plain handle order would fail.
  EFI_HANDLE OnBus1 = Vga(L, 1, 0).Handle;
  EFI_HANDLE OnBus0 = Vga(L, 0, 2).Handle;
  L.Load();
  Result R = Handles(L, EfiGetPlatformVgaHandle);
  ASSERT_EQ(R.Status, EFI_SUCCESS);
  EXPECT_EQ(R.Handles, (std::vector<EFI_HANDLE>{OnBus0, OnBus1}));
  EXPECT_EQ(R.Buffer, VgaHandleList);
}

// Buses 2 and above share the last slot, apart from the bus-0 one.
TEST(VgaHandle, OnHigherBusesOnlyTheLaterCandidateIsKept) {
  LegacyMachine L;
  EFI_HANDLE OnBus0 = Vga(L, 0, 2).Handle;
  // This device takes the last slot first and is then replaced by the one on bus 4, so three
  // candidates yield two handles.
  Vga(L, 3, 0);
  EFI_HANDLE Later = Vga(L, 4, 0).Handle;
  L.Load();
  Result R = Handles(L, EfiGetPlatformVgaHandle);
  ASSERT_EQ(R.Status, EFI_SUCCESS);
  EXPECT_EQ(R.Handles, (std::vector<EFI_HANDLE>{OnBus0, Later}));
}

TEST(VgaHandle, AnOldStyleDisplayDeviceQualifiesWithAnyProgrammingInterface) {
  LegacyMachine L;
  // Class 00/01 is the display class from before class codes were standardised. The interface
  // value 0x7F would fail the check that class 03/00 devices go through, which shows that the
  // check is not applied here.
  auto& Old = L.M.AddPciFunction(0, 5, 0, 0x1234, 0x2222, 0x00, 0x01, 0x7F);
  Old.Rom = RomKind::Legacy;
  L.Load();
  Result R = Handles(L, EfiGetPlatformVgaHandle);
  ASSERT_EQ(R.Status, EFI_SUCCESS);
  EXPECT_EQ(R.Handles, std::vector<EFI_HANDLE>{Old.Handle});
}

TEST(VgaHandle, DevicesWithoutALegacyRomAreNoCandidates) {
  LegacyMachine L;
  Vga(L, 0, 2, RomKind::NonLegacy);
  Vga(L, 0, 3, RomKind::None);
  L.Load();
  Result R = Handles(L, EfiGetPlatformVgaHandle);
  EXPECT_EQ(R.Status, EFI_NOT_FOUND);
  // With no candidate at all the buffer stays null. A candidate that drops out later, in the
  // recheck, gives the same status but a non-null buffer.
  EXPECT_EQ(R.Buffer, nullptr);
}

TEST(VgaHandle, AProgrammingInterfaceOtherThanVgaFailsTheRecheck) {
  LegacyMachine L;
  Vga(L, 0, 2, RomKind::Legacy, 0x01);
  L.Load();
  // Seeding the list with a real handle makes the final null check meaningful: the entry can be
  // null there only because the driver cleared it.
  VgaHandleList[0] = L.M.PciFunctions()[0].Handle;  // as an earlier answer left it
  Result R = Handles(L, EfiGetPlatformVgaHandle);
  EXPECT_EQ(R.Status, EFI_NOT_FOUND);
  // The empty list is returned all the same, its first handle cleared.
  EXPECT_EQ(R.Buffer, VgaHandleList);
  EXPECT_TRUE(R.Handles.empty());
  EXPECT_EQ(VgaHandleList[0], nullptr);
}

// Disk controllers of the IDE example: A (other vendor, with a device id
// that is preferred only from the chipset's vendor), B and C (preferred).
struct IdeBoard {
  LegacyMachine L;
  sim::PciFunction* A;
  sim::PciFunction* B;
  sim::PciFunction* C;
  IdeBoard() {
    // A is added first, so handle order is A, B, C while the expected answer is B, C, A. Its
    // device id equals one that is preferred elsewhere in these tests; the vendor 0x1234 alone
    // keeps it out of the preferred group.
    A = &L.M.AddPciFunction(6, 0, 0, 0x1234, 0x8C01, 0x01, 0x01, 0x85);
    B = &L.M.AddPciFunction(0, 0x1f, 2, 0x8086, 0x8C03, 0x01, 0x01, 0x8A);
    // Bits 0 and 2 of the programming interface select native mode for the primary and secondary
    // channel. 0x8F has both set, so C takes its ports from its BARs; B's 0x8A has both clear and
    // uses the fixed legacy ports.
    C = &L.M.AddPciFunction(0, 0x1f, 5, 0x8086, 0x8C05, 0x01, 0x01, 0x8F);
    B->Write32(0x20, 0x0000F001);  // BAR4: bus master at 0xF000
    // Bit 0 of a BAR flags I/O space and is not part of the address, so 0xE101 means port 0xE100.
    // BAR0 and BAR1 serve the primary channel, BAR2 and BAR3 the secondary, and BAR4 is the bus
    // master block for both.
    C->Write32(0x10, 0x0000E101);
    C->Write32(0x14, 0x0000E201);
    C->Write32(0x18, 0x0000E301);
    C->Write32(0x1C, 0x0000E401);
    C->Write32(0x20, 0x0000E501);
    // Offset 0x3C is the interrupt line register. Native channels share this one interrupt, which
    // is why both of C's records expect 11.
    C->Config[0x3C] = 11;
    L.Load();
  }
};

TEST(IdeHandle, PreferredControllersComeFirstAndOnlyTheyGetRecords) {
  IdeBoard Board;
  std::vector<HDD_INFO> Records(MAX_IDE_CONTROLLER);
  std::memset(Records.data(), 0, Records.size() * sizeof(HDD_INFO));
  // The driver receives the address of this pointer and fills the caller's array in place. The
  // zeroed array makes unwritten records recognisable.
  VOID* Additional = Records.data();
  Result R = Handles(Board.L, EfiGetPlatformIdeHandle, &Additional);
  ASSERT_EQ(R.Status, EFI_SUCCESS);
  EXPECT_EQ(R.Handles, (std::vector<EFI_HANDLE>{Board.B->Handle, Board.C->Handle, Board.A->Handle}));
  EXPECT_EQ(R.Buffer, IdeHandleList);

  // B alone runs in compatibility mode, so it alone needs decoding of the legacy IDE ports
  // switched on. 0x60 combines the primary (0x40) and secondary (0x20) IDE I/O attributes.
  ASSERT_EQ(Board.L.M.AttributeCalls().size(), 1u);
  EXPECT_EQ(Board.L.M.AttributeCalls()[0].Handle, Board.B->Handle);
  EXPECT_EQ(Board.L.M.AttributeCalls()[0].Operation, EfiPciIoAttributeOperationEnable);
  EXPECT_EQ(Board.L.M.AttributeCalls()[0].Attributes, 0x60u);

  // A preferred controller takes two consecutive records, primary then secondary: B (function 2)
  // fills 0 and 1, C (function 5) fills 2 and 3. A is in the handle list but gets none, so record
  // 4 is still zero.
  EXPECT_EQ(legacytest::Copy(Records[0].Device), 0x1Fu);
  EXPECT_EQ(legacytest::Copy(Records[0].Function), 2u);
  EXPECT_EQ(legacytest::Copy(Records[1].Function), 2u);
  EXPECT_EQ(legacytest::Copy(Records[2].Function), 5u);
  EXPECT_EQ(legacytest::Copy(Records[3].Function), 5u);
  EXPECT_EQ(legacytest::Copy(Records[4].Status), 0);
  EXPECT_EQ(legacytest::Copy(Records[4].CommandBaseAddress), 0);
}

// Expected contents of one channel's record; Record is its index in the array handed to the
// driver.
struct ChannelCase {
  const char* Name;
  size_t Record;
  uint16_t Status, Command, Control, BusMaster;
  uint8_t Irq;
};

TEST(IdeHandle, RecordsFollowTheChannelMode) {
  IdeBoard Board;
  std::vector<HDD_INFO> Records(MAX_IDE_CONTROLLER);
  std::memset(Records.data(), 0, Records.size() * sizeof(HDD_INFO));
  // The channel flag is OR-ed into the status: 0x40 from here plus 0x01 for the primary channel
  // gives the 0x41 expected in the first row.
  Records[0].Status = 0x40;  // bits already set by the caller stay
  VOID* Additional = Records.data();
  ASSERT_EQ(Handles(Board.L, EfiGetPlatformIdeHandle, &Additional).Status, EFI_SUCCESS);
  // clang-format off
  const ChannelCase Cases[] = {
      {"compatibility primary",   0, 0x41, 0x1F0, 0x3F6, 0xF000, 14},
      {"compatibility secondary", 1, 0x02, 0x170, 0x376, 0xF008, 15},
      {"native primary",          2, 0x01, 0xE100, 0xE202, 0xE500, 11},
      {"native secondary",        3, 0x02, 0xE300, 0xE402, 0xE508, 11},
  };
  // clang-format on
  for (const ChannelCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    const HDD_INFO& H = Records[C.Record];
    EXPECT_EQ(legacytest::Copy(H.Status), C.Status);
    EXPECT_EQ(legacytest::Copy(H.CommandBaseAddress), C.Command);
    // In native mode the control port lies 2 above the BAR base: BAR1 0xE201 gives 0xE200, then
    // 0xE202. In compatibility mode it is the fixed 0x3F6 or 0x376.
    EXPECT_EQ(legacytest::Copy(H.ControlBaseAddress), C.Control);
    // Both channels share BAR4, with the secondary block 8 bytes further on: 0xF000 and 0xF008 for
    // B, 0xE500 and 0xE508 for C.
    EXPECT_EQ(legacytest::Copy(H.BusMasterAddress), C.BusMaster);
    EXPECT_EQ(legacytest::Copy(H.HddIrq), C.Irq);
    EXPECT_EQ(legacytest::Copy(H.Bus), 0u);
    EXPECT_EQ(legacytest::Copy(H.IdentifyDrive[0][0]), 0);
  }
}

TEST(IdeHandle, ControllersAreConnectedOnceAndRecordsNeedAnArray) {
  IdeBoard Board;
  ASSERT_EQ(Handles(Board.L, EfiGetPlatformIdeHandle).Status, EFI_SUCCESS);
  // Connecting follows handle order and includes A, which is not preferred; sorting affects the
  // returned list, not this sequence.
  EXPECT_EQ(Board.L.M.ConnectedControllers(),
            (std::vector<EFI_HANDLE>{Board.A->Handle, Board.B->Handle, Board.C->Handle}));
  // Two ways of asking for no records are covered: the call above passes no Additional pointer,
  // this one passes a pointer to a null array. The second request must also leave the connection
  // count at three.
  VOID* NoArray = nullptr;
  ASSERT_EQ(Handles(Board.L, EfiGetPlatformIdeHandle, &NoArray).Status, EFI_SUCCESS);
  EXPECT_EQ(Board.L.M.ConnectedControllers().size(), 3u);
  EXPECT_EQ(IdeControllersConnected, 1);
}

TEST(IdeHandle, AControllerWhoseLocationCannotBeReadTakesNoRecords) {
  IdeBoard Board;
  std::vector<HDD_INFO> Records(MAX_IDE_CONTROLLER);
  std::memset(Records.data(), 0, Records.size() * sizeof(HDD_INFO));
  VOID* Additional = Records.data();
  // The next location read is for B, the first preferred controller. C then moves up into records
  // 0 and 1, so a skipped controller leaves no gap in the array.
  Board.L.M.FailNext("PciIo.GetLocation", EFI_DEVICE_ERROR);
  ASSERT_EQ(Handles(Board.L, EfiGetPlatformIdeHandle, &Additional).Status, EFI_SUCCESS);
  EXPECT_EQ(legacytest::Copy(Records[0].Function), 5u);
  EXPECT_EQ(legacytest::Copy(Records[1].Status), HDD_SECONDARY);
  EXPECT_EQ(legacytest::Copy(Records[2].Status), 0);
}

// Not even the bus-0 slot: the only other device is on bus 2.
TEST(VgaHandle, ADeviceWhoseLocationCannotBeReadHasNoSlot) {
  LegacyMachine L;
  Vga(L, 1, 0);
  EFI_HANDLE OnBus2 = Vga(L, 2, 2).Handle;
  L.Load();
  // Armed after loading, so that the failure hits the request itself. It falls on the bus 1
  // device, whose bus number is then unknown; treating it as zero would wrongly put that device
  // first.
  L.M.FailNext("PciIo.GetLocation", EFI_DEVICE_ERROR);
  EXPECT_EQ(Handles(L, EfiGetPlatformVgaHandle).Handles, std::vector<EFI_HANDLE>{OnBus2});
}

// The boot table holds MAX_IDE_CONTROLLER records; a fifth preferred
// controller must not write past them.
TEST(IdeHandle, RecordsStopAtTheEndOfTheBootTableArray) {
  LegacyMachine L;
  for (uint8_t Device = 0; Device < 6; ++Device) L.M.AddPciFunction(0, Device, 0, 0x8086, 0x8C01, 0x01, 0x01, 0x8A);
  L.Load();
  EFI_TO_COMPATIBILITY16_BOOT_TABLE& Boot = L.Bios.BootTable();
  // This field follows HddInfo in the boot table, so it serves as a guard value: a record written
  // past the array would overwrite it.
  Boot.NumberBbsEntries = 0xCAFEF00D;
  VOID* Additional = Boot.HddInfo;
  Result R = Handles(L, EfiGetPlatformIdeHandle, &Additional);
  ASSERT_EQ(R.Status, EFI_SUCCESS);
  EXPECT_EQ(R.Handles.size(), 6u);
  // Six controllers would need twelve records. Device 3 fills the last pair, its secondary channel
  // landing on index 3 * 2 + 1 = 7; devices 4 and 5 get none but still appear among the six
  // handles.
  EXPECT_EQ(legacytest::Copy(Boot.HddInfo[MAX_IDE_CONTROLLER - 1].Device), 3u);
  EXPECT_EQ(legacytest::Copy(Boot.NumberBbsEntries), 0xCAFEF00Du);
}

TEST(IdeHandle, TheListsHoldAtMostThirtyTwoHandlesFromAtMostSixtyFourCandidates) {
  LegacyMachine L;
  // Seventy devices exceed both limits, 64 candidates and 32 returned handles. They spread over
  // buses 1 to 3 because a bus has 32 device numbers: I = 69 becomes bus 3, device 5.
  for (int I = 0; I < 70; ++I) {
    L.M.AddPciFunction(static_cast<uint8_t>(1 + I / 32), static_cast<uint8_t>(I % 32), 0, 0x1234, 0x0001, 0x01,
                       0x01);
  }
  L.Load();
  Result R = Handles(L, EfiGetPlatformIdeHandle);
  ASSERT_EQ(R.Status, EFI_SUCCESS);
  EXPECT_EQ(R.Handles.size(), PLATFORM_HANDLE_LIST_SIZE);
  EXPECT_EQ(R.Handles[0], L.M.PciFunctions()[0].Handle);
  // Only the first 64 candidates are collected and connected.
  EXPECT_EQ(L.M.ConnectedControllers().size(), 64u);
}

// One pass over the devices serves all four classes: a full list still
// holds the earlier classes first, however late their devices come.
TEST(IdeHandle, AFullListKeepsClassOrderOverHandleOrder) {
  LegacyMachine L;
  for (int I = 0; I < 70; ++I) {
    L.M.AddPciFunction(static_cast<uint8_t>(1 + I / 32), static_cast<uint8_t>(I % 32), 0, 0x1234, 0x0001, 0x01,
                       0x01);
  }
  EFI_HANDLE Scsi = L.M.AddPciFunction(9, 0, 0, 0x1000, 0x0030, 0x01, 0x00).Handle;
  EFI_HANDLE Sata = L.M.AddPciFunction(9, 1, 0, 0x1234, 0x0002, 0x01, 0x06).Handle;
  L.Load();
  Result R = Handles(L, EfiGetPlatformIdeHandle);
  ASSERT_EQ(R.Status, EFI_SUCCESS);
  EXPECT_EQ(R.Handles[0], Scsi);
  EXPECT_EQ(R.Handles[1], L.M.PciFunctions()[0].Handle);
  const std::vector<EFI_HANDLE>& Connected = L.M.ConnectedControllers();
  ASSERT_EQ(Connected.size(), 64u);
  // The SCSI controller takes one of the 64 places, leaving 63 for IDE devices 0 to 62. The SATA
  // class comes after IDE and finds no room, although its device exists.
  EXPECT_EQ(Connected[63], L.M.PciFunctions()[62].Handle);
  EXPECT_EQ(std::count(Connected.begin(), Connected.end(), Sata), 0);
}

TEST(IdeHandle, AFailedRomCheckCountsAsNoRom) {
  LegacyMachine L;
  EFI_HANDLE Disk = L.M.AddPciFunction(0, 0x1f, 2, 0x8086, 0x8C01, 0x01, 0x01, 0x8A).Handle;
  Vga(L, 0, 2);
  L.Load();
  // The failures span both requests below. The disk controller is accepted without a ROM, while
  // the VGA device is refused even though the fixture gave it a legacy one.
  for (uint64_t Call = 1; Call <= 8; ++Call) L.M.FailNth("LegacyBios.CheckPciRom", Call, EFI_DEVICE_ERROR);
  EXPECT_EQ(Handles(L, EfiGetPlatformIdeHandle).Handles, std::vector<EFI_HANDLE>{Disk});
  // A VGA device needs a legacy ROM that the check did not report.
  EXPECT_EQ(Handles(L, EfiGetPlatformVgaHandle).Status, EFI_NOT_FOUND);
}

TEST(IdeHandle, DiskControllersWithANonLegacyRomAreLeftOut) {
  LegacyMachine L;
  L.M.AddPciFunction(0, 0x1f, 2, 0x8086, 0x8C01, 0x01, 0x01, 0x8A).Rom = RomKind::NonLegacy;
  auto& Scsi = L.M.AddPciFunction(7, 4, 0, 0x1000, 0x0030, 0x01, 0x00);
  // The ROM rule for disks differs from the VGA rule: a non-legacy ROM excludes a controller, but
  // a legacy ROM is not required.
  Scsi.Rom = RomKind::Legacy;
  EFI_HANDLE WithRom = Scsi.Handle;
  L.Load();
  EXPECT_EQ(Handles(L, EfiGetPlatformIdeHandle).Handles, std::vector<EFI_HANDLE>{WithRom});
}

TEST(IdeHandle, WithoutTheLegacyBiosNothingIsFound) {
  // A bare machine is used because LegacyMachine attaches a legacy BIOS on construction. The disk
  // controller would qualify otherwise, so the missing BIOS alone explains the result, and no
  // controller is connected either.
  sim::Machine M;
  M.AddPciFunction(0, 0x1f, 2, 0x8086, 0x8C01, 0x01, 0x01, 0x8A);
  ASSERT_EQ(M.LoadDriver().Status, EFI_SUCCESS);
  auto* P = M.Platform();
  EFI_HANDLE* Buffer = nullptr;
  UINTN Count = 0;
  EXPECT_EQ(P->GetPlatformHandle(P, EfiGetPlatformIdeHandle, 0, &Buffer, &Count, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(M.ConnectedControllers().size(), 0u);
}

TEST(IsaHandle, TheLastMatchingBridgeEndsUpFirst) {
  LegacyMachine L;
  EFI_HANDLE X = L.M.AddPciFunction(0, 0x1e, 0, 0x8086, 0x244E, 0x06, 0x80).Handle;
  EFI_HANDLE Y = L.M.AddPciFunction(0, 0x1f, 0, 0x1234, 0x0001, 0x06, 0x01).Handle;
  EFI_HANDLE Z = L.M.AddPciFunction(0, 0x1f, 1, 0x8086, 0x8C4E, 0x06, 0x01).Handle;
  L.Load();
  Result R = Handles(L, EfiGetPlatformIsaBusHandle);
  ASSERT_EQ(R.Status, EFI_SUCCESS);
  // The answer is the exact reverse of handle order. X matches despite subclass 0x80 and Y despite
  // its different vendor.
  EXPECT_EQ(R.Handles, (std::vector<EFI_HANDLE>{Z, Y, X}));
  EXPECT_EQ(R.Buffer, IsaHandleList);
}

TEST(PlatformHandle, OtherModesAndMissingDevicesAreReported) {
  LegacyMachine L;
  L.Load();
  // 0x100 has a zero low byte, so it would pass for the VGA mode if the value were cut to eight
  // bits. Rejected modes must leave both outputs as the caller set them.
  for (UINT32 Mode : {3u, 4u, 0x100u, 0x7FFFu, 0xFFFFFFFFu}) {
    EFI_HANDLE* Buffer = nullptr;
    UINTN Count = 7;
    EXPECT_EQ(L.P->GetPlatformHandle(L.P, static_cast<EFI_GET_PLATFORM_HANDLE_MODE>(Mode), 0, &Buffer, &Count,
                                     nullptr),
              EFI_UNSUPPORTED);
    EXPECT_EQ(Buffer, nullptr);
    EXPECT_EQ(Count, 7u);
  }
  for (auto Mode : {EfiGetPlatformVgaHandle, EfiGetPlatformIdeHandle, EfiGetPlatformIsaBusHandle}) {
    EXPECT_EQ(Handles(L, Mode).Status, EFI_NOT_FOUND);
  }
  EXPECT_TRUE(L.M.LiveBlocks().empty());
}

}  // namespace
