/*
 * Reads a simulated machine into plain values, in two passes around a run. ViewOf copies each PCI
 * function's identity and the size of the I/O APIC; ReadBoardWiring asks the port and the router
 * where each pin ends and copies configuration space as it then stands. The second pass walks the
 * function list of the first, so entry i of its two vectors belongs to entry i of Functions.
 */
#include "tools/csmplat/play/board_view.h"

#include <algorithm>

#include "sim/board_port.h"
#include "sim/interrupt_router.h"
#include "sim/io_apic.h"
#include "sim/machine.h"
#include "tools/csmplat/common/format.h"
#include "tools/csmplat/decode/mp_decoder.h"
#include "tools/csmplat/decode/mp_view.h"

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
    // Bytes 06, 04, 00 at 0x0B, 0x0A, 0x09 give 0x060400.
    P.ClassCode = static_cast<uint32_t>(F.Config[0x0B] << 16 | F.Config[0x0A] << 8 | F.Config[0x09]);
    P.InterruptPin = F.Config[kInterruptPinRegister];
    P.Bridge = F.Config[0x0B] == 0x06 && F.Config[0x0A] == 0x04;
    // Read for every function, but a bus number only where Bridge is true.
    P.Secondary = F.Config[0x19];
    V.Functions.push_back(P);
  }
  V.FloatingPointerBefore = !FindFloatingPointers(M.Legacy(), sim::Machine::kLegacySize).empty();
  // Bits 23-16 of the version register: the highest redirection entry.
  if (sim::IoApic* A = M.Find<sim::IoApic>()) {
    // A field of 0x17 means entries 0 to 23, so 24 inputs.
    V.IoApicInputs = ((A->Version() >> 16) & 0xFF) + 1;
    V.IoApicId = A->Id();
  }
  return V;
}

BoardWiring ReadBoardWiring(sim::Machine& M, const BoardView& Board) {
  BoardWiring W;
  const BOARD_PORT& Port = sim::PortOf(M);
  sim::InterruptRouter* Router = M.Find<sim::InterruptRouter>();
  for (const PciFunctionView& F : Board.Functions) {
    std::optional<WiredLine> Line;
    if (F.InterruptPin >= 1 && F.InterruptPin <= 4) {
      // The register counts pins from 1, the port from 0. The range check keeps a pin of 0 from
      // wrapping to 255.
      if (auto L = sim::WiredLineOf(M, Port, F.Bus, F.Device, static_cast<uint8_t>(F.InterruptPin - 1))) {
        Line = WiredLine{
            L->Pirq, Router != nullptr ? Router->RoutedIrq(L->Pirq) : uint8_t{0},
            L->OwnRow ? ""
                      : "the row of " + PciName(L->RowBus, L->RowDevice, 0).substr(0, 5) + " " + PinName(L->RowPin)};
      }
    }
    // Pushed even when empty, or later entries would shift against Functions.
    W.Lines.push_back(Line);
    std::array<uint8_t, 256> Config{};
    for (uint32_t Register = 0; Register < Config.size(); ++Register) {
      Config[Register] = static_cast<uint8_t>(M.PciRead(F.Bus, F.Device, F.Function, Register, 1));
    }
    W.ConfigAfter.push_back(Config);
  }
  return W;
}

std::optional<uint8_t> PirqOfLink(uint8_t Link) { return sim::PirqOfLink(Link); }

}  // namespace csmplat
