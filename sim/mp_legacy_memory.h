// The legacy-memory layout that the MP table builder meets: the BIOS data
// area word at 0x40E naming the EBDA segment, and an MP floating pointer
// structure that the 16-bit BIOS placed in the first KiB of the EBDA, in the
// F-segment, or nowhere. The driver may write exactly the 16 bytes of the
// structure and nothing else.
#pragma once

#include <cstdint>

#include "sim/machine.h"

namespace sim {

class BoardField;

inline constexpr uint32_t kBdaEbdaSegment = 0x40E;
inline constexpr uint32_t kMpFloatingPointerSize = 16;
inline constexpr const char* kMpFloatingPointerGrant = "MP floating pointer structure";

// Writes the EBDA segment into the BIOS data area.
void SetEbdaSegment(Machine& M, uint16_t Segment);
// Puts a floating pointer structure at Address: the signature, zeros (the
// builder fills length, revision, address and checksum) and the feature
// bytes; grants the driver writes to those 16 bytes.
void PlaceMpFloatingPointer(Machine& M, uint32_t Address, const uint8_t (&Features)[5] = {0, 0, 0, 0, 0});

// Board sections "ebda": {"segment": "0x9FC0"} and
// "mp_floating_pointer": {"area": "ebda" | "f_segment" | "none", "address": "0xF5A00"}.
// In the EBDA the address defaults to its start and must lie in its first
// KiB; in the F-segment it is required. Both on 16-byte boundaries.
void LoadEbdaSection(Machine& M, const BoardField& Section);
void LoadMpFloatingPointerSection(Machine& M, const BoardField& Section);

}  // namespace sim
