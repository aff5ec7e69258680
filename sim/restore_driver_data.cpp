// Brings the driver back to its load-time state for each new machine: its
// mutable module data sits in one linker section on the host, and a copy
// taken before any test runs is what "freshly loaded" means.
#include <cstdint>
#include <vector>

#include "sim/machine.h"

extern "C" {
extern uint8_t __start_csm_module_data[] __attribute__((weak));
extern uint8_t __stop_csm_module_data[] __attribute__((weak));
}

namespace sim {

namespace {

// Plain byte loops: the section may hold sanitizer padding between objects,
// which instrumented copies would report.
__attribute__((no_sanitize("address", "undefined"))) void CopyBytes(volatile uint8_t* To, const volatile uint8_t* From,
                                                                     size_t Length) {
  for (size_t I = 0; I < Length; ++I) To[I] = From[I];
}

size_t SectionLength() {
  return __start_csm_module_data == nullptr ? 0
                                            : static_cast<size_t>(__stop_csm_module_data - __start_csm_module_data);
}

std::vector<uint8_t>& LoadTimeImage() {
  static std::vector<uint8_t> Image = [] {
    std::vector<uint8_t> Bytes(SectionLength());
    CopyBytes(Bytes.data(), __start_csm_module_data, Bytes.size());
    return Bytes;
  }();
  return Image;
}

// Taken during static initialisation, before any driver code can run.
[[maybe_unused]] const bool SnapshotTaken = !LoadTimeImage().empty() || true;

}  // namespace

void ResetDriverModuleData() {
  std::vector<uint8_t>& Image = LoadTimeImage();
  CopyBytes(__start_csm_module_data, Image.data(), Image.size());
}

}  // namespace sim
