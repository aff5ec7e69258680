// Protocol members of the PCI interrupt routing subsystem.
#pragma once

#include "uefi/legacy_bios_platform.h"

EFI_STATUS EFIAPI GetRoutingTable(EFI_LEGACY_BIOS_PLATFORM_PROTOCOL* This, VOID** RoutingTable,
                                  UINTN* RoutingTableEntries, VOID** LocalPirqTable, UINTN* PirqTableSize,
                                  VOID** LocalIrqPriorityTable, UINTN* IrqPriorityTableEntries);

EFI_STATUS EFIAPI TranslatePirq(EFI_LEGACY_BIOS_PLATFORM_PROTOCOL* This, UINTN PciBus, UINTN PciDevice,
                                UINTN PciFunction, UINT8* Pirq, UINT8* PciIrq);

// Replaces placeholder bus numbers of the routing rows by the secondary bus
// of each bridge in BridgeBusTable that answers. EFI_SUCCESS, or the status
// of a failed read (or of locating the root bridge) for a bridge that rows
// still wait for; those rows keep their placeholder.
EFI_STATUS PatchPlaceholderBuses(void);
// Patches again only when no patch has yet read every bridge that rows wait
// for; its status, or EFI_SUCCESS.
EFI_STATUS SettlePlaceholderBuses(void);
