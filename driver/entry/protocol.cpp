/*
 * Fills the driver's one protocol instance with its member functions and publishes it on a new
 * handle. The entry point goes through the hook layer first, where a hook may take over each GUID
 * and interface pair or leave it to boot services. If that layer reports failure, the entry point
 * asks boot services directly.
 */
#include "entry/protocol.h"

#include "entry/startup.h"
#include "legacy/legacy.h"
#include "lib/module_data.h"
#include "policy/policy_hooks.h"
#include "routing/routing.h"

CSM_MODULE_DATA constinit LEGACY_BIOS_PLATFORM_INSTANCE LegacyBiosPlatformInstance = {};

#if defined(CSM_HOST_BUILD)
CSM_MODULE_DATA constinit PROTOCOL_INSTALL_HOOK ActiveInstallHook = ProtocolInstallHook;
#endif

namespace {

EFI_STATUS CallInstallHook(EFI_HANDLE* Handle, const EFI_GUID* Guid, VOID* Interface, EFI_STATUS* HookStatus) {
#if defined(CSM_HOST_BUILD)
  return ActiveInstallHook(Handle, Guid, Interface, HookStatus);
#else
  return ProtocolInstallHook(Handle, Guid, Interface, HookStatus);
#endif
}

}  // namespace

EFI_STATUS LegacyBiosPlatformEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS HookStatus = 0;

  // Filled at run time, since a constant table of code addresses would need base relocations, and
  // before the install, since others may call the members once it is published.
  EFI_LEGACY_BIOS_PLATFORM_PROTOCOL& Protocol = LegacyBiosPlatformInstance.Protocol;
  Protocol.GetPlatformInfo = GetPlatformInfo;
  Protocol.GetPlatformHandle = GetPlatformHandle;
  Protocol.SmmInit = ReturnSuccess;
  Protocol.PlatformHooks = PlatformHooks;
  Protocol.GetRoutingTable = GetRoutingTable;
  Protocol.TranslatePirq = TranslatePirq;
  Protocol.PrepareToBoot = PrepareToBoot;
  LegacyBiosPlatformInstance.Reserved = ReturnSuccess;

  EFI_STATUS Status = InstallProtocolsWithHooks(BootServices, &Handle, &HookStatus,
                                                &EFI_LEGACY_BIOS_PLATFORM_PROTOCOL_GUID,
                                                &LegacyBiosPlatformInstance, nullptr);
  // EFI_ERROR would miss the layer's failure value, whose top bit is clear, so only EFI_SUCCESS
  // counts.
  if (Status == EFI_SUCCESS) return EFI_SUCCESS;
  return BootServices->InstallMultipleProtocolInterfaces(&Handle, &EFI_LEGACY_BIOS_PLATFORM_PROTOCOL_GUID,
                                                         &LegacyBiosPlatformInstance, nullptr);
}

EFI_STATUS EFIAPI InstallProtocolsWithHooks(EFI_BOOT_SERVICES* Services, EFI_HANDLE* Handle,
                                            EFI_STATUS* HookStatus, ...) {
  *HookStatus = 0;
  EFI_VA_LIST Pairs;
  EFI_VA_START(Pairs, HookStatus);
  for (;;) {
    const EFI_GUID* Guid = EFI_VA_ARG(Pairs, const EFI_GUID*);
    // Tested before the interface is read, so a single null can end the list.
    if (Guid == nullptr) break;
    VOID* Interface = EFI_VA_ARG(Pairs, VOID*);
    if (Interface == nullptr) break;

    EFI_STATUS HookResult = CallInstallHook(Handle, Guid, Interface, HookStatus);
    // Any other result means the hook dealt with the pair itself; with a zero HookStatus the loop
    // moves on without installing it.
    if (HookResult == HOOK_STATUS_CONTINUE) {
      if (Services->InstallProtocolInterface(Handle, Guid, EFI_NATIVE_INTERFACE, Interface) != EFI_SUCCESS) {
        EFI_VA_END(Pairs);
        return HOOK_STATUS_CONTINUE;
      }
    } else if (*HookStatus != 0) {
      // The hook took the pair over and failed with it.
      EFI_VA_END(Pairs);
      return HOOK_STATUS_CONTINUE;
    }
  }
  EFI_VA_END(Pairs);
  *HookStatus = 0;
  return EFI_SUCCESS;
}

// Ignores its arguments, so it can fill both SmmInit and the extra slot.
EFI_STATUS EFIAPI ReturnSuccess(EFI_LEGACY_BIOS_PLATFORM_PROTOCOL*, VOID*) { return EFI_SUCCESS; }
