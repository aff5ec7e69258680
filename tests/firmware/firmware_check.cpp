// A UEFI application for genuine firmware. It installs stand-ins for the
// Framework and legacy-BIOS protocols this firmware lacks, loads the driver
// image it carries with the firmware's own LoadImage/StartImage, plays the
// standard boot flow of a legacy-BIOS driver against it, copies the tables
// into the F-segment, reports every status and output on the debug console,
// waits for the host to save legacy memory, then starts Linux.
#include "firmware_check.h"
#include "legacy/hook_modules.h"
#include "legacy/prepare_to_boot.h"
#include "uefi/csm.h"
#include "uefi/legacy_bios_platform.h"
#include "uefi/legacy_irq.h"
#include "uefi/pci.h"
#include "uefi/simple_text_input.h"

// The driver travels inside this application as a byte array and is given to LoadImage from
// memory, so no file has to be found for it.
extern const UINT8 DriverImage[];
extern const UINTN DriverImageSize;

namespace {

using PLATFORM = EFI_LEGACY_BIOS_PLATFORM_PROTOCOL;

// ---- the machine's PCI functions, found by walking from bus 0
struct FUNCTION {
  // Pin is the raw interrupt pin register: 1 to 4 for INTA to INTD, 0 for a function that uses
  // none.
  UINT8 Bus, Device, Function, Pin;
  UINTN Parent;  // index of the bridge above it, kNoParent on bus 0
};
// All ones cannot be mistaken for an index, because indices stay below kMaxFunctions.
constexpr UINTN kNoParent = ~static_cast<UINTN>(0);
constexpr UINTN kMaxFunctions = 128;
FUNCTION Functions[kMaxFunctions];
UINTN FunctionCount = 0;

// Walks depth first and appends each function before the buses below it, so a parent has a smaller
// index than its children. TranslateFunction relies on that to reach bus 0 in a finite number of
// steps.
void ScanBus(UINT8 Bus, UINTN Depth, UINTN Parent) {
  if (Depth > 8) return;  // a bridge loop would never end
  for (UINT8 D = 0; D < 32; ++D) {
    // PCI requires a device to implement function 0, so its absence rules out the whole device.
    if (!PciPresent(Bus, D, 0)) continue;
    // Bit 7 of the header type marks a multi-function device. Without it, functions 1 to 7 are not
    // probed, as some single-function devices answer for them too.
    bool Multi = (PciRead8(Bus, D, 0, 0x0E) & 0x80) != 0;
    for (UINT8 F = 0; F < (Multi ? 8 : 1); ++F) {
      // Once the table is full, further functions are left out and the buses below them are not
      // entered; nothing is written past the end.
      if (!PciPresent(Bus, D, F) || FunctionCount == kMaxFunctions) continue;
      Functions[FunctionCount++] = {Bus, D, F, PciRead8(Bus, D, F, 0x3D), Parent};
      // The word at 0x0A holds subclass and base class; 0x0604 is a PCI-to-PCI bridge, whose
      // secondary bus number is at 0x19.
      if (PciRead16(Bus, D, F, 0x0A) == 0x0604) {
        UINT8 Secondary = PciRead8(Bus, D, F, 0x19);
        // Bus numbers must grow on the way down. A bridge not yet given a number reads 0 here and
        // would otherwise send the walk back to bus 0. The bridge was appended just above, so
        // FunctionCount - 1 is its own index.
        if (Secondary > Bus) ScanBus(Secondary, Depth + 1, FunctionCount - 1);
      }
    }
  }
}

// A bus is counted at the first function found on it: functions on buses 0, 0, 2, 0 give 2. A bus
// without functions is not counted, even if a bridge leads to it.
UINTN BusesWithDevices() {
  UINTN Count = 0;
  for (UINTN I = 0; I < FunctionCount; ++I) {
    bool Seen = false;
    for (UINTN J = 0; J < I; ++J) Seen = Seen || Functions[J].Bus == Functions[I].Bus;
    if (!Seen) ++Count;
  }
  return Count;
}

UINT64 PciName(UINTN Bus, UINTN Device, UINTN Function) { return Bus << 16 | Device << 8 | Function; }

UINT64 HandleLocation(EFI_HANDLE Handle) {
  VOID* Interface = nullptr;
  // All ones stands for a handle without PCI I/O; a real location fills no more than 24 bits.
  if (EFI_ERROR(Boot->HandleProtocol(Handle, &EFI_PCI_IO_PROTOCOL_GUID, &Interface))) return ~0ULL;
  auto* PciIo = static_cast<EFI_PCI_IO_PROTOCOL*>(Interface);
  UINTN Segment = 0, Bus = 0, Device = 0, Function = 0;
  PciIo->GetLocation(PciIo, &Segment, &Bus, &Device, &Function);
  return PciName(Bus, Device, Function);
}

// "<what>handle" status, "<what>-count" and "<what>-first" (its PCI location).
void ReportHandles(const char* What, EFI_STATUS Status, EFI_HANDLE* Handles, UINTN Count) {
  auto Put = [&](const char* Suffix, UINT64 Value) {
    char Name[32];
    UINTN I = 0;
    // The prefix is cut at 16 characters; with the six of the suffix and the terminator, 23 of the
    // 32 bytes are used at most.
    for (const char* C = What; *C != 0 && I < 16; ++C) Name[I++] = *C;
    for (const char* C = Suffix; *C != 0; ++C) Name[I++] = *C;
    Name[I] = 0;
    Report(Name, Value);
  };
  Put("handle", Status);
  Put("-count", Count);
  if (!EFI_ERROR(Status) && Handles != nullptr && Count > 0) Put("-first", HandleLocation(Handles[0]));
}

// ---- the variables the driver reads through the firmware's variable services
void SetVariables() {
  const UINT8 Setup[16] = {0x34, 0x12, 0x01, 0x02, 0x00, 0x00, 0x06, 0x07, 0x00, 0x00, 0x0A, 0, 0, 0, 0, 0};
  const UINT8 SystemSettings[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x5A, 0, 0, 0, 0, 0, 0};
  // Without the non-volatile attribute the variables last until the next reset, so each run starts
  // by setting them again.
  constexpr UINT32 kAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  Report("setvariable-setup",
         System->RuntimeServices->SetVariable(SETUP_VARIABLE_NAME, &SetupVariableGuid, kAttributes, sizeof Setup, Setup));
  Report("setvariable-system", System->RuntimeServices->SetVariable(SYSTEM_VARIABLE_NAME, &SystemVariableGuid,
                                                                    kAttributes, sizeof SystemSettings, SystemSettings));
}

// ---- the standard flow
UINT32 Reserve(UINTN Size, UINTN Alignment) { return AllocateLegacyRegion(static_cast<UINT32>(Size), static_cast<UINT32>(Alignment)); }

// Keeps the top four bits of a 20-bit address as the segment and leaves the rest to the offset:
// 0xF1234 splits into F000:1234. The address must lie below 1 MB, or the casts lose bits.
UINT16 SegmentOf(UINT32 Flat) { return static_cast<UINT16>(Flat >> 4 & 0xF000); }
UINT16 OffsetOf(UINT32 Flat) { return static_cast<UINT16>(Flat - (static_cast<UINT32>(SegmentOf(Flat)) << 4)); }

void PlaySystemRom(PLATFORM* P) {
  VOID* Table = nullptr;
  UINTN Size = 0, Location = 0, Alignment = 0;
  Report("systemrom", P->GetPlatformInfo(P, EfiGetPlatformBinarySystemRom, &Table, &Size, &Location, &Alignment, 0, 0));
  Report("systemrom-size", Size);
  if (Table != nullptr && Size >= 4) Report("systemrom-signature", *static_cast<const UINT32*>(Table));
}

// The binary is fetched in two calls. The first passes address 0:0 and yields the size and
// alignment to reserve; the second passes the reserved address, and its result is what gets copied
// there.
void PlayOem16(PLATFORM* P) {
  VOID* Table = nullptr;
  UINTN Size = 0, Location = 0, Alignment = 0;
  Report("oem16first", P->GetPlatformInfo(P, EfiGetPlatformBinaryOem16Data, &Table, &Size, &Location, &Alignment, 0, 0));
  Report("oem16size", Size);
  Report("oem16location", Location);
  // The second call writes Size again, so the size actually reserved is kept to bound the final
  // copy.
  UINTN Reserved = Size;
  UINT32 Area = Reserve(Reserved, Alignment);
  Report("oem16area", Area);
  if (Area == 0) return;
  // Cleared so that a pointer left from the first call cannot pass for a result of the second.
  Table = nullptr;
  Report("oem16second", P->GetPlatformInfo(P, EfiGetPlatformBinaryOem16Data, &Table, &Size, &Location, &Alignment,
                                           SegmentOf(Area), OffsetOf(Area)));
  if (Table == nullptr) return;
  Report("oem16textsize", Size);
  char Text[40];
  // At most 39 characters are taken, which leaves the last byte for the terminator. Only this copy
  // is edited for the report; the area receives the driver's own bytes.
  UINTN Length = Size < sizeof Text - 1 ? Size : sizeof Text - 1;
  CopyBytes(Text, Table, Length);
  Text[Length] = 0;
  for (UINTN I = 0; I < Length; ++I) {
    if (Text[I] == ' ') Text[I] = '_';  // one word on the report line
  }
  ReportText("oem16text", Text);
  CopyBytes(reinterpret_cast<VOID*>(static_cast<UINTN>(Area)), Table, Size < Reserved ? Size : Reserved);
}

// Set by PlayRoutingTable and read by RowLine, so the table must be played before TranslatePirq.
// Only the pointer is kept; the rows stay where the driver has them.
const EFI_LEGACY_IRQ_ROUTING_ENTRY* RoutingRows = nullptr;
UINTN RoutingRowCount = 0;

void PlayRoutingTable(PLATFORM* P) {
  VOID* Rows = nullptr;
  VOID* Pir = nullptr;
  VOID* Priorities = nullptr;
  UINTN RowCount = 0, PirSize = 0, PriorityCount = 0;
  Report("routing", P->GetRoutingTable(P, &Rows, &RowCount, &Pir, &PirSize, &Priorities, &PriorityCount));
  Report("rows", RowCount);
  Report("pirsize", PirSize);
  Report("priorities", PriorityCount);
  RoutingRows = static_cast<const EFI_LEGACY_IRQ_ROUTING_ENTRY*>(Rows);
  RoutingRowCount = RowCount;
  if (Pir == nullptr || PirSize == 0) return;
  // Software looks for the PCI IRQ routing table on 16-byte boundaries, so a copy placed elsewhere
  // would not be found.
  UINT32 At = Reserve(PirSize, 16);
  Report("pir-address", At);
  if (At != 0) CopyBytes(reinterpret_cast<VOID*>(static_cast<UINTN>(At)), Pir, PirSize);
}

// The PIRQ line a routing row gives a device's pin: the link values are the
// router's own route-register offsets.
bool RowLine(UINT8 Bus, UINT8 Device, UINT8 Pin, UINT8& Pirq) {
  for (UINTN R = 0; RoutingRows != nullptr && R < RoutingRowCount; ++R) {
    const EFI_LEGACY_IRQ_ROUTING_ENTRY& Row = RoutingRows[R];
    // Row.Device holds the device number in its upper five bits, as in a PCI devfn byte: device
    // 0x1F is stored as 0xF8. The pin test also keeps the index Pin - 1 within 0 to 3.
    if (Row.Bus != Bus || Row.Device != Device * 8 || Pin == 0 || Pin > 4) continue;
    UINT8 Link = Row.PirqEntry[Pin - 1].Pirq;
    // Turns the link value back into a line number by trying each line's register offset. A link
    // that matches none leaves Pirq untouched, and the search goes on with the next row.
    for (UINT8 Line = 0; Line < PIRQ_LINES; ++Line) {
      if (PirqRouteRegister(Line) == Link) {
        Pirq = Line;
        return true;
      }
    }
  }
  return false;
}

// A standard configuration register that merely records an IRQ number for later software; writing
// it routes nothing.
constexpr UINT8 kInterruptLine = 0x3C;

// Asks TranslatePirq for the function's pin and, while no row answers, for
// each bridge above it with the pin rotated by the device number below the
// bridge: the walk operating systems make to a bridge their tables describe.
EFI_STATUS TranslateFunction(PLATFORM* P, const FUNCTION& F, UINT8& Pirq, UINT8& Irq) {
  const FUNCTION* At = &F;
  // The register counts pins from 1, TranslatePirq from 0. Callers must have ruled out pin 0,
  // which would wrap to 255.
  auto Pin = static_cast<UINT8>(F.Pin - 1);
  for (;;) {
    // Both are passed by address and may have been changed by the last round, so they are set
    // afresh. An Irq still at 0xFF afterwards means that no row answered.
    Pirq = Pin;
    Irq = 0xFF;
    EFI_STATUS Status = P->TranslatePirq(P, At->Bus, static_cast<UINTN>(At->Device) << 3, At->Function, &Pirq, &Irq);
    if (EFI_ERROR(Status) || Irq != 0xFF || At->Parent == kNoParent) return Status;
    // The rotation uses the device number below the bridge, so it must come before At moves up.
    // INTB (1) of device 3 becomes (1 + 3) % 4 = 0, INTA at the bridge.
    Pin = static_cast<UINT8>((Pin + At->Device) % 4);
    At = &Functions[At->Parent];
  }
}

void PlayTranslatePirq(PLATFORM* P) {
  // The first function with a pin and a routing row gets its line unrouted
  // first, so that TranslatePirq has to program the chipset for it.
  const FUNCTION* Target = nullptr;
  UINT8 TargetLine = 0;
  for (UINTN I = 0; I < FunctionCount && Target == nullptr; ++I) {
    const FUNCTION& F = Functions[I];
    // The target must have a row of its own, without a walk through bridges, so that the register
    // cleared below is the one its translation needs.
    if (F.Bus == 0 && F.Device == LPC_DEVICE && F.Pin != 0 && RowLine(F.Bus, F.Device, F.Pin, TargetLine)) Target = &F;
  }
  if (Target != nullptr) {
    PciWrite8(0, LPC_DEVICE, 0, PirqRouteRegister(TargetLine), PIRQ_NOT_ROUTED);
    Report("unrouted-device", PciName(Target->Bus, Target->Device, Target->Function));
    Report("unrouted-pirq", TargetLine);
  }
  UINTN Calls = 0, Answered = 0, Failures = 0;
  for (UINTN I = 0; I < FunctionCount; ++I) {
    const FUNCTION& F = Functions[I];
    // Functions without a valid pin are not counted as calls, so the totals below cover only those
    // that can raise a pin interrupt.
    if (F.Pin == 0 || F.Pin > 4) continue;
    UINT8 Pirq = 0, Irq = 0xFF;
    EFI_STATUS Status = TranslateFunction(P, F, Pirq, Irq);
    ++Calls;
    if (EFI_ERROR(Status)) ++Failures;
    if (Irq != 0xFF) {
      ++Answered;
      // As the legacy-BIOS driver does: the function's interrupt line names
      // the IRQ its line was routed to.
      PciWrite8(F.Bus, F.Device, F.Function, kInterruptLine, Irq);
    }
    // F refers into the Functions array, so comparing addresses identifies the target.
    if (&F == Target) {
      Report("translate-target", Status);
      Report("translate-target-pirq", Pirq);
      Report("translate-target-irq", Irq);
      // Read back from the chipset, so the host can compare the IRQ the driver returned with the
      // one it programmed.
      Report("translate-target-register", PciRead8(0, LPC_DEVICE, 0, PirqRouteRegister(TargetLine)));
    }
  }
  // Read after the whole loop, since any of the translations may have routed a line.
  for (UINT8 Line = 0; Line < PIRQ_LINES; ++Line) {
    ReportIndexed("routed-pirq", Line, "register", PciRead8(0, LPC_DEVICE, 0, PirqRouteRegister(Line)));
  }
  Report("translate-calls", Calls);
  Report("translate-answered", Answered);
  Report("translate-failures", Failures);
}

void PlayHooks(PLATFORM* P, EFI_GET_PLATFORM_HOOK_MODE Mode, const char* What) {
  Report(What, P->PlatformHooks(P, Mode, 0, nullptr, nullptr, nullptr, nullptr));
}

void PlayIde(PLATFORM* P) {
  constexpr UINTN kRecords = 2 * MAX_IDE_CONTROLLER;
  static HDD_INFO Hdd[kRecords];
  // A Status of 0 marks a record the driver did not fill, which holds only if the array starts out
  // cleared.
  ZeroMemory(Hdd, sizeof Hdd);
  // The call takes the address of a pointer to the records, so the array needs a pointer variable
  // of its own.
  VOID* Array = Hdd;
  EFI_HANDLE* Handles = nullptr;
  UINTN Count = 0;
  EFI_STATUS Status = P->GetPlatformHandle(P, EfiGetPlatformIdeHandle, 0, &Handles, &Count, &Array);
  ReportHandles("ide", Status, Handles, Count);
  for (UINTN R = 0; R < kRecords; ++R) {
    const HDD_INFO& H = Hdd[R];
    if (H.Status == 0) continue;
    ReportIndexed("hdd", R, "status", H.Status);
    ReportIndexed("hdd", R, "location", PciName(H.Bus, H.Device, H.Function));
    ReportIndexed("hdd", R, "command", H.CommandBaseAddress);
    ReportIndexed("hdd", R, "control", H.ControlBaseAddress);
    ReportIndexed("hdd", R, "busmaster", H.BusMasterAddress);
    ReportIndexed("hdd", R, "irq", H.HddIrq);
    // The controller's own registers, read here for the host to compare.
    auto B = static_cast<UINT8>(H.Bus), D = static_cast<UINT8>(H.Device), F = static_cast<UINT8>(H.Function);
    ReportIndexed("hdd", R, "progif", PciRead8(B, D, F, 0x09));
    // BARs 0 to 4 sit at 0x10 to 0x20. On a PCI IDE controller the first four are the command and
    // control blocks of the two channels, and the fifth is the bus master block.
    for (UINT8 Bar = 0; Bar < 5; ++Bar) {
      char Field[] = "bar0";
      Field[3] = static_cast<char>('0' + Bar);
      ReportIndexed("hdd", R, Field, PciRead32(B, D, F, static_cast<UINT8>(0x10 + 4 * Bar)));
    }
    ReportIndexed("hdd", R, "line", PciRead8(B, D, F, kInterruptLine));
  }
}

void PlayHandle(PLATFORM* P, EFI_GET_PLATFORM_HANDLE_MODE Mode, const char* What) {
  EFI_HANDLE* Handles = nullptr;
  UINTN Count = 0;
  EFI_STATUS Status = P->GetPlatformHandle(P, Mode, 0, &Handles, &Count, nullptr);
  ReportHandles(What, Status, Handles, Count);
}

// Uses the same two calls as PlayOem16: size and alignment first, then the table for the address
// that was reserved.
void PlayMpTable(PLATFORM* P) {
  VOID* Table = nullptr;
  UINTN Size = 0, Location = 0, Alignment = 0;
  Report("mpfirst", P->GetPlatformInfo(P, EfiGetPlatformBinaryMpTable, &Table, &Size, &Location, &Alignment, 0, 0));
  Report("mpsize", Size);
  Report("mpalignment", Alignment);
  UINT32 At = Reserve(Size, Alignment);
  Report("mp-address", At);
  if (At == 0) return;
  Table = nullptr;
  Report("mpsecond", P->GetPlatformInfo(P, EfiGetPlatformBinaryMpTable, &Table, &Size, &Location, &Alignment,
                                        SegmentOf(At), OffsetOf(At)));
  if (Table != nullptr) CopyBytes(reinterpret_cast<VOID*>(static_cast<UINTN>(At)), Table, Size);
}

void PlayPrepareToBoot(PLATFORM* P) {
  static BBS_TABLE Bbs[MAX_BBS_ENTRIES];
  static EFI_TO_COMPATIBILITY16_BOOT_TABLE BootTable;
  ZeroMemory(Bbs, sizeof Bbs);
  ZeroMemory(&BootTable, sizeof BootTable);
  // Clearing alone would leave every entry at priority 0, the first place in the boot order, so
  // unused entries have to be marked as ignored.
  for (BBS_TABLE& Entry : Bbs) Entry.BootPriority = BBS_IGNORE_ENTRY;
  // Floppy, the AHCI disk, an optical drive, a network boot vector.
  const UINT16 Types[] = {BBS_FLOPPY, BBS_HARDDISK, BBS_CDROM, BBS_BEV_DEVICE};
  for (UINTN I = 0; I < 4; ++I) {
    Bbs[I].BootPriority = BBS_UNPRIORITIZED_ENTRY;
    Bbs[I].DeviceType = Types[I];
    // These are PCI base classes: 0x02 for a network controller, 0x01 for mass storage.
    Bbs[I].Class = Types[I] == BBS_BEV_DEVICE ? 0x02 : 0x01;
  }
  // Reported again after the call, so the host can tell which of these bits the driver kept.
  BootTable.SioData.Flags = LEGACY_DEVICE_FLAG_A20_KYBD | LEGACY_DEVICE_FLAG_A20_PORT90 | 0x4;
  Report("preparetoboot", P->PrepareToBoot(P, nullptr, Bbs, 0, nullptr, &BootTable));
  for (UINTN I = 0; I < 4; ++I) ReportIndexed("bbs", I, "priority", Bbs[I].BootPriority);
  Report("sioflags", BootTable.SioData.Flags);
  Report("systemsetting", LegacyBiosSystemSetting());
}

// The statuses are only reported here; judging them is left to the host.
void PlayUnsupported(PLATFORM* P) {
  VOID* Table = nullptr;
  UINTN Size = 0, Location = 0, Alignment = 0;
  Report("smminit", P->SmmInit(P, nullptr));
  Report("unsupportedmode",
         P->GetPlatformInfo(P, EfiGetPlatformBinaryOemIntData, &Table, &Size, &Location, &Alignment, 0, 0));
  Report("hookmode2", P->PlatformHooks(P, EfiPlatformHookAfterRomInit, 0, nullptr, nullptr, nullptr, nullptr));
  EFI_HANDLE* Handles = nullptr;
  UINTN Count = 0;
  Report("usbhandle", P->GetPlatformHandle(P, EfiGetPlatformUsbHandle, 0, &Handles, &Count, nullptr));
}

// The order matters. The routing rows must be there before TranslatePirq is played, and PlayIde
// reports the interrupt lines which that step wrote. Each video mode is read right after the hook
// it belongs to, before the next hook can change it.
void PlayFlow(PLATFORM* P) {
  PlaySystemRom(P);
  PlayOem16(P);
  PlayRoutingTable(P);
  PlayTranslatePirq(P);
  PlayHooks(P, EfiPlatformHookPrepareToScanRom, "hookmode0");
  Report("video-after-mode0", LegacyBiosRecord.VideoMode);
  PlayHandle(P, EfiGetPlatformVgaHandle, "vga");
  PlayHooks(P, EfiPlatformHookShadowServiceRoms, "hookmode1");
  Report("video-after-mode1", LegacyBiosRecord.VideoMode);
  Report("installed-roms", LegacyBiosRecord.InstalledRoms);
  Report("installed-rom-bytes", LegacyBiosRecord.InstalledRomSize);
  Report("table-grants", LegacyBiosRecord.TableGrants);
  Report("int86-calls", LegacyBiosRecord.Int86Calls);
  PlayIde(P);
  PlayHandle(P, EfiGetPlatformIsaBusHandle, "isa");
  PlayMpTable(P);
  PlayPrepareToBoot(P);
  PlayUnsupported(P);
  const EFI_COMPATIBILITY16_TABLE* Table = Compatibility16Table();
  // Packs the far pointer into one number, segment in the upper half: F000:1234 is reported as
  // 0xF0001234.
  Report("oemint", static_cast<UINT32>(Table->OemIntSegment) << 16 | Table->OemIntOffset);
}

// The host saves legacy memory, then presses a key; without one the
// application goes on after a minute.
void WaitForHost() {
  Print("CSMTEST memory-ready");
  auto* Input = static_cast<EFI_SIMPLE_TEXT_INPUT_PROTOCOL*>(System->ConIn);
  // Waited counts milliseconds: each round stalls for 10000 microseconds, or 10 ms, up to 60000.
  // Without a console input the loop does not run at all, and the missing key is reported at once.
  for (UINTN Waited = 0; Input != nullptr && Waited < 60000; Waited += 10) {
    EFI_INPUT_KEY Key;
    // ReadKeyStroke does not wait; with no key pending it returns an error status, which is why
    // the loop polls.
    if (!EFI_ERROR(Input->ReadKeyStroke(Input, &Key))) {
      Report("host-key", Key.UnicodeChar);
      return;
    }
    Boot->Stall(10000);
  }
  Report("host-key", 0xFFFF);
}

}  // namespace

