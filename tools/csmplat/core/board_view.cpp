/*
 * Copies what the checks need to know of a machine into plain values. The view does not follow
 * later changes, so ViewOf has to be called before the driver adds tables of its own.
 */
#include "tools/csmplat/core/board_view.h"

#include "sim/io_apic.h"
#include "sim/machine.h"
#include "tools/csmplat/core/mp_view.h"

namespace csmplat {

const PciFunctionView* BoardView::Find(unsigned Bus, unsigned Device, unsigned Function) const {
  for (const PciFunctionView& F : Functions) {
    if (F.Bus == Bus && F.Device == Device && F.Function == Function) return &F;
  }
  return nullptr;
}

BoardView ViewOf(sim::Machine& M, const std::string& Name) {
  BoardView V;
  V.Name = Name;
  for (const sim::PciFunction& F : M.PciFunctions()) {
    PciFunctionView P;
    P.Bus = F.Bus;
    P.Device = F.Device;
    P.Function = F.Function;
    P.VendorId = F.Read16(0);
    P.DeviceId = F.Read16(2);
    // Bytes 06, 04 and 00 at 0x0B, 0x0A and 0x09 give 0x060400, a PCI-to-PCI bridge.
    P.ClassCode = static_cast<uint32_t>(F.Config[0x0B] << 16 | F.Config[0x0A] << 8 | F.Config[0x09]);
    P.InterruptPin = F.Config[kInterruptPinRegister];
    P.Bridge = F.Config[0x0B] == 0x06 && F.Config[0x0A] == 0x04;
    P.Secondary = F.Config[0x19];
    V.Functions.push_back(P);
  }
  V.FloatingPointerBefore = !FindFloatingPointers(M.Legacy(), sim::Machine::kLegacySize).empty();
  // Bits 23-16 of the version register: the highest redirection entry.
  if (sim::IoApic* A = M.Find<sim::IoApic>()) {
    // A version of 0x00170020 gives 0x17 + 1 = 24 inputs.
    V.IoApicInputs = ((A->Version() >> 16) & 0xFF) + 1;
    V.IoApicId = A->Id();
  }
  return V;
}

}  // namespace csmplat
