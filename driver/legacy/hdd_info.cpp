// HDD_INFO records of one disk controller: primary and secondary channel.
#include "legacy/hdd_info.h"

namespace {

// Programming interface bits: the channel runs in native mode.
constexpr UINT8 PROG_IF_PRIMARY_NATIVE = 0x01;
constexpr UINT8 PROG_IF_SECONDARY_NATIVE = 0x04;
constexpr UINT16 IO_BAR_MASK = 0xFFFC;
// Control block of a native channel: the alternate status register lies 2
// bytes into the range BAR1 or BAR3 names.
constexpr UINT16 CONTROL_REGISTER_OFFSET = 2;
constexpr UINT16 SECONDARY_BUS_MASTER_OFFSET = 8;
// Compatibility-mode resources of the two channels.
constexpr UINT16 PRIMARY_COMMAND_BASE = 0x1F0;
constexpr UINT16 PRIMARY_CONTROL_BASE = 0x3F6;
constexpr UINT8 PRIMARY_IRQ = 14;
constexpr UINT16 SECONDARY_COMMAND_BASE = 0x170;
constexpr UINT16 SECONDARY_CONTROL_BASE = 0x376;
constexpr UINT8 SECONDARY_IRQ = 15;

UINT16 IoBar(const PCI_CANDIDATE& Controller, UINTN Bar) {
  return static_cast<UINT16>(Controller.IoBars[Bar] & IO_BAR_MASK);
}

}  // namespace

EFI_STATUS FillHddInfo(const PCI_CANDIDATE& Controller, HDD_INFO* Primary, HDD_INFO* Secondary) {
  // The location comes first: a controller that cannot be placed takes no
  // records rather than records with an unknown location.
  EFI_PCI_IO_PROTOCOL* PciIo = Controller.PciIo;
  UINTN Segment = 0, Bus = 0, Device = 0, Function = 0;
  EFI_STATUS Status = PciIo->GetLocation(PciIo, &Segment, &Bus, &Device, &Function);
  if (EFI_ERROR(Status)) return Status;

  Primary->Status |= HDD_PRIMARY;
  Secondary->Status |= HDD_SECONDARY;
  HDD_INFO* const Records[] = {Primary, Secondary};
  for (HDD_INFO* Record : Records) {
    Record->Bus = static_cast<UINT32>(Bus);
    Record->Device = static_cast<UINT32>(Device);
    Record->Function = static_cast<UINT32>(Function);
  }
  const UINT8 ProgIf = Controller.ProgIf;
  const UINT8 InterruptLine = Controller.InterruptLine;

  Primary->BusMasterAddress = IoBar(Controller, 4);
  if ((ProgIf & PROG_IF_PRIMARY_NATIVE) != 0) {
    Primary->CommandBaseAddress = IoBar(Controller, 0);
    Primary->ControlBaseAddress = static_cast<UINT16>(IoBar(Controller, 1) + CONTROL_REGISTER_OFFSET);
    Primary->HddIrq = InterruptLine;
  } else {
    Primary->CommandBaseAddress = PRIMARY_COMMAND_BASE;
    Primary->ControlBaseAddress = PRIMARY_CONTROL_BASE;
    Primary->HddIrq = PRIMARY_IRQ;
  }

  Secondary->BusMasterAddress = static_cast<UINT16>(Primary->BusMasterAddress + SECONDARY_BUS_MASTER_OFFSET);
  if ((ProgIf & PROG_IF_SECONDARY_NATIVE) != 0) {
    Secondary->CommandBaseAddress = IoBar(Controller, 2);
    Secondary->ControlBaseAddress = static_cast<UINT16>(IoBar(Controller, 3) + CONTROL_REGISTER_OFFSET);
    Secondary->HddIrq = InterruptLine;
  } else {
    Secondary->CommandBaseAddress = SECONDARY_COMMAND_BASE;
    Secondary->ControlBaseAddress = SECONDARY_CONTROL_BASE;
    Secondary->HddIrq = SECONDARY_IRQ;
  }
  return EFI_SUCCESS;
}
