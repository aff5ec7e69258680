// Framework MP services over the firmware's PI MP services: the same
// processors, numbered the same way, described in the Framework's terms.
#include "firmware_check.h"
#include "uefi/mp_services.h"
#include "uefi/pi_mp_services.h"

namespace {

// Answers Framework MP service calls by forwarding them to the PI protocol and translating where
// the two interfaces differ. InstallMpServicesStandIn locates the PI protocol and stores it here
// before it publishes the Framework table, and the forwarding functions rely on that order because
// they use the pointer unchecked. Processor numbers pass through unchanged, so a number from
// either interface names the same processor in the other. GetProcessorContext does the most work,
// since it derives its topology counts from a walk over all processors.
EFI_PI_MP_SERVICES_PROTOCOL* Pi = nullptr;

EFI_STATUS EFIAPI GetGeneralMPInfo(EFI_MP_SERVICES_PROTOCOL*, UINTN* NumberOfCPUs, UINTN* MaximumNumberOfCPUs,
                                   UINTN* NumberOfEnabledCPUs, UINTN* RendezvousIntNumber,
                                   UINTN* RendezvousProcLength) {
  UINTN Count = 0, Enabled = 0;
  // Queried into locals first, so a failure leaves the caller's outputs untouched; each output
  // pointer may be null on its own.
  EFI_STATUS Status = Pi->GetNumberOfProcessors(Pi, &Count, &Enabled);
  if (EFI_ERROR(Status)) return Status;
  // PI firmware starts every processor it will ever have, so the maximum is the count.
  if (NumberOfCPUs != nullptr) *NumberOfCPUs = Count;
  if (MaximumNumberOfCPUs != nullptr) *MaximumNumberOfCPUs = Count;
  if (NumberOfEnabledCPUs != nullptr) *NumberOfEnabledCPUs = Enabled;
  // No rendezvous procedure: the APs are parked by the firmware.
  if (RendezvousIntNumber != nullptr) *RendezvousIntNumber = 0;
  if (RendezvousProcLength != nullptr) *RendezvousProcLength = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetProcessorContext(EFI_MP_SERVICES_PROTOCOL*, UINTN ProcessorNumber, UINTN* BufferLength,
                                      EFI_MP_PROC_CONTEXT* Context) {
  if (BufferLength == nullptr) return EFI_INVALID_PARAMETER;
  // The size check comes before the check of Context, so a caller can pass a length of 0 and a
  // null Context to learn the size needed.
  if (*BufferLength < sizeof(EFI_MP_PROC_CONTEXT)) {
    *BufferLength = sizeof(EFI_MP_PROC_CONTEXT);
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Context == nullptr) return EFI_INVALID_PARAMETER;
  EFI_PROCESSOR_INFORMATION Info;
  ZeroMemory(&Info, sizeof Info);
  EFI_STATUS Status = Pi->GetProcessorInfo(Pi, ProcessorNumber, &Info);
  if (EFI_ERROR(Status)) return Status;
  // Cores per package and threads per core from the locations of all processors.
  UINTN Count = 0, Enabled = 0;
  Pi->GetNumberOfProcessors(Pi, &Count, &Enabled);
  // Both start at 1, so the counts are never zero even if no location can be read.
  UINT32 Cores = 1, Threads = 1;
  for (UINTN N = 0; N < Count; ++N) {
    EFI_PROCESSOR_INFORMATION Other;
    ZeroMemory(&Other, sizeof Other);
    // Processors that cannot be queried, or that sit in another package, do not count towards this
    // package's topology.
    if (EFI_ERROR(Pi->GetProcessorInfo(Pi, N, &Other)) || Other.Location.Package != Info.Location.Package) continue;
    // Locations count from zero, so the highest core number plus one is taken as the count: cores
    // 0 to 3 give 4. This measures the numbering, so a gap in it would still be counted.
    if (Other.Location.Core + 1 > Cores) Cores = Other.Location.Core + 1;
    if (Other.Location.Thread + 1 > Threads) Threads = Other.Location.Thread + 1;
  }
  // Clears the whole structure first, so fields not set below read as zero. The caller's buffer is
  // written only once the processor's information has been obtained.
  ZeroMemory(Context, sizeof *Context);
  // PI holds the ID in 64 bits; only the low 32 are kept here.
  Context->ApicID = static_cast<UINT32>(Info.ProcessorId);
  Context->Enabled = (Info.StatusFlag & PROCESSOR_ENABLED_BIT) != 0 ? TRUE : FALSE;
  Context->Designation = (Info.StatusFlag & PROCESSOR_AS_BSP_BIT) != 0 ? EfiCpuBSP : EfiCpuAP;
  // Health: a failed self test shows as a non-zero status.
  Context->Health.Flags = (Info.StatusFlag & PROCESSOR_HEALTH_STATUS_BIT) != 0 ? 0 : 1;
  Context->PackageNumber = Info.Location.Package;
  Context->NumberOfCores = Cores;
  Context->NumberOfThreads = Threads;
  *BufferLength = sizeof(EFI_MP_PROC_CONTEXT);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI StartupAllAPs(EFI_MP_SERVICES_PROTOCOL*, FRAMEWORK_EFI_AP_PROCEDURE Procedure, BOOLEAN SingleThread,
                                EFI_EVENT WaitEvent, UINTN Timeout, VOID* Arguments, UINTN* FailedCPUList) {
  // The Framework caller supplies the failed list itself; PI would allocate one.
  if (FailedCPUList != nullptr) *FailedCPUList = 0;
  return Pi->StartupAllAPs(Pi, Procedure, SingleThread, WaitEvent, Timeout, Arguments, nullptr);
}

EFI_STATUS EFIAPI StartupThisAP(EFI_MP_SERVICES_PROTOCOL*, FRAMEWORK_EFI_AP_PROCEDURE Procedure,
                                UINTN ProcessorNumber, EFI_EVENT WaitEvent, UINTN Timeout, VOID* Arguments) {
  // The last argument declines PI's finished flag, for which the Framework call has no parameter.
  return Pi->StartupThisAP(Pi, Procedure, ProcessorNumber, WaitEvent, Timeout, Arguments, nullptr);
}

EFI_STATUS EFIAPI SwitchBSP(EFI_MP_SERVICES_PROTOCOL*, UINTN ProcessorNumber, BOOLEAN OldBSPState) {
  return Pi->SwitchBSP(Pi, ProcessorNumber, OldBSPState);
}

// PI offers no way to send an arbitrary IPI.
EFI_STATUS EFIAPI SendIPI(EFI_MP_SERVICES_PROTOCOL*, UINTN, UINTN, UINTN) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI EnableDisableAP(EFI_MP_SERVICES_PROTOCOL*, UINTN ProcessorNumber, BOOLEAN NewAPState,
                                  UINT32* HealthState) {
  // HealthState goes through as the caller gave it, without the translation GetProcessorContext
  // applies to its health flags.
  return Pi->EnableDisableAP(Pi, ProcessorNumber, NewAPState, HealthState);
}

EFI_STATUS EFIAPI WhoAmI(EFI_MP_SERVICES_PROTOCOL*, UINTN* ProcessorNumber) {
  return Pi->WhoAmI(Pi, ProcessorNumber);
}

// Filled by position, so the order must match the protocol's members. The object outlives the
// install call because the handle refers to it.
EFI_MP_SERVICES_PROTOCOL Framework = {GetGeneralMPInfo, GetProcessorContext, StartupAllAPs, StartupThisAP,
                                      SwitchBSP,        SendIPI,             EnableDisableAP, WhoAmI};

}  // namespace

bool InstallMpServicesStandIn() {
  VOID* Interface = nullptr;
  // Without PI MP services nothing is installed, and Pi stays null.
  if (EFI_ERROR(Boot->LocateProtocol(&EFI_PI_MP_SERVICES_PROTOCOL_GUID, nullptr, &Interface))) return false;
  Pi = static_cast<EFI_PI_MP_SERVICES_PROTOCOL*>(Interface);
  UINTN Count = 0, Enabled = 0;
  Pi->GetNumberOfProcessors(Pi, &Count, &Enabled);
  Report("cpus", Count);
  for (UINTN N = 0; N < Count; ++N) {
    EFI_PROCESSOR_INFORMATION Info;
    ZeroMemory(&Info, sizeof Info);
    // A processor whose query fails is left out of the report, but the loop goes on and the
    // install still happens.
    if (!EFI_ERROR(Pi->GetProcessorInfo(Pi, N, &Info))) ReportIndexed("cpu", N, "apicid", Info.ProcessorId);
  }
  return InstallOnNewHandle(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL_GUID, &Framework) != nullptr;
}
