// The board's interrupt router (the LPC bridge's PIRQ route registers) and
// the EFI_LEGACY_INTERRUPT_PROTOCOL that the firmware publishes over it.
// The route registers live in the router's PCI configuration space, so what
// WritePirq does is visible there and what firmware routed earlier (a board
// file's "config" bytes) is what ReadPirq reports.
#pragma once

#include <cstdint>

#include "sim/machine.h"
#include "uefi/legacy_interrupt.h"

namespace sim {

class BoardField;

class InterruptRouter {
 public:
  static constexpr uint8_t kPirqCount = 8;
  // Route register: bit 7 set means the line is not routed; the IRQ sits in
  // the low four bits.
  static constexpr uint8_t kNotRouted = 0x80;
  static constexpr uint8_t kIrqMask = 0x0F;

  InterruptRouter(Machine& Owner, uint8_t Bus, uint8_t Device, uint8_t Function);
  InterruptRouter(const InterruptRouter&) = delete;
  InterruptRouter& operator=(const InterruptRouter&) = delete;

  EFI_LEGACY_INTERRUPT_PROTOCOL* Protocol() { return &Instance_.Protocol; }
  EFI_HANDLE Handle() const { return Handle_; }
  uint8_t Bus() const { return Bus_; }
  uint8_t Device() const { return Device_; }
  uint8_t Function() const { return Function_; }

  // Configuration register of PIRQ line 0-7: 0x60-0x63 for A-D, 0x68-0x6B for E-H.
  static uint8_t RouteRegister(uint8_t Pirq);
  // What the line is routed to (0 when not routed), and routing it directly
  // as earlier firmware would have (0 unroutes); neither is traced.
  uint8_t RoutedIrq(uint8_t Pirq) const;
  void Route(uint8_t Pirq, uint8_t Irq);

 private:
  struct Instance {
    EFI_LEGACY_INTERRUPT_PROTOCOL Protocol;
    InterruptRouter* Owner;
  };
  static InterruptRouter& Of(EFI_LEGACY_INTERRUPT_PROTOCOL* This);
  std::string Where() const;
  static EFI_STATUS EFIAPI GetNumberPirqs(EFI_LEGACY_INTERRUPT_PROTOCOL* This, UINT8* NumberPirqs);
  static EFI_STATUS EFIAPI GetLocation(EFI_LEGACY_INTERRUPT_PROTOCOL* This, UINT8* Bus, UINT8* Device,
                                       UINT8* Function);
  static EFI_STATUS EFIAPI ReadPirq(EFI_LEGACY_INTERRUPT_PROTOCOL* This, UINT8 PirqNumber, UINT8* PirqData);
  static EFI_STATUS EFIAPI WritePirq(EFI_LEGACY_INTERRUPT_PROTOCOL* This, UINT8 PirqNumber, UINT8 PirqData);

  Machine* Machine_;
  uint8_t Bus_, Device_, Function_;
  Instance Instance_{};
  EFI_HANDLE Handle_ = nullptr;
};

// Gives the machine an interrupt router at Bus:Device.Function and publishes
// its protocol on a new handle. When no PCI function sits there yet, an LPC
// bridge with all eight lines unrouted is added, so a small fixture needs
// only this line.
InterruptRouter& AttachInterruptRouter(Machine& M, uint8_t Bus = 0, uint8_t Device = 0x1F, uint8_t Function = 0);

// Board section "interrupt_router": {"location": "00:1f.0"}; the location
// must name a function of the "pci" section. Without the section the board
// has no legacy interrupt protocol.
void LoadInterruptRouterSection(Machine& M, const BoardField& Section);

}  // namespace sim
