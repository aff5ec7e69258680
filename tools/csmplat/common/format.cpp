/*
 * Formats numbers, bytes and PCI locations as text, keeping no state between calls.
 */
#include "tools/csmplat/common/format.h"

#include <cstdio>

namespace csmplat {

std::string Hex(uint64_t Value, int Digits) {
  // Holds 0x, the 16 digits of a 64-bit value and the final zero.
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%0*llX", Digits, static_cast<unsigned long long>(Value));
  return Text;
}

std::string HexBytes(const uint8_t* Bytes, size_t Length) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string Text;
  Text.reserve(2 * Length);
  for (size_t I = 0; I < Length; ++I) {
    // High half first: 0x1B gives 1, then B.
    Text += kDigits[Bytes[I] >> 4];
    Text += kDigits[Bytes[I] & 0xF];
  }
  return Text;
}

std::string PciName(unsigned Bus, unsigned Device, unsigned Function) {
  char Text[16];
  std::snprintf(Text, sizeof Text, "%02x:%02x.%x", Bus & 0xFF, Device & 0xFF, Function & 0xFF);
  return Text;
}

}  // namespace csmplat
