// The video BIOS behind INT 10h: the current mode, VBE present or not, and
// every mode set, in order. Reached through LegacyBios::Int86.
#pragma once

#include <cstdint>
#include <vector>

#include "uefi/legacy_bios.h"

namespace sim {

class BoardField;
class Machine;

struct VideoModeSet {
  bool Vbe;       // through VBE 4F02h, else through AH = 00h
  uint16_t Mode;  // as the call gave it
  bool operator==(const VideoModeSet&) const = default;
};

class VideoBios {
 public:
  static constexpr uint16_t kTextMode = 0x03;
  static constexpr uint16_t kVbeSuccess = 0x004F;

  uint16_t Mode = kTextMode;  // VBE mode numbers are 0x100 and above
  bool VbePresent = true;

  // Runs one INT 10h call; returns the carry flag.
  bool Call(EFI_IA32_REGISTER_SET& Regs);
  const std::vector<VideoModeSet>& ModesSet() const { return ModesSet_; }

 private:
  std::vector<VideoModeSet> ModesSet_;
};

VideoBios& VideoBiosOf(Machine& M);

// Board section "video_bios": {"mode": "0x118", "vbe": true}.
void LoadVideoBiosSection(Machine& M, const BoardField& Section);

}  // namespace sim
