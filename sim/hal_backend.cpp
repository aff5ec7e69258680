// The driver's HAL on the host: every access lands on the simulated machine,
// which refuses what the board does not have.
#include "hal/hal.h"

#include "sim/machine.h"

namespace {

template <typename T>
T ReadLegacy(UINT32 Address) {
  T Value;
  sim::Machine::Current().LegacyRead(Address, &Value, sizeof Value);
  return Value;
}

template <typename T>
void WriteLegacy(UINT32 Address, T Value) {
  sim::Machine::Current().LegacyWrite(Address, &Value, sizeof Value);
}

}  // namespace

UINT8 HalLegacyRead8(UINT32 Address) { return ReadLegacy<UINT8>(Address); }
UINT16 HalLegacyRead16(UINT32 Address) { return ReadLegacy<UINT16>(Address); }
UINT32 HalLegacyRead32(UINT32 Address) { return ReadLegacy<UINT32>(Address); }
void HalLegacyWrite8(UINT32 Address, UINT8 Value) { WriteLegacy(Address, Value); }
void HalLegacyWrite16(UINT32 Address, UINT16 Value) { WriteLegacy(Address, Value); }
void HalLegacyWrite32(UINT32 Address, UINT32 Value) { WriteLegacy(Address, Value); }

VOID* HalLegacyPointer(UINT32 Address, UINT32 Length) {
  // On an identity-mapped machine address 0 is the null pointer, which the
  // image's backend cannot hand out; refusing it here keeps both contracts one.
  if (Address == 0) return nullptr;
  return sim::Machine::Current().LegacyPointer(Address, Length);
}

void HalMmioWrite32(UINT64 Address, UINT32 Value) { sim::Machine::Current().MmioWrite32(Address, Value); }
UINT32 HalMmioRead32(UINT64 Address) { return sim::Machine::Current().MmioRead32(Address); }
UINT64 HalReadMsr(UINT32 Index) { return sim::Machine::Current().ReadMsr(Index); }
