// Little-endian fields of the structures the tool hands to the driver and
// reads back (HDD_INFO, BBS_TABLE, the boot table, policy blocks).
#pragma once

#include <cstdint>

namespace csmplat {

inline uint16_t Word(const uint8_t* P) { return static_cast<uint16_t>(P[0] | (P[1] << 8)); }
inline uint32_t Dword(const uint8_t* P) { return static_cast<uint32_t>(Word(P) | (Word(P + 2) << 16)); }
inline void PutWord(uint8_t* P, uint16_t V) {
  P[0] = static_cast<uint8_t>(V);
  P[1] = static_cast<uint8_t>(V >> 8);
}
inline void PutDword(uint8_t* P, uint32_t V) {
  PutWord(P, static_cast<uint16_t>(V));
  PutWord(P + 2, static_cast<uint16_t>(V >> 16));
}

}  // namespace csmplat
