// The only way the driver reaches hardware. The image links the uefi_x64
// backend (identity-mapped memory, volatile accesses, rdmsr); host builds link
// the simulator's backend, which refuses any access the simulated machine
// does not have.
#pragma once

#include "uefi/base.h"

// Physical memory below 1 MiB: the BIOS data area, the EBDA, the interrupt
// vector table and the F-segment. Writes go through these calls (or through
// CopyMem/SetMem on a HalLegacyPointer) so that the simulator can guard them.
inline constexpr UINT32 HAL_LEGACY_MEMORY_SIZE = 0x100000;

UINT8 HalLegacyRead8(UINT32 Address);
UINT16 HalLegacyRead16(UINT32 Address);
UINT32 HalLegacyRead32(UINT32 Address);
void HalLegacyWrite8(UINT32 Address, UINT8 Value);
void HalLegacyWrite16(UINT32 Address, UINT16 Value);
void HalLegacyWrite32(UINT32 Address, UINT32 Value);

// A pointer to Length bytes of legacy memory at Address, for handing to
// CopyMem or SetMem; null when the range does not lie below 1 MiB or starts
// at address 0 (which is the null pointer on an identity-mapped machine).
VOID* HalLegacyPointer(UINT32 Address, UINT32 Length);

// Memory-mapped device registers (the I/O APIC). Both are 32-bit accesses:
// the I/O APIC's registers take no other width.
void HalMmioWrite32(UINT64 Address, UINT32 Value);
UINT32 HalMmioRead32(UINT64 Address);

// Model-specific registers.
UINT64 HalReadMsr(UINT32 Index);
