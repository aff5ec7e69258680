// The Framework MP services over the board's processors. Processor numbers
// run from 0 to Maximum - 1; a number with no processor behind it has no
// context (GetProcessorContext reports EFI_NOT_FOUND), as when a socket is
// empty or a processor failed to start.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/machine.h"
#include "uefi/mp_services.h"

namespace sim {

class BoardField;

struct SimProcessor {
  uint32_t Number = 0;
  uint32_t ApicId = 0;
  bool Enabled = true;
};

class MpServices {
 public:
  // Bootstrap is the number WhoAmI reports; Maximum defaults to one more
  // than the highest processor number.
  MpServices(Machine& Owner, std::vector<SimProcessor> Processors, uint32_t Bootstrap,
             std::optional<uint32_t> Maximum);
  MpServices(const MpServices&) = delete;
  MpServices& operator=(const MpServices&) = delete;

  EFI_MP_SERVICES_PROTOCOL* Protocol() { return &Instance_.Protocol; }
  const std::vector<SimProcessor>& Processors() const { return Processors_; }
  uint32_t Maximum() const { return Maximum_; }

 private:
  struct Instance {
    EFI_MP_SERVICES_PROTOCOL Protocol;
    MpServices* Owner;
  };
  static MpServices& Of(EFI_MP_SERVICES_PROTOCOL* This);
  const SimProcessor* Find(UINTN Number) const;
  static EFI_STATUS EFIAPI GetGeneralMPInfo(EFI_MP_SERVICES_PROTOCOL* This, UINTN* NumberOfCPUs,
                                            UINTN* MaximumNumberOfCPUs, UINTN* NumberOfEnabledCPUs,
                                            UINTN* RendezvousIntNumber, UINTN* RendezvousProcLength);
  static EFI_STATUS EFIAPI GetProcessorContext(EFI_MP_SERVICES_PROTOCOL* This, UINTN ProcessorNumber,
                                               UINTN* BufferLength, EFI_MP_PROC_CONTEXT* Buffer);
  static EFI_STATUS EFIAPI WhoAmI(EFI_MP_SERVICES_PROTOCOL* This, UINTN* ProcessorNumber);
  static EFI_STATUS Unmodelled(const char* Member);

  Machine* Machine_;
  std::vector<SimProcessor> Processors_;
  uint32_t Bootstrap_;
  uint32_t Maximum_;
  Instance Instance_{};
};

MpServices& AttachMpServices(Machine& M, std::vector<SimProcessor> Processors, uint32_t Bootstrap = 0,
                             std::optional<uint32_t> Maximum = std::nullopt);

// Board section "processors":
//   {"bootstrap": 0, "maximum": 4,
//    "list": [{"number": 0, "apic_id": 0, "enabled": true}, ...]}
// Without the section the board has no MP services.
void LoadProcessorsSection(Machine& M, const BoardField& Section);

}  // namespace sim
