// Start-up and exit of the image, in the manner of a C start-up: record the
// firmware's tables, run the initializer and constructor lists, call the
// driver entry, and on failure run the exit callbacks and termination lists
// before ending the image through Exit.
#pragma once

#include "uefi/loaded_image.h"
#include "uefi/system_table.h"

// Set once by SaveServiceTables; every other unit reaches the firmware here.
extern EFI_HANDLE ImageHandle;
extern EFI_SYSTEM_TABLE* SystemTable;
extern EFI_BOOT_SERVICES* BootServices;
extern EFI_RUNTIME_SERVICES* RuntimeServices;
// Written by OpenLoadedImage; nothing else reads it.
extern EFI_LOADED_IMAGE_PROTOCOL* LoadedImage;

typedef INT32 (*INITIALIZER_FUNCTION)(void);
typedef void (*LIST_FUNCTION)(void);

// Nothing in this driver adds a block; 32 slots is the usual size of an
// exit-callback block, and the chain is only ever read here.
inline constexpr UINTN EXIT_CALLBACK_SLOTS = 32;

struct EXIT_CALLBACK_BLOCK {
  EXIT_CALLBACK_BLOCK* Next;
  INT32 Count;
  LIST_FUNCTION Functions[EXIT_CALLBACK_SLOTS];
};

// Head of the exit-callback chain; starts null.
extern EXIT_CALLBACK_BLOCK* ExitCallbackChain;

extern "C" EFI_STATUS EFIAPI ImageEntryPoint(EFI_HANDLE Image, EFI_SYSTEM_TABLE* System);

void SaveServiceTables(EFI_HANDLE Image, EFI_SYSTEM_TABLE* System);
INT32 RunInitializers(const INITIALIZER_FUNCTION* Start, const INITIALIZER_FUNCTION* End);
void RunFunctionList(const LIST_FUNCTION* Start, const LIST_FUNCTION* End);
INT32 OpenLoadedImage(void);
EFI_STATUS CallDriverEntry(EFI_HANDLE Image, EFI_SYSTEM_TABLE* System);
void ExitImage(EFI_STATUS Status);
void CallExit(EFI_STATUS Status, UINTN ExitDataSize, CHAR16* ExitData);
