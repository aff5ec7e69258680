// Configuration registers of a PCI-to-PCI bridge that the routing rows and
// the MP bridge walk read to follow a bridge to its secondary bus.
#pragma once

#include "uefi/base.h"

// Header type: bits 6-0 give the layout (1 for a PCI-to-PCI bridge), bit 7
// says the device has several functions.
inline constexpr UINT32 PCI_HEADER_TYPE_REGISTER = 0x0E;
inline constexpr UINT8 PCI_HEADER_LAYOUT_MASK = 0x7F;
inline constexpr UINT8 PCI_HEADER_LAYOUT_BRIDGE = 0x01;
// Secondary bus number, in the type 1 layout only.
inline constexpr UINT32 PCI_SECONDARY_BUS_REGISTER = 0x19;
