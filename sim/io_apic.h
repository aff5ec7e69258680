// The board's I/O APIC at 0xFEC00000: an index register at offset 0 selects
// one of its registers, the data window at offset 0x10 reads it. Register 0
// is the id, 1 the version (maximum redirection entry in bits 23-16, version
// in bits 7-0), 0x10 on the redirection table.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/machine.h"

namespace sim {

class BoardField;

class IoApic {
 public:
  static constexpr uint64_t kBase = 0xFEC00000;
  static constexpr uint64_t kSize = 0x20;
  static constexpr uint64_t kSelect = 0x00;
  static constexpr uint64_t kWindow = 0x10;
  static constexpr uint32_t kIdRegister = 0;
  static constexpr uint32_t kVersionRegister = 1;

  IoApic(Machine& Owner, uint32_t Version, uint8_t Id);
  IoApic(const IoApic&) = delete;
  IoApic& operator=(const IoApic&) = delete;

  uint32_t Version() const { return Version_; }
  uint8_t Id() const { return Id_; }
  uint32_t Selected() const { return Select_; }
  // Register selections in the order the driver made them.
  const std::vector<uint32_t>& Selections() const { return Selections_; }

 private:
  uint32_t Register(uint32_t Index) const;

  Machine* Machine_;
  uint32_t Version_;
  uint8_t Id_;
  uint32_t Select_ = 0;
  std::vector<uint32_t> Selections_;
};

// A version register of 0x00170020: version 0x20, 24 redirection entries.
IoApic& AttachIoApic(Machine& M, uint32_t Version = 0x00170020, uint8_t Id = 2);

// Board section "io_apic": {"version": "0x00170020", "id": 2}.
void LoadIoApicSection(Machine& M, const BoardField& Section);

}  // namespace sim
