// The handle lists of GetPlatformHandle.
#pragma once

#include "uefi/base.h"

inline constexpr UINTN PLATFORM_HANDLE_LIST_SIZE = 32;

// Rewritten by every request of their mode; the caller keeps their address.
extern EFI_HANDLE VgaHandleList[PLATFORM_HANDLE_LIST_SIZE];
extern EFI_HANDLE IdeHandleList[PLATFORM_HANDLE_LIST_SIZE];
extern EFI_HANDLE IsaHandleList[PLATFORM_HANDLE_LIST_SIZE];
// Set by the first IDE request that finds a candidate; never cleared.
extern UINT8 IdeControllersConnected;
