// The report channel and the machine's own registers: port I/O, PCI
// configuration space through ports 0xCF8/0xCFC, CPUID and the APICs.
#include "firmware_check.h"

// Reaches the machine through port I/O, MSRs and memory-mapped registers, and sends report lines
// to the debug console port. Report and ReportIndexed format their values and pass them to
// ReportText, which adds the common prefix and prints the line. PCI reads and writes first select
// a dword through the address port and then use the data port, so nothing may select another
// address between the two steps. Boot has to be set before InstallOnNewHandle is called.
EFI_SYSTEM_TABLE* System = nullptr;
EFI_BOOT_SERVICES* Boot = nullptr;

namespace {

constexpr UINT16 kDebugConsole = 0x402;
constexpr UINT16 kPciAddressPort = 0xCF8;
constexpr UINT16 kPciDataPort = 0xCFC;
constexpr UINT32 kApicBaseMsr = 0x1B;
constexpr UINT64 kApicBaseX2Apic = 1ULL << 10;
constexpr UINT32 kX2ApicVersionMsr = 0x803;
constexpr UINT32 kLocalApicVersionRegister = 0x30;
constexpr UINTN kIoApicBase = 0xFEC00000;
constexpr UINT8 kIoApicVersionIndex = 0x01;

void OutDword(UINT16 Port, UINT32 Value) { __asm__ volatile("outl %0, %1" : : "a"(Value), "Nd"(Port)); }
UINT32 InDword(UINT16 Port) {
  UINT32 Value;
  __asm__ volatile("inl %1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

UINT64 ReadMsr(UINT32 Index) {
  UINT32 Low, High;
  __asm__ volatile("rdmsr" : "=a"(Low), "=d"(High) : "c"(Index));
  return (static_cast<UINT64>(High) << 32) | Low;
}

// Bit 31 enables the configuration cycle, and the low two register bits are dropped because the
// address port selects whole dwords. Bus 0, device 31, function 0, register 0x61 gives 0x8000F860;
// callers pick the byte within that dword themselves.
void SelectPci(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register) {
  OutDword(kPciAddressPort, 0x80000000u | static_cast<UINT32>(Bus) << 16 | static_cast<UINT32>(Device) << 11 |
                                static_cast<UINT32>(Function) << 8 | (Register & 0xFCu));
}

// Writes exactly 16 digits, leading zeros included, and no terminator. The caller needs room for
// 17 characters and ends the string at the returned position.
char* PutHex(char* At, UINT64 Value) {
  for (int Shift = 60; Shift >= 0; Shift -= 4) *At++ = "0123456789ABCDEF"[(Value >> Shift) & 0xF];
  return At;
}

// Stops at End without a terminator, so overlong text is cut. Callers set End to the last byte of
// their buffer, which leaves room for the final zero.
char* PutText(char* At, const char* End, const char* Text) {
  while (*Text != 0 && At < End) *At++ = *Text++;
  return At;
}

}  // namespace

UINT8 InByte(UINT16 Port) {
  UINT8 Value;
  __asm__ volatile("inb %1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}
void OutByte(UINT16 Port, UINT8 Value) { __asm__ volatile("outb %0, %1" : : "a"(Value), "Nd"(Port)); }

void Print(const char* Text) {
  while (*Text != 0) OutByte(kDebugConsole, static_cast<UINT8>(*Text++));
  OutByte(kDebugConsole, '\n');
}

void ReportText(const char* What, const char* Text) {
  char Line[160];
  char* End = Line + sizeof Line - 1;
  char* At = PutText(Line, End, "CSMTEST ");
  At = PutText(At, End, What);
  At = PutText(At, End, " ");
  At = PutText(At, End, Text);
  *At = 0;
  Print(Line);
}

void Report(const char* What, UINT64 Value) {
  char Digits[17];
  *PutHex(Digits, Value) = 0;
  ReportText(What, Digits);
}

void ReportIndexed(const char* Stem, UINTN Index, const char* Field, UINT64 Value) {
  char Name[48];
  char* End = Name + sizeof Name - 1;
  char* At = PutText(Name, End, Stem);
  // Only the last two decimal digits are produced: 7 gives "7" and 12 gives "12".
  if (Index >= 10 && At < End) *At++ = static_cast<char>('0' + Index / 10 % 10);
  if (At < End) *At++ = static_cast<char>('0' + Index % 10);
  At = PutText(At, End, "-");
  At = PutText(At, End, Field);
  *At = 0;
  Report(Name, Value);
}

UINT32 PciRead32(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register) {
  SelectPci(Bus, Device, Function, Register);
  return InDword(kPciDataPort);
}
UINT16 PciRead16(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register) {
  // The shift is 0 or 16, so Register must be even. Register 2 selects the dword at 0 and takes
  // its upper half.
  return static_cast<UINT16>(PciRead32(Bus, Device, Function, Register) >> ((Register & 2) * 8));
}
UINT8 PciRead8(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register) {
  // Register 0x61 reads the dword at 0x60 and shifts it right by 8.
  return static_cast<UINT8>(PciRead32(Bus, Device, Function, Register) >> ((Register & 3) * 8));
}
void PciWrite8(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register, UINT8 Value) {
  SelectPci(Bus, Device, Function, Register);
  // Writing one byte at the matching data port offset leaves the other three bytes of the dword
  // untouched; register 0x61 goes through port 0xCFD.
  OutByte(static_cast<UINT16>(kPciDataPort + (Register & 3)), Value);
}
bool PciPresent(UINT8 Bus, UINT8 Device, UINT8 Function) {
  // A read from an absent function returns all ones, which is no valid vendor ID.
  return PciRead16(Bus, Device, Function, 0) != 0xFFFF;
}

UINT8 PirqRouteRegister(UINT8 Pirq) { return static_cast<UINT8>(Pirq < 4 ? 0x60 + Pirq : 0x68 + (Pirq - 4)); }

void Cpuid(UINT32 Leaf, UINT32 (&R)[4]) {
  __asm__ volatile("cpuid" : "=a"(R[0]), "=b"(R[1]), "=c"(R[2]), "=d"(R[3]) : "a"(Leaf), "c"(0));
}

// Of the processor running this code, in whichever mode its APIC is.
UINT32 LocalApicVersion() {
  UINT64 Base = ReadMsr(kApicBaseMsr);
  // In x2APIC mode the registers are reached through MSRs and not through the memory page.
  if ((Base & kApicBaseX2Apic) != 0) return static_cast<UINT32>(ReadMsr(kX2ApicVersionMsr));
  // The mask strips the flag bits below the page address, so a base of 0xFEE00900 leads to
  // 0xFEE00030.
  auto Address = static_cast<UINTN>(Base & 0xFFFFF000ULL) + kLocalApicVersionRegister;
  return *reinterpret_cast<volatile UINT32*>(Address);
}

UINT32 IoApicVersion() {
  *reinterpret_cast<volatile UINT32*>(kIoApicBase) = kIoApicVersionIndex;
  // The data window shows whichever register was last selected, so the index write must come
  // first; volatile keeps both accesses in order.
  return *reinterpret_cast<volatile UINT32*>(kIoApicBase + 0x10);
}

void ZeroMemory(VOID* Buffer, UINTN Length) {
  // The volatile access keeps the compiler from replacing the loop with a call to memset.
  auto* To = static_cast<volatile UINT8*>(Buffer);
  for (UINTN I = 0; I < Length; ++I) To[I] = 0;
}

void CopyBytes(VOID* Destination, const VOID* Source, UINTN Length) {
  auto* To = static_cast<volatile UINT8*>(Destination);
  auto* From = static_cast<const UINT8*>(Source);
  // Copies upwards, so a destination that overlaps the source from above would read bytes already
  // overwritten.
  for (UINTN I = 0; I < Length; ++I) To[I] = From[I];
}

// The sum wraps modulo 256. A checksum field that was zero while summing gets 0x100 minus this
// result, which brings the total to 0.
UINT8 ByteSum(const VOID* Buffer, UINTN Length) {
  UINT8 Sum = 0;
  for (UINTN I = 0; I < Length; ++I) Sum = static_cast<UINT8>(Sum + static_cast<const volatile UINT8*>(Buffer)[I]);
  return Sum;
}

EFI_HANDLE InstallOnNewHandle(const EFI_GUID& Guid, VOID* Interface) {
  // A null handle on input asks the boot services to create a new one.
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = Boot->InstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, Interface);
  return EFI_ERROR(Status) ? nullptr : Handle;
}
