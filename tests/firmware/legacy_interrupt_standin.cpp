// The legacy interrupt protocol over the q35 LPC bridge's own PIRQ route
// registers: reading and routing a line programs the chipset.
#include "firmware_check.h"
#include "uefi/legacy_interrupt.h"

namespace {

// Exposes the chipset's PIRQ route registers as a legacy interrupt protocol. Each call goes
// straight to PCI configuration space and no routing is cached, so a read after a write shows what
// the chipset holds. InstallLegacyInterruptStandIn checks the bridge's identity before it
// publishes the table of functions.
constexpr UINT8 kIrqMask = 0x0F;
constexpr UINT8 kHighestIrq = 15;

EFI_STATUS EFIAPI GetNumberPirqs(EFI_LEGACY_INTERRUPT_PROTOCOL*, UINT8* NumberPirqs) {
  if (NumberPirqs == nullptr) return EFI_INVALID_PARAMETER;
  *NumberPirqs = PIRQ_LINES;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetLocation(EFI_LEGACY_INTERRUPT_PROTOCOL*, UINT8* Bus, UINT8* Device, UINT8* Function) {
  if (Bus == nullptr || Device == nullptr || Function == nullptr) return EFI_INVALID_PARAMETER;
  *Bus = 0;
  *Device = LPC_DEVICE;
  *Function = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReadPirq(EFI_LEGACY_INTERRUPT_PROTOCOL*, UINT8 PirqNumber, UINT8* PirqData) {
  // The range check comes first because PirqRouteRegister does none of its own.
  if (PirqNumber >= PIRQ_LINES || PirqData == nullptr) return EFI_INVALID_PARAMETER;
  UINT8 Value = PciRead8(0, LPC_DEVICE, 0, PirqRouteRegister(PirqNumber));
  *PirqData = (Value & PIRQ_NOT_ROUTED) != 0 ? 0 : static_cast<UINT8>(Value & kIrqMask);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI WritePirq(EFI_LEGACY_INTERRUPT_PROTOCOL*, UINT8 PirqNumber, UINT8 PirqData) {
  if (PirqNumber >= PIRQ_LINES || PirqData > kHighestIrq) return EFI_INVALID_PARAMETER;
  PciWrite8(0, LPC_DEVICE, 0, PirqRouteRegister(PirqNumber), PirqData);
  return EFI_SUCCESS;
}

// Initialised by position, so the order must follow the protocol's members. It has static storage
// because the installed handle keeps pointing at it.
EFI_LEGACY_INTERRUPT_PROTOCOL Router = {GetNumberPirqs, GetLocation, ReadPirq, WritePirq};

}  // namespace

bool InstallLegacyInterruptStandIn() {
  // Only the q35 LPC bridge has these registers.
  if (PciRead16(0, LPC_DEVICE, 0, 0) != 0x8086 || PciRead16(0, LPC_DEVICE, 0, 2) != 0x2918) return false;
  // Reports the raw bytes, including the not-routed bit that ReadPirq turns into 0.
  for (UINT8 Pirq = 0; Pirq < PIRQ_LINES; ++Pirq) {
    ReportIndexed("pirq", Pirq, "register", PciRead8(0, LPC_DEVICE, 0, PirqRouteRegister(Pirq)));
  }
  return InstallOnNewHandle(EFI_LEGACY_INTERRUPT_PROTOCOL_GUID, &Router) != nullptr;
}
