// A small machine built in a few lines for the routing tests: bridges on
// bus 0, an interrupt router, or the reference board, then the driver.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "routing/routing_data.h"
#include "sim/board.h"
#include "sim/interrupt_router.h"
#include "sim/machine.h"

namespace routingtest {

class Board {
 public:
  Board& Reference() {
    sim::LoadBuiltinBoard(M, sim::kReferenceBoard);
    return *this;
  }
  // A PCI-to-PCI bridge at 00:Device.Function leading to Secondary.
  Board& Bridge(uint8_t Device, uint8_t Function, uint8_t Secondary) {
    M.AddPciBridge(0, Device, Function, Secondary);
    return *this;
  }
  Board& Router(uint8_t Bus = 0, uint8_t Device = 0x1F, uint8_t Function = 0) {
    sim::AttachInterruptRouter(M, Bus, Device, Function);
    return *this;
  }
  EFI_LEGACY_BIOS_PLATFORM_PROTOCOL* Load() {
    auto Result = M.LoadDriver();
    EXPECT_EQ(Result.Status, EFI_SUCCESS);
    return M.Platform();
  }
  sim::InterruptRouter& TheRouter() { return *M.Find<sim::InterruptRouter>(); }

  sim::Machine M;
};

// Everything GetRoutingTable can hand out; the counts start as sentinels so
// that a test sees which ones were written.
struct RoutingOutputs {
  EFI_STATUS Status = EFI_UNSUPPORTED;
  VOID* Rows = nullptr;
  UINTN RowCount = 0xDEAD;
  VOID* Pirq = nullptr;
  UINTN PirqSize = 0xDEAD;
  VOID* Priority = nullptr;
  UINTN PriorityCount = 0xDEAD;
};

inline RoutingOutputs AskRoutingTable(EFI_LEGACY_BIOS_PLATFORM_PROTOCOL* P, bool WithPirq = true,
                                      bool WithPriority = true) {
  RoutingOutputs Out;
  Out.Status = P->GetRoutingTable(P, &Out.Rows, &Out.RowCount, WithPirq ? &Out.Pirq : nullptr, &Out.PirqSize,
                                  WithPriority ? &Out.Priority : nullptr, &Out.PriorityCount);
  return Out;
}

// A copy of a field of a packed structure: the test macros bind references,
// which a misaligned multi-byte field must not get.
template <typename T>
T Packed(T Value) {
  return Value;
}

inline uint8_t ByteSum(const void* Bytes, size_t Length) {
  uint8_t Sum = 0;
  for (size_t I = 0; I < Length; ++I) Sum = static_cast<uint8_t>(Sum + static_cast<const uint8_t*>(Bytes)[I]);
  return Sum;
}

// One TranslatePirq call; outputs start as sentinels (0xEE) so that a test
// sees whether they were written.
struct Translation {
  EFI_STATUS Status;
  uint8_t Pirq;
  uint8_t Irq;
};
inline constexpr uint8_t kUntouched = 0xEE;

inline Translation Translate(EFI_LEGACY_BIOS_PLATFORM_PROTOCOL* P, UINTN Bus, UINTN Device, uint8_t Pin,
                             UINTN Function = 0) {
  uint8_t Pirq = Pin;
  uint8_t Irq = kUntouched;
  EFI_STATUS Status = P->TranslatePirq(P, Bus, Device, Function, &Pirq, &Irq);
  return {Status, Pirq, Irq};
}

}  // namespace routingtest