// Sets up the machine, loads and plays the driver, then hands over to Linux. A driver that fails
// to load or publish its protocol skips the flow, but the host still gets its chance to save
// memory.
extern "C" EFI_STATUS EFIAPI FirmwareCheckMain(EFI_HANDLE Image, EFI_SYSTEM_TABLE* Table) {
  // The reporting and protocol helpers work through these two globals, so they are set before
  // anything else.
  System = Table;
  Boot = Table->BootServices;
  Print("CSMTEST begin");
  // Fills the function table that PlayTranslatePirq walks later.
  ScanBus(0, 0, kNoParent);
  Report("pci-functions", FunctionCount);
  Report("pci-buses", BusesWithDevices());
  Report("rootport-secondary", PciRead8(0, 0x1C, 0, 0x19));
  Report("pcibridge-secondary", PciRead8(0, 0x1E, 0, 0x19));
  Report("floating-pointer", FloatingPointerAddress());
  Report("ioapic-version", IoApicVersion());
  SetVariables();
  Report("int15-before", *reinterpret_cast<volatile UINT32*>(static_cast<UINTN>(0x15 * 4)));
  // Opens the region before any step places tables there; LockLegacyRegion closes it again before
  // the host saves memory.
  Report("legacy-region", UnlockLegacyRegion());
  Report("standin-mp", InstallMpServicesStandIn());
  Report("standin-datahub", InstallDataHubStandIn());
  Report("standin-interrupt", InstallLegacyInterruptStandIn());
  Report("standin-volume", InstallFirmwareVolumeStandIn());
  Report("standin-legacybios", InstallLegacyBiosStandIn() != nullptr);

  EFI_HANDLE Driver = nullptr;
  // The image comes from the buffer, so no device path is given. LoadImage's prototype takes a
  // non-const pointer, hence the cast.
  EFI_STATUS Status = Boot->LoadImage(FALSE, Image, nullptr, const_cast<UINT8*>(DriverImage), DriverImageSize, &Driver);
  Report("load", Status);
  if (!EFI_ERROR(Status)) {
    Report("start", Boot->StartImage(Driver, nullptr, nullptr));
    VOID* Interface = nullptr;
    // The flow depends on finding the protocol and not on StartImage's status, which is only
    // reported.
    Status = Boot->LocateProtocol(&EFI_LEGACY_BIOS_PLATFORM_PROTOCOL_GUID, nullptr, &Interface);
    Report("locate", Status);
    if (!EFI_ERROR(Status)) PlayFlow(static_cast<PLATFORM*>(Interface));
  }
  LockLegacyRegion();
  WaitForHost();
  // The status is reported if control comes back; the machine is then shut down, so the run ends
  // either way.
  Status = StartLinux(Image);
  Report("linux-returned", Status);
  Table->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
