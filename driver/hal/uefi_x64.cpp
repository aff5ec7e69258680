// HAL backend of the image: firmware identity-maps memory below 4 GiB, so a
// physical address is its own pointer.
#include "hal/hal.h"

namespace {

template <typename T>
volatile T* Physical(UINT64 Address) {
  return reinterpret_cast<volatile T*>(static_cast<UINTN>(Address));
}

}  // namespace

UINT8 HalLegacyRead8(UINT32 Address) { return *Physical<UINT8>(Address); }
UINT16 HalLegacyRead16(UINT32 Address) { return *Physical<UINT16>(Address); }
UINT32 HalLegacyRead32(UINT32 Address) { return *Physical<UINT32>(Address); }
void HalLegacyWrite8(UINT32 Address, UINT8 Value) { *Physical<UINT8>(Address) = Value; }
void HalLegacyWrite16(UINT32 Address, UINT16 Value) { *Physical<UINT16>(Address) = Value; }
void HalLegacyWrite32(UINT32 Address, UINT32 Value) { *Physical<UINT32>(Address) = Value; }

VOID* HalLegacyPointer(UINT32 Address, UINT32 Length) {
  if (Address >= HAL_LEGACY_MEMORY_SIZE || Length > HAL_LEGACY_MEMORY_SIZE - Address) return nullptr;
  return reinterpret_cast<VOID*>(static_cast<UINTN>(Address));
}

void HalMmioWrite32(UINT64 Address, UINT32 Value) { *Physical<UINT32>(Address) = Value; }
UINT32 HalMmioRead32(UINT64 Address) { return *Physical<UINT32>(Address); }

UINT64 HalReadMsr(UINT32 Index) {
  UINT32 Low;
  UINT32 High;
  __asm__ volatile("rdmsr" : "=a"(Low), "=d"(High) : "c"(Index));
  return (static_cast<UINT64>(High) << 32) | Low;
}

// The compiler may emit calls to these for structure copies and clears; the
// image has no C library to take them from.
extern "C" {
void* memcpy(void* Destination, const void* Source, size_t Length);
void* memset(void* Buffer, int Value, size_t Length);
}

void* memcpy(void* Destination, const void* Source, size_t Length) {
  auto* To = static_cast<volatile UINT8*>(Destination);
  auto* From = static_cast<const UINT8*>(Source);
  for (size_t Index = 0; Index < Length; ++Index) To[Index] = From[Index];
  return Destination;
}

void* memset(void* Buffer, int Value, size_t Length) {
  auto* To = static_cast<volatile UINT8*>(Buffer);
  for (size_t Index = 0; Index < Length; ++Index) To[Index] = static_cast<UINT8>(Value);
  return Buffer;
}
