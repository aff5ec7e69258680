// Byte-wise access to little-endian fields at arbitrary offsets of foreign
// structures (hook modules, private instances, HOB data) whose alignment the
// driver cannot assume.
#pragma once

#include "uefi/base.h"

inline UINT16 ReadUnaligned16(const VOID* Address) {
  const auto* Bytes = static_cast<const UINT8*>(Address);
  // The bytes 0x34, 0x12 give 0x1234, whatever the address.
  return static_cast<UINT16>(Bytes[0] | (Bytes[1] << 8));
}

inline UINT32 ReadUnaligned32(const VOID* Address) {
  const auto* Bytes = static_cast<const UINT8*>(Address);
  // The upper half is widened before the shift: a UINT16 promotes to signed int, which 0x8000
  // shifted by 16 would overflow. Bytes 78 56 34 12 give 0x5678 and 0x1234, joined as 0x12345678.
  return static_cast<UINT32>(ReadUnaligned16(Bytes)) | (static_cast<UINT32>(ReadUnaligned16(Bytes + 2)) << 16);
}

inline UINT64 ReadUnaligned64(const VOID* Address) {
  const auto* Bytes = static_cast<const UINT8*>(Address);
  // Without the cast to 64 bits, shifting a 32-bit value by 32 would be undefined.
  return static_cast<UINT64>(ReadUnaligned32(Bytes)) | (static_cast<UINT64>(ReadUnaligned32(Bytes + 4)) << 32);
}

inline void WriteUnaligned16(VOID* Address, UINT16 Value) {
  auto* Bytes = static_cast<UINT8*>(Address);
  Bytes[0] = static_cast<UINT8>(Value);
  Bytes[1] = static_cast<UINT8>(Value >> 8);
}

inline void WriteUnaligned32(VOID* Address, UINT32 Value) {
  auto* Bytes = static_cast<UINT8*>(Address);
  WriteUnaligned16(Bytes, static_cast<UINT16>(Value));
  // The low half goes first, matching ReadUnaligned32, so a value written here reads back
  // unchanged.
  WriteUnaligned16(Bytes + 2, static_cast<UINT16>(Value >> 16));
}

inline void WriteUnaligned64(VOID* Address, UINT64 Value) {
  auto* Bytes = static_cast<UINT8*>(Address);
  WriteUnaligned32(Bytes, static_cast<UINT32>(Value));
  WriteUnaligned32(Bytes + 4, static_cast<UINT32>(Value >> 32));
}

inline VOID* ReadUnalignedPointer(const VOID* Address) {
  // Eight bytes are read whatever the pointer size; where UINTN is 32 bits, the upper four are
  // dropped.
  return reinterpret_cast<VOID*>(static_cast<UINTN>(ReadUnaligned64(Address)));
}

inline void WriteUnalignedPointer(VOID* Address, const VOID* Pointer) {
  // The field must have room for eight bytes, even where a pointer is narrower.
  WriteUnaligned64(Address, static_cast<UINT64>(reinterpret_cast<UINTN>(Pointer)));
}
