// Small machines for the MP table tests and the one way every test looks at
// a table the driver built: through the independent decoder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mptable/mp_writers.h"
#include "mptable/mptable.h"
#include "sim/board.h"
#include "sim/data_hub.h"
#include "sim/io_apic.h"
#include "sim/machine.h"
#include "sim/mp_legacy_memory.h"
#include "sim/mp_services.h"
#include "tools/csmplat/decode/mp_decoder.h"

namespace mptest {

inline constexpr uint32_t kFSegmentPointer = 0xF5A00;  // where the reference board puts it

// A board in a few lines. Minimal() is what every MP build needs: one
// enabled bootstrap processor, an empty data hub, the I/O APIC, and a host
// bridge so that there is a PCI I/O handle.
class Board {
 public:
  Board& Reference() {
    sim::LoadBuiltinBoard(M, sim::kReferenceBoard);
    return *this;
  }
  Board& Minimal(uint8_t SciSelect = 0x00) {
    sim::AttachMpServices(M, {{0, 0, true}});
    sim::AttachDataHub(M);
    sim::AttachIoApic(M);
    M.AddPciFunction(0, 0, 0, 0x8086, 0x0C00, 0x06, 0x00);
    sim::PciFunction& Lpc = M.AddPciFunction(0, 0x1F, 0, 0x8086, 0x8C4E, 0x06, 0x01);
    Lpc.Config[0x44] = SciSelect;
    return *this;
  }
  EFI_LEGACY_BIOS_PLATFORM_PROTOCOL* Load() {
    auto Result = M.LoadDriver();
    EXPECT_EQ(Result.Status, EFI_SUCCESS);
    return M.Platform();
  }

  sim::Machine M;
};

// Findings of one kind, as text, for messages.
inline std::string Describe(const std::vector<csmplat::Finding>& Findings) {
  std::string Text;
  for (auto& F : Findings) {
    Text += (F.Level == csmplat::Severity::Violation ? "violation: " : "warning: ") + F.Where + ": " + F.Message + "\n";
  }
  return Text;
}

inline size_t Violations(const std::vector<csmplat::Finding>& Findings) {
  size_t N = 0;
  for (auto& F : Findings) N += F.Level == csmplat::Severity::Violation;
  return N;
}

// The outcome of a first call of the MP table mode.
struct Built {
  EFI_STATUS Status = EFI_UNSUPPORTED;
  UINTN TableSize = 0xDEAD;
  UINTN Location = 0xDEAD;
  UINTN Alignment = 0xDEAD;
  std::vector<uint8_t> Bytes;  // the table as the driver holds it
  csmplat::MpTable Table;
  std::vector<csmplat::Finding> Findings;
};

// First call; a table that was built is decoded and must satisfy every
// rule a consumer checks. The first call hands out no table address: that
// is the second call's.
inline Built Build() {
  Built B;
  VOID* const Sentinel = reinterpret_cast<VOID*>(0x5A5A5A5A);
  VOID* Handed = Sentinel;
  B.Status = GetMpTable(nullptr, 0, 0, &Handed, &B.TableSize, &B.Location, &B.Alignment);
  EXPECT_EQ(Handed, Sentinel);
  if (B.Status != EFI_SUCCESS) return B;
  EXPECT_NE(MpConfigTable, nullptr);
  EXPECT_EQ(B.TableSize, MpConfigTableSize);
  auto* Table = static_cast<const uint8_t*>(MpConfigTable);
  B.Bytes.assign(Table, Table + MpConfigTableSize);
  auto Decoded = csmplat::DecodeMpTable(B.Bytes.data(), B.Bytes.size(), B.Findings);
  EXPECT_TRUE(Decoded.has_value());
  if (Decoded) B.Table = *Decoded;
  EXPECT_EQ(Violations(B.Findings), 0u) << Describe(B.Findings);
  return B;
}

// The I/O interrupt entries of one source bus, in table order.
inline std::vector<csmplat::MpInterrupt> InterruptsOfBus(const csmplat::MpTable& T, uint8_t BusId) {
  std::vector<csmplat::MpInterrupt> Out;
  for (auto& I : T.IoInterrupts) {
    if (I.SourceBus == BusId) Out.push_back(I);
  }
  return Out;
}

// The MP bus id the build gave a PCI bus number (the number itself); -1
// when the bus has no bus entry.
inline int BusIdOf(uint8_t PciBus) { return PciBusDeclared(PciBus) ? PciBus : -1; }

// (source IRQ, INTIN) pairs of one PCI device on one bus.
inline std::vector<std::pair<int, int>> DeviceInterrupts(const csmplat::MpTable& T, uint8_t PciBus, uint8_t Device) {
  std::vector<std::pair<int, int>> Out;
  int BusId = BusIdOf(PciBus);
  for (auto& I : T.IoInterrupts) {
    if (BusId >= 0 && I.SourceBus == BusId && (I.SourceIrq >> 2) == Device) {
      Out.emplace_back(I.SourceIrq, I.DestinationInput);
    }
  }
  return Out;
}

// A work buffer for calling one writer directly, with guard bytes behind
// the budget so that a write past it shows.
struct Work {
  static constexpr uint8_t kGuard = 0xA5;
  explicit Work(UINTN BudgetBytes, UINTN Guard = 64) : Bytes(BudgetBytes + Guard, 0), Budget(BudgetBytes) {
    std::memset(Bytes.data() + BudgetBytes, kGuard, Guard);
    Cursor = Bytes.data();
  }
  UINTN Written() const { return static_cast<UINTN>(Cursor - Bytes.data()); }
  bool GuardIntact(UINTN BudgetBytes) const {
    for (size_t I = BudgetBytes; I < Bytes.size(); ++I) {
      if (Bytes[I] != kGuard) return false;
    }
    return true;
  }
  std::vector<uint8_t> Bytes;
  UINT8* Cursor;
  UINTN Budget;
  UINTN Count = 0;
};

}  // namespace mptest
