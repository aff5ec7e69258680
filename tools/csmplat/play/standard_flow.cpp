/*
 * Builds the list of planned calls for one board without making any of them. The list is fixed
 * except for the TranslatePirq calls, which are derived from the board's PCI functions, and the
 * order of the Add calls is the order of the result.
 */
#include "tools/csmplat/play/standard_flow.h"

#include <string>

#include "sim/machine.h"
#include "tools/csmplat/play/board_view.h"

namespace csmplat {

std::vector<PlannedCall> StandardFlow(const sim::Machine& M) {
  std::vector<PlannedCall> Flow;
  auto Add = [&](const std::string& Member, auto&& Fill) {
    // Each call starts from a fresh PlannedCall, so what Fill does not set keeps its default.
    PlannedCall S;
    S.Member = Member;
    S.Where = "standard flow";
    Fill(S);
    Flow.push_back(S);
  };
  Add("GetPlatformInfo", [](PlannedCall& S) { S.Mode = kModeSystemRom; });
  // The two OEM16 requests form a pair: the first reserves, the second uses what was reserved, so
  // they must keep this order.
  Add("GetPlatformInfo", [](PlannedCall& S) {
    S.Mode = kModeOem16;
    S.Reserve = true;
  });
  Add("GetPlatformInfo", [](PlannedCall& S) {
    S.Mode = kModeOem16;
    S.UseReserved = true;
  });
  Add("GetRoutingTable", [](PlannedCall&) {});
  for (const sim::PciFunction& F : M.PciFunctions()) {
    // The register holds 1 to 4 for INTA to INTD and 0 for no pin; other values are skipped.
    uint8_t Pin = F.Config[kInterruptPinRegister];
    if (Pin == 0 || Pin > 4) continue;
    Add("TranslatePirq", [&](PlannedCall& S) {
      S.Bus = F.Bus;
      // The device number goes into bits 3 and up, so device 0x1f becomes 0xf8. The function
      // travels in its own field.
      S.Device = static_cast<uint64_t>(F.Device) << 3;
      S.Function = F.Function;
      // The call counts pins from 0: INTB, 2 in the register, becomes 1.
      S.Pin = static_cast<uint8_t>(Pin - 1);
    });
  }
  Add("PlatformHooks", [](PlannedCall& S) { S.Mode = kHookPrepareToScanRom; });
  Add("GetPlatformHandle", [](PlannedCall& S) { S.Mode = kHandleVga; });
  Add("PlatformHooks", [](PlannedCall& S) { S.Mode = kHookShadowServiceRoms; });
  Add("GetPlatformHandle", [](PlannedCall& S) {
    S.Mode = kHandleIde;
    S.HddRecords = kLegacyHddRecords;
  });
  Add("GetPlatformHandle", [](PlannedCall& S) { S.Mode = kHandleIsa; });
  Add("GetPlatformInfo", [](PlannedCall& S) {
    S.Mode = kModeMpTable;
    S.Reserve = true;
  });
  Add("GetPlatformInfo", [](PlannedCall& S) {
    S.Mode = kModeMpTable;
    S.UseReserved = true;
  });
  Add("PrepareToBoot", [](PlannedCall&) {});
  return Flow;
}

}  // namespace csmplat
