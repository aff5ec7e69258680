// Decoder and validator of PCI IRQ routing tables ($PIR, PCI IRQ Routing
// Table Specification 1.0), written apart from the driver's assembly so that
// it can judge it. Shared by the tests and by csmplat's run, check and
// inspect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/csmplat/common/format.h"
#include "tools/csmplat/decode/mp_decoder.h"

namespace csmplat {

struct PirLink {
  uint8_t Link = 0;      // 0: the pin is not connected
  uint16_t Bitmap = 0;   // bit n: IRQ n may serve the link
};

struct PirSlot {
  uint8_t Bus = 0;
  uint8_t DeviceByte = 0;  // device x 8; the function bits must be zero
  PirLink Pins[4];         // INTA to INTD
  uint8_t Slot = 0;        // 0: built in
  uint8_t Device() const { return static_cast<uint8_t>(DeviceByte >> 3); }
};

struct PirTable {
  uint32_t Address = 0;  // where it lies in legacy memory; 0 for a buffer
  uint8_t MinorVersion = 0, MajorVersion = 0;
  uint16_t TableSize = 0;
  uint8_t RouterBus = 0, RouterDevFun = 0;
  uint16_t PciOnlyIrqs = 0;
  uint16_t CompatibleVendor = 0, CompatibleDevice = 0;
  uint32_t Miniport = 0;
  uint8_t Checksum = 0;
  std::optional<uint8_t> ChecksumExpected;  // the byte that makes the table sum to 0; unknown for a bad size
  std::vector<PirSlot> Slots;
  uint8_t RouterDevice() const { return static_cast<uint8_t>(RouterDevFun >> 3); }
  uint8_t RouterFunction() const { return static_cast<uint8_t>(RouterDevFun & 7); }
};

inline constexpr uint32_t kPirHeaderSize = 32;
inline constexpr uint32_t kPirSlotSize = 16;
inline constexpr uint32_t kBiosAreaStart = 0xF0000;  // where consumers look for $PIR
inline constexpr uint32_t kLegacyEnd = 0x100000;

// Decodes a $PIR table that starts at Bytes (Available bytes can be read
// there) and checks what a consumer checks: signature, 16-byte alignment in
// 0xF0000-0xFFFFF and ending there (when Address is not 0), version 1.0, a
// size that is a multiple of 16 and larger than 32, the checksum, zero
// function bits in slot entries; a slot entry listed twice is a warning.
// Null when the signature is not there or not even the header can be read.
std::optional<PirTable> DecodePirTable(const uint8_t* Bytes, size_t Available, uint32_t Address,
                                       std::vector<Finding>& Findings);

// Every 16-byte boundary of 0xF0000-0xFFFFF that holds "$PIR", in address
// order, in a 1 MiB image of legacy memory.
std::vector<uint32_t> FindPirTables(const uint8_t* Legacy, size_t Size);

struct PirRejected {
  uint32_t Address;
  std::string Reason;
};

struct PirInMemory {
  std::vector<uint32_t> Candidates;  // every "$PIR" signature searched, in order
  std::vector<PirRejected> Rejected;  // candidates consumers skip
  // The table a consumer takes: the first one not rejected, or the first of
  // all when every one is (Accepted false).
  std::optional<uint32_t> Address;
  bool Accepted = false;
  std::optional<PirTable> Table;
};

// Finds the $PIR table a consumer takes in an image of legacy memory and
// decodes it; its findings and one warning per skipped candidate are
// appended to Findings.
PirInMemory ReadPirFromMemory(const uint8_t* Legacy, size_t Size, std::vector<Finding>& Findings);

// "PIRQC" for index 2.
std::string PirqName(uint8_t Pirq);

}  // namespace csmplat
