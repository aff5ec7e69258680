#include "entry/startup.h"

#include "entry/protocol.h"
#include "lib/module_data.h"

CSM_MODULE_DATA constinit EFI_HANDLE ImageHandle = nullptr;
CSM_MODULE_DATA constinit EFI_SYSTEM_TABLE* SystemTable = nullptr;
CSM_MODULE_DATA constinit EFI_BOOT_SERVICES* BootServices = nullptr;
CSM_MODULE_DATA constinit EFI_RUNTIME_SERVICES* RuntimeServices = nullptr;
CSM_MODULE_DATA constinit EFI_LOADED_IMAGE_PROTOCOL* LoadedImage = nullptr;
CSM_MODULE_DATA constinit EXIT_CALLBACK_BLOCK* ExitCallbackChain = nullptr;

namespace {

// The lists of this driver; null slots are skipped. The initializer list,
// the one that holds a function, is built by the entry point.
constinit const LIST_FUNCTION ConstructorList[] = {nullptr};
constinit const LIST_FUNCTION PreTerminatorList[] = {nullptr};
constinit const LIST_FUNCTION TerminatorList[] = {nullptr};

template <typename T, UINTN N>
constexpr const T* ListEnd(const T (&List)[N]) {
  return List + N;
}

void RunExitCallbacks() {
  for (EXIT_CALLBACK_BLOCK* Block = ExitCallbackChain; Block != nullptr; Block = Block->Next) {
    // Within a block the last registered callback runs first.
    for (INT32 Slot = Block->Count - 1; Slot >= 0; --Slot) Block->Functions[Slot]();
  }
}

}  // namespace

extern "C" EFI_STATUS EFIAPI ImageEntryPoint(EFI_HANDLE Image, EFI_SYSTEM_TABLE* System) {
  SaveServiceTables(Image, System);
  // Filled here rather than kept as a constant table: a table of code
  // addresses is what would make the image need base relocations.
  INITIALIZER_FUNCTION InitializerList[] = {nullptr, nullptr};
  InitializerList[1] = OpenLoadedImage;
  if (RunInitializers(InitializerList, ListEnd(InitializerList)) != 0) return EFI_UNSUPPORTED;
  RunFunctionList(ConstructorList, ListEnd(ConstructorList));
  EFI_STATUS Status = CallDriverEntry(ImageHandle, SystemTable);
  if (Status == EFI_SUCCESS) return EFI_SUCCESS;
  ExitImage(Status);
  // Exit does not come back; should a firmware return from it anyway, the
  // dispatcher still learns that the image failed.
  return Status;
}

void SaveServiceTables(EFI_HANDLE Image, EFI_SYSTEM_TABLE* System) {
  ImageHandle = Image;
  SystemTable = System;
  BootServices = System->BootServices;
  RuntimeServices = System->RuntimeServices;
}

INT32 RunInitializers(const INITIALIZER_FUNCTION* Start, const INITIALIZER_FUNCTION* End) {
  // A start that is not below the end runs nothing and returns 0.
  for (const INITIALIZER_FUNCTION* Slot = Start; Slot < End; ++Slot) {
    if (*Slot == nullptr) continue;
    INT32 Result = (*Slot)();
    if (Result != 0) return Result;
  }
  return 0;
}

void RunFunctionList(const LIST_FUNCTION* Start, const LIST_FUNCTION* End) {
  // A start that is not below the end runs nothing.
  if (Start == nullptr || End == nullptr) return;
  for (const LIST_FUNCTION* Slot = Start; Slot < End; ++Slot) {
    if (*Slot != nullptr) (*Slot)();
  }
}

INT32 OpenLoadedImage(void) {
  EFI_STATUS Status = BootServices->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                   reinterpret_cast<VOID**>(&LoadedImage));
  // A warning still opens the interface.
  return EFI_ERROR(Status) ? 1 : 0;
}

EFI_STATUS CallDriverEntry(EFI_HANDLE Image, EFI_SYSTEM_TABLE* System) { return LegacyBiosPlatformEntry(Image, System); }

void ExitImage(EFI_STATUS Status) {
  RunExitCallbacks();
  RunFunctionList(PreTerminatorList, ListEnd(PreTerminatorList));
  RunFunctionList(TerminatorList, ListEnd(TerminatorList));
  CallExit(Status, 0, nullptr);
}

void CallExit(EFI_STATUS Status, UINTN ExitDataSize, CHAR16* ExitData) {
  BootServices->Exit(ImageHandle, Status, ExitDataSize, ExitData);
}
