// Placeholder builder until the MP table subsystem lands.
#include "mptable/mptable.h"

EFI_STATUS GetMpTable(EFI_LEGACY_BIOS_PLATFORM_PROTOCOL*, UINT16, UINT16, VOID**, UINTN*, UINTN*, UINTN*) {
  return EFI_UNSUPPORTED;
}
