// Shared pieces of the firmware check application: the report on the debug
// console, the machine's own registers, the legacy region, and the
// stand-ins that give the driver what this firmware lacks.
#pragma once

#include "uefi/base.h"
#include "uefi/legacy_bios.h"
#include "uefi/system_table.h"

extern EFI_SYSTEM_TABLE* System;
extern EFI_BOOT_SERVICES* Boot;

// ---- report: one "CSMTEST <what> <value>" line per result on the debug
// console (I/O port 0x402), which the host test reads.
void Print(const char* Text);
void Report(const char* What, UINT64 Value);
void ReportText(const char* What, const char* Text);
// Reports a name with a numeric suffix, e.g. "hdd2-irq".
void ReportIndexed(const char* Stem, UINTN Index, const char* Field, UINT64 Value);

// ---- the machine
UINT8 InByte(UINT16 Port);
void OutByte(UINT16 Port, UINT8 Value);
UINT32 PciRead32(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register);
UINT8 PciRead8(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register);
UINT16 PciRead16(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register);
void PciWrite8(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register, UINT8 Value);
bool PciPresent(UINT8 Bus, UINT8 Device, UINT8 Function);
void Cpuid(UINT32 Leaf, UINT32 (&Registers)[4]);
UINT32 LocalApicVersion();
UINT32 IoApicVersion();

// q35's LPC bridge holds the PIRQ route registers: 0x60-0x63 for PIRQA-D,
// 0x68-0x6B for PIRQE-H; bit 7 set means the line is not routed.
inline constexpr UINT8 LPC_DEVICE = 0x1F;
inline constexpr UINT8 PIRQ_LINES = 8;
inline constexpr UINT8 PIRQ_NOT_ROUTED = 0x80;
UINT8 PirqRouteRegister(UINT8 Pirq);

// ---- the legacy region (F-segment), as a legacy-BIOS driver keeps it
inline constexpr UINT32 F_SEGMENT = 0xF0000;
inline constexpr UINT32 F_SEGMENT_END = 0x100000;
// Makes the F-segment RAM (reads and writes), zeroes it and places the
// Compatibility16 table, the far-call entry and the MP floating pointer;
// sets the BDA's EBDA word. Returns false when the segment does not hold.
bool UnlockLegacyRegion();
// Leaves the F-segment reading RAM, writes going nowhere.
void LockLegacyRegion();
// Grants a zeroed block in the F-segment; 0 when none is left.
UINT32 AllocateLegacyRegion(UINT32 Size, UINT32 Alignment);
EFI_COMPATIBILITY16_TABLE* Compatibility16Table();
UINT32 FloatingPointerAddress();

// ---- stand-ins, each installed on a new handle; false when the firmware
// lacks what the stand-in needs.
bool InstallMpServicesStandIn();
bool InstallDataHubStandIn();
bool InstallLegacyInterruptStandIn();
bool InstallFirmwareVolumeStandIn();
EFI_LEGACY_BIOS_PROTOCOL* InstallLegacyBiosStandIn();
// What the legacy-BIOS stand-in saw, for the report.
struct LEGACY_BIOS_RECORD {
  UINTN Int86Calls;
  UINT16 VideoMode;
  UINTN InstalledRoms;
  UINTN InstalledRomSize;
  UINTN TableGrants;
};
extern LEGACY_BIOS_RECORD LegacyBiosRecord;
// The private byte PrepareToBoot hands the "System" setting to.
UINT8 LegacyBiosSystemSetting();

// ---- Linux
// Loads the kernel from the boot volume and starts it; returns only on failure.
EFI_STATUS StartLinux(EFI_HANDLE Image);

// ---- small helpers
void ZeroMemory(VOID* Buffer, UINTN Length);
void CopyBytes(VOID* Destination, const VOID* Source, UINTN Length);
UINT8 ByteSum(const VOID* Buffer, UINTN Length);
EFI_HANDLE InstallOnNewHandle(const EFI_GUID& Guid, VOID* Interface);
