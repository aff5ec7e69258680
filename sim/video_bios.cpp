#include "sim/video_bios.h"

#include "sim/board.h"
#include "sim/machine.h"

namespace sim {

namespace {
constexpr uint8_t kSetMode = 0x00;
constexpr uint8_t kGetMode = 0x0F;
constexpr uint16_t kVbeSetMode = 0x4F02;
constexpr uint16_t kVbeGetMode = 0x4F03;
constexpr uint16_t kVbeModeMask = 0x3FFF;  // bits 14 and 15 are flags of the call
constexpr uint8_t kNoClearBit = 0x80;
constexpr uint8_t kTextColumns = 80;
}  // namespace

bool VideoBios::Call(EFI_IA32_REGISTER_SET& Regs) {
  if (Regs.X.AX == kVbeGetMode || Regs.X.AX == kVbeSetMode) {
    // Without VBE the call is not answered: AX comes back as it went in.
    if (!VbePresent) return false;
    if (Regs.X.AX == kVbeGetMode) {
      Regs.X.BX = Mode;
    } else {
      Mode = static_cast<uint16_t>(Regs.X.BX & kVbeModeMask);
      ModesSet_.push_back({true, Regs.X.BX});
    }
    Regs.X.AX = kVbeSuccess;
    return false;
  }
  switch (Regs.H.AH) {
    case kGetMode:
      // A VBE mode has no BIOS number; its low byte is what comes back.
      Regs.H.AL = static_cast<uint8_t>(Mode);
      Regs.H.AH = kTextColumns;
      Regs.H.BH = 0;
      return false;
    case kSetMode:
      Mode = static_cast<uint8_t>(Regs.H.AL & ~kNoClearBit);
      ModesSet_.push_back({false, Regs.H.AL});
      return false;
    default:
      return false;
  }
}

VideoBios& VideoBiosOf(Machine& M) {
  if (VideoBios* Existing = M.Find<VideoBios>()) return *Existing;
  return M.Attach<VideoBios>();
}

void LoadVideoBiosSection(Machine& M, const BoardField& Section) {
  Section.Only({"mode", "vbe", "comment"});
  VideoBios& Video = VideoBiosOf(M);
  Video.Mode = static_cast<uint16_t>(Section.UintOr("mode", VideoBios::kTextMode, 0xFFFF));
  if (Section.Has("vbe")) Video.VbePresent = Section["vbe"].Bool();
}

}  // namespace sim
