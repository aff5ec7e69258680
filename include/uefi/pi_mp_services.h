// EFI_MP_SERVICES_PROTOCOL of the UEFI Platform Initialization
// specification (volume 2, "MP Services Protocol"), which DXE firmware
// produces today. Named EFI_PI_MP_SERVICES_PROTOCOL here because the
// Framework interface of the same published name (uefi/mp_services.h) is
// the one the driver reads.
#pragma once

#include "uefi/base.h"

// Firmware knows the protocol by this GUID alone, so the local type name has no effect on the
// lookup.
inline constexpr EFI_GUID EFI_PI_MP_SERVICES_PROTOCOL_GUID = {
    0x3FDDA605, 0xA76E, 0x4F46, {0xAD, 0x29, 0x12, 0xF4, 0x53, 0x1B, 0x3D, 0x08}};

// StatusFlag bits of EFI_PROCESSOR_INFORMATION.
inline constexpr UINT32 PROCESSOR_AS_BSP_BIT = 0x00000001;
// The bits are independent: an enabled, healthy boot processor reports 1 | 2 | 4 = 7, and a
// disabled but healthy other one reports 4.
inline constexpr UINT32 PROCESSOR_ENABLED_BIT = 0x00000002;
inline constexpr UINT32 PROCESSOR_HEALTH_STATUS_BIT = 0x00000004;

typedef struct {
  UINT32 Package;
  UINT32 Core;
  UINT32 Thread;
} EFI_CPU_PHYSICAL_LOCATION;

// Six levels in 24 bytes. It does not extend the three-level form in place, since Core and Thread
// sit at other offsets here.
typedef struct {
  UINT32 Package;
  UINT32 Die;
  UINT32 Tile;
  UINT32 Module;
  UINT32 Core;
  UINT32 Thread;
} EFI_CPU_PHYSICAL_LOCATION2;

// The extended location (PI 1.7) is filled only when asked for; it is part
// of the structure so that a firmware that fills it never writes past it.
typedef struct {
  UINT64 ProcessorId;
  UINT32 StatusFlag;
  EFI_CPU_PHYSICAL_LOCATION Location;
  EFI_CPU_PHYSICAL_LOCATION2 ExtendedInformation;
} EFI_PROCESSOR_INFORMATION;
static_assert(offsetof(EFI_PROCESSOR_INFORMATION, StatusFlag) == 8);
static_assert(offsetof(EFI_PROCESSOR_INFORMATION, Location) == 12);
// 8 + 4 + 12 + 24 = 48, a multiple of 8, so an array of these has no gaps.
static_assert(sizeof(EFI_PROCESSOR_INFORMATION) == 48);

// Runs on another processor than the caller's, so what ProcedureArgument points to must stay valid
// until the procedure is done, and boot services are in general not to be called from it.
typedef VOID(EFIAPI* EFI_AP_PROCEDURE)(VOID* ProcedureArgument);

struct EFI_PI_MP_SERVICES_PROTOCOL;
// The second count may be smaller than the first. A loop over processor numbers has to run to
// NumberOfProcessors, because disabled processors keep their numbers.
typedef EFI_STATUS(EFIAPI* EFI_MP_SERVICES_GET_NUMBER_OF_PROCESSORS)(EFI_PI_MP_SERVICES_PROTOCOL* This,
                                                                     UINTN* NumberOfProcessors,
                                                                     UINTN* NumberOfEnabledProcessors);
// ProcessorNumber is the firmware's index from 0, not the APIC ID; the latter comes back in
// ProcessorId.
typedef EFI_STATUS(EFIAPI* EFI_MP_SERVICES_GET_PROCESSOR_INFO)(EFI_PI_MP_SERVICES_PROTOCOL* This,
                                                               UINTN ProcessorNumber,
                                                               EFI_PROCESSOR_INFORMATION* ProcessorInfoBuffer);
// A null WaitEvent makes the call block until the processors finish, and a timeout of 0 means no
// limit. SingleThread runs them one after another instead of together.
typedef EFI_STATUS(EFIAPI* EFI_MP_SERVICES_STARTUP_ALL_APS)(EFI_PI_MP_SERVICES_PROTOCOL* This,
                                                            EFI_AP_PROCEDURE Procedure, BOOLEAN SingleThread,
                                                            EFI_EVENT WaitEvent, UINTN TimeoutInMicroSeconds,
                                                            VOID* ProcedureArgument, UINTN** FailedCpuList);
// Like StartupAllAPs for one processor, but here ProcessorNumber comes before WaitEvent.
typedef EFI_STATUS(EFIAPI* EFI_MP_SERVICES_STARTUP_THIS_AP)(EFI_PI_MP_SERVICES_PROTOCOL* This,
                                                            EFI_AP_PROCEDURE Procedure, UINTN ProcessorNumber,
                                                            EFI_EVENT WaitEvent, UINTN TimeoutInMicroseconds,
                                                            VOID* ProcedureArgument, BOOLEAN* Finished);
typedef EFI_STATUS(EFIAPI* EFI_MP_SERVICES_SWITCH_BSP)(EFI_PI_MP_SERVICES_PROTOCOL* This, UINTN ProcessorNumber,
                                                       BOOLEAN EnableOldBSP);
typedef EFI_STATUS(EFIAPI* EFI_MP_SERVICES_ENABLEDISABLEAP)(EFI_PI_MP_SERVICES_PROTOCOL* This,
                                                            UINTN ProcessorNumber, BOOLEAN EnableAP,
                                                            UINT32* HealthFlag);
typedef EFI_STATUS(EFIAPI* EFI_MP_SERVICES_WHOAMI)(EFI_PI_MP_SERVICES_PROTOCOL* This, UINTN* ProcessorNumber);

// The firmware fills this table, so a member's position decides which service is called.
struct EFI_PI_MP_SERVICES_PROTOCOL {
  EFI_MP_SERVICES_GET_NUMBER_OF_PROCESSORS GetNumberOfProcessors;
  EFI_MP_SERVICES_GET_PROCESSOR_INFO GetProcessorInfo;
  EFI_MP_SERVICES_STARTUP_ALL_APS StartupAllAPs;
  EFI_MP_SERVICES_STARTUP_THIS_AP StartupThisAP;
  EFI_MP_SERVICES_SWITCH_BSP SwitchBSP;
  EFI_MP_SERVICES_ENABLEDISABLEAP EnableDisableAP;
  EFI_MP_SERVICES_WHOAMI WhoAmI;
};
static_assert(sizeof(EFI_PI_MP_SERVICES_PROTOCOL) == 56);
// Six 8-byte pointers come before WhoAmI.
static_assert(offsetof(EFI_PI_MP_SERVICES_PROTOCOL, WhoAmI) == 48);
