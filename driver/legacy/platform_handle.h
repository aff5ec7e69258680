// The handle lists of GetPlatformHandle and the HDD_INFO records of the
// disk controllers.
#pragma once

#include "legacy/pci_devices.h"
#include "uefi/csm.h"

inline constexpr UINTN PLATFORM_HANDLE_LIST_SIZE = 32;

// Rewritten by every request of their mode; the caller keeps their address.
extern EFI_HANDLE VgaHandleList[PLATFORM_HANDLE_LIST_SIZE];
extern EFI_HANDLE IdeHandleList[PLATFORM_HANDLE_LIST_SIZE];
extern EFI_HANDLE IsaHandleList[PLATFORM_HANDLE_LIST_SIZE];
// Set by the first IDE request that finds a candidate; never cleared.
extern UINT8 IdeControllersConnected;

// Fills the primary and secondary records of the controller from the header
// its collection read. Returns an error, and writes nothing, when its
// location cannot be read.
EFI_STATUS FillHddInfo(const PCI_CANDIDATE& Controller, HDD_INFO* Primary, HDD_INFO* Secondary);
