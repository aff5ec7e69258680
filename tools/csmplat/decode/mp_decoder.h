// Decoder and validator of MP floating pointer structures and MP
// configuration tables (MultiProcessor Specification 1.4), written apart from
// the driver's writers so that it can judge them. Shared by the tests and
// by csmplat's check and inspect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/csmplat/common/finding.h"

namespace csmplat {

struct MpFloatingPointer {
  uint32_t Address = 0;  // where it lies in legacy memory
  uint32_t TablePointer = 0;
  uint8_t Length = 0;
  uint8_t Revision = 0;
  uint8_t Checksum = 0;
  uint8_t ChecksumExpected = 0;  // the byte that makes the 16 bytes sum to 0
  uint8_t Features[5] = {};
};

struct MpProcessor { uint8_t ApicId, ApicVersion, Flags; uint32_t Signature, Features; };
struct MpBus { uint8_t Id; std::string Type; };
struct MpIoApic { uint8_t Id, Version, Flags; uint32_t Address; };
// Entry types 3 (I/O interrupt) and 4 (local interrupt) share this shape.
struct MpInterrupt {
  uint8_t EntryType, InterruptType;
  uint16_t Flags;
  uint8_t SourceBus, SourceIrq, DestinationId, DestinationInput;
};
struct MpAddressSpace { uint8_t BusId, AddressType; uint64_t Base, Length; };
struct MpBusHierarchy { uint8_t BusId, Info, ParentBus; };
struct MpCompatModifier { uint8_t BusId, Modifier; uint32_t RangeList; };

struct MpTable {
  uint32_t Address = 0;  // where it lies in legacy memory; 0 for a buffer
  std::string Signature;  // the four characters, or their bytes in hex when not text
  uint16_t BaseLength = 0;
  uint8_t Revision = 0;
  uint8_t Checksum = 0;
  std::string OemId;
  std::string ProductId;
  uint32_t OemTablePointer = 0;
  uint16_t OemTableSize = 0;
  uint16_t EntryCount = 0;
  uint32_t LocalApicAddress = 0;
  uint16_t ExtendedLength = 0;
  uint8_t ExtendedChecksum = 0;
  // The bytes that would make each part sum to 0; unknown where its length
  // runs past the bytes given.
  std::optional<uint8_t> ChecksumExpected, ExtendedChecksumExpected;
  std::vector<uint8_t> EntryTypes;  // every entry, base then extended, in table order
  std::vector<MpProcessor> Processors;
  std::vector<MpBus> Buses;
  std::vector<MpIoApic> IoApics;
  std::vector<MpInterrupt> IoInterrupts;
  std::vector<MpInterrupt> LocalInterrupts;
  std::vector<MpAddressSpace> AddressSpaces;
  std::vector<MpBusHierarchy> BusHierarchies;
  std::vector<MpCompatModifier> CompatModifiers;
};

// Decodes the 16 bytes of a floating pointer at Address and checks what a
// consumer checks (signature, length 1, revision 1 or 4, checksum, table
// pointer below 1 MiB); findings are appended. Null when the signature is
// not there.
std::optional<MpFloatingPointer> DecodeMpFloatingPointer(const uint8_t* Bytes, uint32_t Address,
                                                         std::vector<Finding>& Findings);

// Decodes a whole configuration table (header, base entries, extended
// entries) of Length bytes and checks every rule a consumer applies;
// findings are appended. Null when not even the header can be read.
std::optional<MpTable> DecodeMpTable(const uint8_t* Bytes, size_t Length, std::vector<Finding>& Findings);

// Decodes the table that lies at Address of a legacy memory image of Size
// bytes; besides what DecodeMpTable checks, the table must end below 1 MiB.
std::optional<MpTable> DecodeMpTableAt(const uint8_t* Legacy, size_t Size, uint32_t Address,
                                       std::vector<Finding>& Findings);

// Where an operating system finds floating pointers in a 1 MiB image of
// legacy memory: 16-byte boundaries in the first KiB of the EBDA (segment at
// 0x40E) or, without an EBDA, in the last KiB of base memory (its size in
// KiB at 0x413), then 0xF0000 to 0xFFFFF, in that order.
std::vector<uint32_t> FindMpFloatingPointers(const uint8_t* Legacy, size_t Size);

// Why a consumer skips the 16 bytes of a floating pointer candidate (wrong
// length, revision or checksum) and goes on to the next; nullopt when it
// takes it.
std::optional<std::string> MpFloatingPointerRejection(const uint8_t* Bytes);

// Words engineers read: "active-low level" for interrupt flags, "1.4" for a
// revision byte of 4, "PIC mode" or "virtual wire" for feature byte 2,
// "INTA" for pin 0.
std::string InterruptFlagsText(uint16_t Flags);
std::string MpRevisionText(uint8_t Revision);
std::string MpFeatureText(const uint8_t Features[5]);
std::string PinName(uint8_t Pin);
// A signature or type string as a message shows it: quoted text ("PCMP"),
// or its bytes in hex when any is not printable (bytes 50 43 4D 00).
std::string SignatureText(const uint8_t* Bytes, size_t Length);
// An interrupt entry's destination APIC id: "all" for 0xFF, which names
// every APIC of the entry's kind, else the id in decimal.
std::string ApicDestinationText(uint8_t Id);
// "0x5A ok" for a checksum byte that is right, "0x5A, expected 0x5B" for one
// that is not, the bare byte where what it should be is unknown.
std::string ChecksumText(uint8_t Stored, std::optional<uint8_t> Expected);

}  // namespace csmplat
