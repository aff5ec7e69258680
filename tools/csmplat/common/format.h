// Numbers, bytes and PCI locations as every room of the tool writes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace csmplat {

// "0x1F", or "0x001F" for 4 digits; never fewer digits than the value needs.
std::string Hex(uint64_t Value, int Digits = 0);
// "0A1B" for the bytes 0x0A 0x1B.
std::string HexBytes(const uint8_t* Bytes, size_t Length);
// "00:1f.0" for a bus, device and function.
std::string PciName(unsigned Bus, unsigned Device, unsigned Function);

}  // namespace csmplat
