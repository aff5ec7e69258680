// Protocol members of the PCI interrupt routing subsystem.
#pragma once

#include "uefi/legacy_bios_platform.h"

EFI_STATUS EFIAPI GetRoutingTable(EFI_LEGACY_BIOS_PLATFORM_PROTOCOL* This, VOID** RoutingTable,
                                  UINTN* RoutingTableEntries, VOID** LocalPirqTable, UINTN* PirqTableSize,
                                  VOID** LocalIrqPriorityTable, UINTN* IrqPriorityTableEntries);

EFI_STATUS EFIAPI TranslatePirq(EFI_LEGACY_BIOS_PLATFORM_PROTOCOL* This, UINTN PciBus, UINTN PciDevice,
                                UINTN PciFunction, UINT8* Pirq, UINT8* PciIrq);

// Replaces placeholder bus numbers of the routing rows by the secondary bus
// of each bridge in BridgeBusTable that answers; always EFI_SUCCESS.
EFI_STATUS PatchPlaceholderBuses(void);
