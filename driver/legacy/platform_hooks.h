// State of PlatformHooks.
#pragma once

#include "uefi/base.h"

// The video mode found by the first mode-0 call that saw a mode other than
// text mode 3; 0 at load, never reset. Mode 1 restores it.
extern UINT16 SavedVideoMode;
// 1 once a mode-0 call has saved a mode, never cleared: mode 1 restores
// only a mode that was saved.
extern UINT8 VideoModeSaved;
