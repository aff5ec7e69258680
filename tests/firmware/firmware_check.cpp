// A UEFI application for genuine firmware: loads the driver image it
// carries, calls the published protocol through the firmware's own handle
// database and prints one "CSMTEST <what> <hex value>" line per result on the
// console, then shuts the machine down.
#include "uefi/base.h"
#include "uefi/csm.h"
#include "uefi/legacy_bios_platform.h"
#include "uefi/legacy_irq.h"
#include "uefi/simple_text_output.h"
#include "uefi/system_table.h"

extern const UINT8 DriverImage[];
extern const UINTN DriverImageSize;

namespace {

EFI_SYSTEM_TABLE* System = nullptr;

void Print(const char* Text) {
  CHAR16 Wide[96];
  UINTN Length = 0;
  while (Text[Length] != 0 && Length + 3 < sizeof Wide / sizeof Wide[0]) {
    Wide[Length] = static_cast<CHAR16>(Text[Length]);
    ++Length;
  }
  Wide[Length++] = u'\r';
  Wide[Length++] = u'\n';
  Wide[Length] = 0;
  System->ConOut->OutputString(System->ConOut, Wide);
}

void Report(const char* What, UINT64 Value) {
  char Line[80] = "CSMTEST ";
  UINTN At = 8;
  for (const char* C = What; *C != 0 && At < 50; ++C) Line[At++] = *C;
  Line[At++] = ' ';
  for (int Shift = 60; Shift >= 0; Shift -= 4) Line[At++] = "0123456789ABCDEF"[(Value >> Shift) & 0xF];
  Line[At] = 0;
  Print(Line);
}

UINT8 ByteSum(const VOID* Buffer, UINTN Length) {
  UINT8 Sum = 0;
  for (UINTN I = 0; I < Length; ++I) Sum = static_cast<UINT8>(Sum + static_cast<const UINT8*>(Buffer)[I]);
  return Sum;
}

void Exercise(EFI_LEGACY_BIOS_PLATFORM_PROTOCOL* P) {
  Report("smminit", P->SmmInit(P, nullptr));

  VOID* Rows = nullptr;
  VOID* Pir = nullptr;
  VOID* Priorities = nullptr;
  UINTN RowCount = 0, PirSize = 0, PriorityCount = 0;
  Report("routing", P->GetRoutingTable(P, &Rows, &RowCount, &Pir, &PirSize, &Priorities, &PriorityCount));
  Report("rows", RowCount);
  Report("pirsize", PirSize);
  Report("priorities", PriorityCount);
  if (Pir != nullptr && PirSize != 0) {
    Report("pirsum", ByteSum(Pir, PirSize));
    Report("pirsignature", static_cast<const EFI_LEGACY_PIRQ_TABLE_HEADER*>(Pir)->Signature);
  }

  VOID* Table = nullptr;
  UINTN Size = 0, Location = 0, Alignment = 0;
  Report("oem16first", P->GetPlatformInfo(P, EfiGetPlatformBinaryOem16Data, &Table, &Size, &Location, &Alignment, 0, 0));
  Report("oem16size", Size);
  Report("oem16location", Location);
  Report("unsupportedmode",
         P->GetPlatformInfo(P, EfiGetPlatformBinaryOemIntData, &Table, &Size, &Location, &Alignment, 0, 0));
  Report("hookmode2", P->PlatformHooks(P, EfiPlatformHookAfterRomInit, 0, nullptr, nullptr, nullptr, nullptr));
  EFI_HANDLE* Handles = nullptr;
  UINTN HandleCount = 0;
  Report("usbhandle", P->GetPlatformHandle(P, EfiGetPlatformUsbHandle, 0, &Handles, &HandleCount, nullptr));

  // This firmware has no legacy BIOS, no legacy interrupt router, no
  // Framework MP services or volumes: each member must refuse cleanly.
  Report("mptable", P->GetPlatformInfo(P, EfiGetPlatformBinaryMpTable, &Table, &Size, &Location, &Alignment, 0, 0));
  Report("systemrom", P->GetPlatformInfo(P, EfiGetPlatformBinarySystemRom, &Table, &Size, &Location, &Alignment, 0, 0));
  UINT8 Pin = 0, Irq = 0;
  Report("translate", P->TranslatePirq(P, 0, 0x10, 0, &Pin, &Irq));
  Report("vgahandle", P->GetPlatformHandle(P, EfiGetPlatformVgaHandle, 0, &Handles, &HandleCount, nullptr));
  Report("hookmode0", P->PlatformHooks(P, EfiPlatformHookPrepareToScanRom, 0, nullptr, nullptr, nullptr, nullptr));
  static BBS_TABLE Bbs[256];
  static EFI_TO_COMPATIBILITY16_BOOT_TABLE Boot;
  for (BBS_TABLE& Entry : Bbs) Entry.BootPriority = 0xFFFE;
  Report("preparetoboot", P->PrepareToBoot(P, nullptr, Bbs, 0, nullptr, &Boot));
  Report("firstpriority", Bbs[0].BootPriority);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI FirmwareCheckMain(EFI_HANDLE Image, EFI_SYSTEM_TABLE* Table) {
  System = Table;
  Print("CSMTEST begin");
  EFI_HANDLE Driver = nullptr;
  EFI_STATUS Status = Table->BootServices->LoadImage(FALSE, Image, nullptr, const_cast<UINT8*>(DriverImage),
                                                     DriverImageSize, &Driver);
  Report("load", Status);
  if (!EFI_ERROR(Status)) {
    Report("start", Table->BootServices->StartImage(Driver, nullptr, nullptr));
    VOID* Interface = nullptr;
    Status = Table->BootServices->LocateProtocol(&EFI_LEGACY_BIOS_PLATFORM_PROTOCOL_GUID, nullptr, &Interface);
    Report("locate", Status);
    if (!EFI_ERROR(Status)) Exercise(static_cast<EFI_LEGACY_BIOS_PLATFORM_PROTOCOL*>(Interface));
  }
  Print("CSMTEST end");
  Table->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
