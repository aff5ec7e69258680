// HDD_INFO records of a disk controller that GetPlatformHandle lists.
#pragma once

#include "legacy/pci_devices.h"
#include "uefi/csm.h"

// Fills the primary and secondary records of the controller from the header
// its collection read. Returns an error, and writes nothing, when its
// location cannot be read.
EFI_STATUS FillHddInfo(const PCI_CANDIDATE& Controller, HDD_INFO* Primary, HDD_INFO* Secondary);
