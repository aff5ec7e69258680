// HDD_INFO records of one disk controller: primary and secondary channel.
#include "legacy/hdd_info.h"

namespace {

constexpr UINT16 IO_BAR_MASK = 0xFFFC;
constexpr UINTN BUS_MASTER_BAR = 4;
// Control block of a native channel: the alternate status register lies 2
// bytes into the range the channel's control BAR names.
constexpr UINT16 CONTROL_REGISTER_OFFSET = 2;

// What tells the two channels apart: their record's status bit, the
// programming-interface bit that puts the channel in native mode, its BARs in
// native mode, its place in the bus-master range, and its compatibility-mode
// resources.
struct IDE_CHANNEL {
  UINT16 StatusBit;
  UINT8 NativeModeBit;
  UINTN CommandBar;
  UINTN ControlBar;
  UINT16 BusMasterOffset;
  UINT16 CompatibilityCommandBase;
  UINT16 CompatibilityControlBase;
  UINT8 CompatibilityIrq;
};

constexpr IDE_CHANNEL PrimaryChannel = {.StatusBit = HDD_PRIMARY,
                                        .NativeModeBit = 0x01,
                                        .CommandBar = 0,
                                        .ControlBar = 1,
                                        .BusMasterOffset = 0,
                                        .CompatibilityCommandBase = 0x1F0,
                                        .CompatibilityControlBase = 0x3F6,
                                        .CompatibilityIrq = 14};
constexpr IDE_CHANNEL SecondaryChannel = {.StatusBit = HDD_SECONDARY,
                                          .NativeModeBit = 0x04,
                                          .CommandBar = 2,
                                          .ControlBar = 3,
                                          .BusMasterOffset = 8,
                                          .CompatibilityCommandBase = 0x170,
                                          .CompatibilityControlBase = 0x376,
                                          .CompatibilityIrq = 15};

UINT16 IoBar(const PCI_CANDIDATE& Controller, UINTN Bar) {
  return static_cast<UINT16>(Controller.IoBars[Bar] & IO_BAR_MASK);
}

void FillChannel(const PCI_CANDIDATE& Controller, const IDE_CHANNEL& Channel, HDD_INFO* Record) {
  Record->Status |= Channel.StatusBit;
  Record->BusMasterAddress = static_cast<UINT16>(IoBar(Controller, BUS_MASTER_BAR) + Channel.BusMasterOffset);
  if ((Controller.ProgIf & Channel.NativeModeBit) != 0) {
    Record->CommandBaseAddress = IoBar(Controller, Channel.CommandBar);
    Record->ControlBaseAddress = static_cast<UINT16>(IoBar(Controller, Channel.ControlBar) + CONTROL_REGISTER_OFFSET);
    Record->HddIrq = Controller.InterruptLine;
  } else {
    Record->CommandBaseAddress = Channel.CompatibilityCommandBase;
    Record->ControlBaseAddress = Channel.CompatibilityControlBase;
    Record->HddIrq = Channel.CompatibilityIrq;
  }
}

}  // namespace

EFI_STATUS FillHddInfo(const PCI_CANDIDATE& Controller, HDD_INFO* Primary, HDD_INFO* Secondary) {
  // The location comes first: a controller that cannot be placed takes no
  // records rather than records with an unknown location.
  EFI_PCI_IO_PROTOCOL* PciIo = Controller.PciIo;
  UINTN Segment = 0, Bus = 0, Device = 0, Function = 0;
  EFI_STATUS Status = PciIo->GetLocation(PciIo, &Segment, &Bus, &Device, &Function);
  if (EFI_ERROR(Status)) return Status;

  HDD_INFO* const Records[] = {Primary, Secondary};
  for (HDD_INFO* Record : Records) {
    Record->Bus = static_cast<UINT32>(Bus);
    Record->Device = static_cast<UINT32>(Device);
    Record->Function = static_cast<UINT32>(Function);
  }
  FillChannel(Controller, PrimaryChannel, Primary);
  FillChannel(Controller, SecondaryChannel, Secondary);
  return EFI_SUCCESS;
}
