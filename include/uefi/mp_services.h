// EFI_MP_SERVICES_PROTOCOL of the Platform Innovation Framework for
// EFI (Multiprocessor Services Specification 0.9), not the PI one of the
// same name.
#pragma once

#include "uefi/base.h"

// Describes the Framework interface for counting processors, reading their state and running code
// on the application processors. A caller usually gets the counts from GetGeneralMPInfo, then uses
// processor numbers from 0 up to NumberOfCPUs - 1 with the other methods. Those numbers are
// handles of this protocol, not APIC IDs; GetProcessorContext maps one to the other through
// ApicID. The GUID and the table layout both differ from the PI protocol, so the two interface
// pointers must never be interchanged.
inline constexpr EFI_GUID FRAMEWORK_EFI_MP_SERVICES_PROTOCOL_GUID = {
    0xF33261E7, 0x23CB, 0x11D5, {0xBD, 0x5C, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};

// EfiCpuAP is 0, so a zero-filled context reads as an application processor even if it was never
// filled in.
typedef enum { EfiCpuAP = 0, EfiCpuBSP, EfiCpuDesignationMaximum } EFI_CPU_DESIGNATION;
// No underlying type is fixed, so the compiler chooses one; this check protects the context
// layout.
static_assert(sizeof(EFI_CPU_DESIGNATION) == 4);

typedef struct {
  UINT32 Flags;  // EFI_MP_HEALTH_FLAGS as one 32-bit word
  UINT32 TestStatus;
} EFI_MP_HEALTH;

// Enabled takes one byte and is followed by three of padding, so Designation starts at 8. Health
// fills 12 to 19, and four more padding bytes put PackageNumber on an 8-byte boundary at 24. The
// remaining five 8-byte fields end at 64.
typedef struct {
  UINT32 ApicID;
  BOOLEAN Enabled;
  EFI_CPU_DESIGNATION Designation;
  EFI_MP_HEALTH Health;
  UINTN PackageNumber;
  UINTN NumberOfCores;
  UINTN NumberOfThreads;
  UINT64 ProcessorPALCompatibilityFlags;
  UINT64 ProcessorTestMask;
} EFI_MP_PROC_CONTEXT;
static_assert(sizeof(EFI_MP_PROC_CONTEXT) == 64);
static_assert(offsetof(EFI_MP_PROC_CONTEXT, ApicID) == 0);
static_assert(offsetof(EFI_MP_PROC_CONTEXT, Enabled) == 4);
static_assert(offsetof(EFI_MP_PROC_CONTEXT, Designation) == 8);
static_assert(offsetof(EFI_MP_PROC_CONTEXT, PackageNumber) == 24);

// Runs on an application processor, where UEFI boot services must not be called. It returns
// nothing, so results go through Buffer, which must stay valid until the procedure ends; when
// several processors share it, access needs synchronizing.
typedef VOID(EFIAPI* FRAMEWORK_EFI_AP_PROCEDURE)(VOID* Buffer);

struct EFI_MP_SERVICES_PROTOCOL;
typedef EFI_STATUS(EFIAPI* EFI_MP_SERVICES_GET_GENERAL_MP_INFO)(EFI_MP_SERVICES_PROTOCOL* This, UINTN* NumberOfCPUs,
                                                                UINTN* MaximumNumberOfCPUs,
                                                                UINTN* NumberOfEnabledCPUs,
                                                                UINTN* RendezvousIntNumber,
                                                                UINTN* RendezvousProcLength);
// BufferLength is the buffer's capacity on entry, at least 64 for this structure. If it is too
// small, the call fails and reports the needed size there.
typedef EFI_STATUS(EFIAPI* EFI_MP_SERVICES_GET_PROCESSOR_CONTEXT)(EFI_MP_SERVICES_PROTOCOL* This,
                                                                  UINTN ProcessorNumber, UINTN* BufferLength,
                                                                  EFI_MP_PROC_CONTEXT* ProcessorContextBuffer);
// SingleThread makes the processors run Procedure one after another instead of together. A null
// WaitEvent makes the call block until they finish, and a timeout of 0 means no limit.
// FailedCPUList has one level of indirection, where the PI version has two.
typedef EFI_STATUS(EFIAPI* FRAMEWORK_EFI_MP_SERVICES_STARTUP_ALL_APS)(EFI_MP_SERVICES_PROTOCOL* This,
                                                                      FRAMEWORK_EFI_AP_PROCEDURE Procedure,
                                                                      BOOLEAN SingleThread, EFI_EVENT WaitEvent,
                                                                      UINTN TimeoutInMicroSecs, VOID* ProcArguments,
                                                                      UINTN* FailedCPUList);
typedef EFI_STATUS(EFIAPI* FRAMEWORK_EFI_MP_SERVICES_STARTUP_THIS_AP)(EFI_MP_SERVICES_PROTOCOL* This,
                                                                      FRAMEWORK_EFI_AP_PROCEDURE Procedure,
                                                                      UINTN ProcessorNumber, EFI_EVENT WaitEvent,
                                                                      UINTN TimeoutInMicroSecs,
                                                                      VOID* ProcArguments);
// OldBSPState says whether the former boot processor stays enabled as an application processor.
typedef EFI_STATUS(EFIAPI* FRAMEWORK_EFI_MP_SERVICES_SWITCH_BSP)(EFI_MP_SERVICES_PROTOCOL* This,
                                                                 UINTN ProcessorNumber, BOOLEAN OldBSPState);
typedef EFI_STATUS(EFIAPI* EFI_MP_SERVICES_SEND_IPI)(EFI_MP_SERVICES_PROTOCOL* This, UINTN ProcessorNumber,
                                                     UINTN VectorNumber, UINTN DeliveryMode);
typedef EFI_STATUS(EFIAPI* FRAMEWORK_EFI_MP_SERVICES_ENABLEDISABLEAP)(EFI_MP_SERVICES_PROTOCOL* This,
                                                                      UINTN ProcessorNumber, BOOLEAN NewAPState,
                                                                      UINT32* HealthState);
typedef EFI_STATUS(EFIAPI* FRAMEWORK_EFI_MP_SERVICES_WHOAMI)(EFI_MP_SERVICES_PROTOCOL* This,
                                                             UINTN* ProcessorNumber);

struct EFI_MP_SERVICES_PROTOCOL {
  EFI_MP_SERVICES_GET_GENERAL_MP_INFO GetGeneralMPInfo;
  EFI_MP_SERVICES_GET_PROCESSOR_CONTEXT GetProcessorContext;
  FRAMEWORK_EFI_MP_SERVICES_STARTUP_ALL_APS StartupAllAPs;
  FRAMEWORK_EFI_MP_SERVICES_STARTUP_THIS_AP StartupThisAP;
  FRAMEWORK_EFI_MP_SERVICES_SWITCH_BSP SwitchBSP;
  // The PI table has no such member and holds EnableDisableAP at this offset, 40. Here
  // EnableDisableAP moves to 48 and WhoAmI to 56.
  EFI_MP_SERVICES_SEND_IPI SendIPI;
  FRAMEWORK_EFI_MP_SERVICES_ENABLEDISABLEAP EnableDisableAP;
  FRAMEWORK_EFI_MP_SERVICES_WHOAMI WhoAmI;
};
static_assert(sizeof(EFI_MP_SERVICES_PROTOCOL) == 64);
static_assert(offsetof(EFI_MP_SERVICES_PROTOCOL, GetProcessorContext) == 8);
static_assert(offsetof(EFI_MP_SERVICES_PROTOCOL, WhoAmI) == 56);
