/*
 * Emulates the I/O APIC's indirect register access as an MMIO device: a dword write to the select
 * offset latches an index, and a dword read of the data window returns the register which that
 * index names. The index therefore has to be written before the read. A dword access at another
 * offset is reported as a violation.
 */
#include "sim/io_apic.h"

#include "sim/board.h"

namespace sim {

namespace {
constexpr uint32_t kIdShift = 24;
}  // namespace

IoApic::IoApic(Machine& Owner, uint32_t Version, uint8_t Id) : Machine_(&Owner), Version_(Version), Id_(Id) {
  MmioDevice Device;
  Device.Base = kBase;
  Device.Size = kSize;
  Device.Write32 = [this](uint64_t Offset, uint32_t Value) {
    if (Offset != kSelect) {
      Machine_->Violation("32-bit write at I/O APIC offset " + Hex(Offset) + ", which is not the register select");
      return;
    }
    // Only the low byte counts, and it is logged as masked: writing 0x101 selects and records
    // register 1.
    Select_ = Value & 0xFF;
    Selections_.push_back(Select_);
  };
  // The registers take only dword accesses; a byte read is refused and
  // answered with 0, as the emulated chip of the real-firmware test does.
  Device.Read8 = [this](uint64_t Offset) -> uint8_t {
    Machine_->Violation("8-bit read at I/O APIC offset " + Hex(Offset) + ": its registers take only 32-bit accesses");
    return 0;
  };
  Device.Read32 = [this](uint64_t Offset) -> uint32_t {
    if (Offset != kWindow) {
      Machine_->Violation("32-bit read at I/O APIC offset " + Hex(Offset) + ", which is not the data window");
      return 0xFFFFFFFF;
    }
    return Register(Select_);
  };
  Owner.MapMmio(std::move(Device));
}

// Id 2 reads as 0x02000000; an index other than id and version reads as 0 without a violation.
uint32_t IoApic::Register(uint32_t Index) const {
  if (Index == kIdRegister) return static_cast<uint32_t>(Id_) << kIdShift;
  if (Index == kVersionRegister) return Version_;
  return 0;
}

IoApic& AttachIoApic(Machine& M, uint32_t Version, uint8_t Id) { return M.Attach<IoApic>(M, Version, Id); }

void LoadIoApicSection(Machine& M, const BoardField& Section) {
  Section.Only({"version", "id", "comment"});
  AttachIoApic(M, static_cast<uint32_t>(Section["version"].Uint(0xFFFFFFFF)),
               static_cast<uint8_t>(Section.UintOr("id", 2, 0x0F)));
}

}  // namespace sim
