/*
 * Presents a PCI function's routing registers as the Framework legacy interrupt protocol. The
 * routes live only in the machine's PCI configuration space: ReadPirq and WritePirq go through
 * RoutedIrq and Route to the bytes there, so a direct configuration write shows up in the next
 * read. A router is attached either by a fixture, which may have the bridge created for it, or by
 * the board loader, which insists that the function is already there.
 */
#include "sim/interrupt_router.h"

#include <cstdio>
#include <string>

#include "sim/board.h"

namespace sim {

namespace {

// An LPC bridge (class 06h/01h) as a fixture's router when the board has none.
constexpr uint16_t kRouterVendorId = 0x8086;
constexpr uint16_t kRouterDeviceId = 0x8C4E;
constexpr uint8_t kBridgeClass = 0x06;
constexpr uint8_t kIsaBridgeSubClass = 0x01;
constexpr uint8_t kFirstBankRegister = 0x60;   // PIRQ A-D
constexpr uint8_t kSecondBankRegister = 0x68;  // PIRQ E-H
constexpr uint8_t kLinesPerBank = 4;
constexpr uint8_t kHighestIrq = 15;

}  // namespace

InterruptRouter::InterruptRouter(Machine& Owner, uint8_t Bus, uint8_t Device, uint8_t Function)
    : Machine_(&Owner), Bus_(Bus), Device_(Device), Function_(Function) {
  Instance_.Owner = this;
  Instance_.Protocol.GetNumberPirqs = GetNumberPirqs;
  Instance_.Protocol.GetLocation = GetLocation;
  Instance_.Protocol.ReadPirq = ReadPirq;
  Instance_.Protocol.WritePirq = WritePirq;
  // Publishes a member by address, so the router must stay where it is once built.
  Handle_ = Owner.AddProtocol(nullptr, EFI_LEGACY_INTERRUPT_PROTOCOL_GUID, &Instance_.Protocol);
}

// The two banks are not adjacent: PIRQ 3 is at 0x63, PIRQ 4 at 0x68 and PIRQ 7 at 0x6B. Nothing is
// range-checked here, so callers keep Pirq below kPirqCount.
uint8_t InterruptRouter::RouteRegister(uint8_t Pirq) {
  return Pirq < kLinesPerBank ? static_cast<uint8_t>(kFirstBankRegister + Pirq)
                              : static_cast<uint8_t>(kSecondBankRegister + (Pirq - kLinesPerBank));
}

// An IRQ of 0 means not routed, and the low bits of a register marked kNotRouted are ignored.
uint8_t InterruptRouter::RoutedIrq(uint8_t Pirq) const {
  auto Value = static_cast<uint8_t>(Machine_->PciRead(Bus_, Device_, Function_, RouteRegister(Pirq), 1));
  return (Value & kNotRouted) != 0 ? 0 : static_cast<uint8_t>(Value & kIrqMask);
}

// The counterpart of RoutedIrq: an Irq of 0 is stored as kNotRouted, so it reads back as 0. The
// whole register byte is replaced.
void InterruptRouter::Route(uint8_t Pirq, uint8_t Irq) {
  Machine_->PciWrite(Bus_, Device_, Function_, RouteRegister(Pirq), 1, Irq == 0 ? kNotRouted : (Irq & kIrqMask));
}

// Relies on Protocol being the first member of Instance.
InterruptRouter& InterruptRouter::Of(EFI_LEGACY_INTERRUPT_PROTOCOL* This) {
  return *reinterpret_cast<Instance*>(This)->Owner;
}

// Gives the bus:device.function form in hex, so bus 0, device 31, function 0 reads "00:1f.0".
std::string InterruptRouter::Where() const {
  char Text[16];
  std::snprintf(Text, sizeof(Text), "%02x:%02x.%x", Bus_, Device_, Function_);
  return Text;
}

EFI_STATUS EFIAPI InterruptRouter::GetNumberPirqs(EFI_LEGACY_INTERRUPT_PROTOCOL* This, UINT8* NumberPirqs) {
  InterruptRouter& Self = Of(This);
  Machine& M = *Self.Machine_;
  EFI_STATUS Status = EFI_SUCCESS;
  if (auto Failure = M.InjectedFailure("LegacyInterrupt.GetNumberPirqs")) {
    Status = *Failure;
    M.ScribbleOver(NumberPirqs);
  } else if (NumberPirqs == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    *NumberPirqs = kPirqCount;
  }
  M.Trace("LegacyInterrupt.GetNumberPirqs", std::to_string(kPirqCount), Status);
  return Status;
}

EFI_STATUS EFIAPI InterruptRouter::GetLocation(EFI_LEGACY_INTERRUPT_PROTOCOL* This, UINT8* Bus, UINT8* Device,
                                               UINT8* Function) {
  InterruptRouter& Self = Of(This);
  Machine& M = *Self.Machine_;
  EFI_STATUS Status = EFI_SUCCESS;
  if (auto Failure = M.InjectedFailure("LegacyInterrupt.GetLocation")) {
    Status = *Failure;
    M.ScribbleOver(Bus, Device, Function);
  } else if (Bus == nullptr || Device == nullptr || Function == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    *Bus = Self.Bus_;
    *Device = Self.Device_;
    *Function = Self.Function_;
  }
  M.Trace("LegacyInterrupt.GetLocation", Self.Where(), Status);
  return Status;
}

EFI_STATUS EFIAPI InterruptRouter::ReadPirq(EFI_LEGACY_INTERRUPT_PROTOCOL* This, UINT8 PirqNumber, UINT8* PirqData) {
  InterruptRouter& Self = Of(This);
  Machine& M = *Self.Machine_;
  std::string Detail = "PIRQ " + std::to_string(PirqNumber);
  EFI_STATUS Status = EFI_SUCCESS;
  if (auto Failure = M.InjectedFailure("LegacyInterrupt.ReadPirq")) {
    Status = *Failure;
    M.ScribbleOver(PirqData);
  } else if (PirqNumber >= kPirqCount || PirqData == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    *PirqData = Self.RoutedIrq(PirqNumber);
    // Added only on success, when PirqData is known to be non-null and holds the IRQ read.
    Detail += " = " + std::to_string(*PirqData);
  }
  M.Trace("LegacyInterrupt.ReadPirq", Detail, Status);
  return Status;
}

EFI_STATUS EFIAPI InterruptRouter::WritePirq(EFI_LEGACY_INTERRUPT_PROTOCOL* This, UINT8 PirqNumber, UINT8 PirqData) {
  InterruptRouter& Self = Of(This);
  Machine& M = *Self.Machine_;
  std::string Detail = "PIRQ " + std::to_string(PirqNumber) + " = " + std::to_string(PirqData);
  EFI_STATUS Status = EFI_SUCCESS;
  if (auto Failure = M.InjectedFailure("LegacyInterrupt.WritePirq")) {
    Status = *Failure;
  } else if (PirqNumber >= kPirqCount || PirqData > kHighestIrq) {
    // PirqData of 0 passes this check on purpose of the encoding: it removes the route.
    Status = EFI_INVALID_PARAMETER;
  } else if (M.FindPci(Self.Bus_, Self.Device_, Self.Function_) == nullptr) {
    Status = EFI_DEVICE_ERROR;  // no router answers at that location
  } else {
    Self.Route(PirqNumber, PirqData);
  }
  M.Trace("LegacyInterrupt.WritePirq", Detail, Status);
  return Status;
}

// A function already at the location keeps its registers as they are. Only a bridge created here
// has all its PIRQs set to not routed, written straight into Config before the router is attached.
InterruptRouter& AttachInterruptRouter(Machine& M, uint8_t Bus, uint8_t Device, uint8_t Function) {
  if (M.FindPci(Bus, Device, Function) == nullptr) {
    PciFunction& Router =
        M.AddPciFunction(Bus, Device, Function, kRouterVendorId, kRouterDeviceId, kBridgeClass, kIsaBridgeSubClass);
    for (uint8_t Pirq = 0; Pirq < InterruptRouter::kPirqCount; ++Pirq) {
      Router.Config[InterruptRouter::RouteRegister(Pirq)] = InterruptRouter::kNotRouted;
    }
  }
  return M.Attach<InterruptRouter>(M, Bus, Device, Function);
}

// The functions of the "pci" section must be in the machine before this runs, or the location is
// refused. AttachInterruptRouter therefore never creates a bridge when called from here.
void LoadInterruptRouterSection(Machine& M, const BoardField& Section) {
  Section.Only({"location", "comment"});
  BoardField Location = Section["location"];
  auto Parsed = ParsePciLocation(Location.String());
  // The dereference that follows relies on Fail not returning.
  if (!Parsed) Location.Fail("a PCI location \"bb:dd.f\" in hex (device up to 1f, function up to 7)");
  auto [Bus, Device, Function] = *Parsed;
  if (M.FindPci(Bus, Device, Function) == nullptr) Location.Fail("the location of a function listed in \"pci\"");
  AttachInterruptRouter(M, Bus, Device, Function);
}

}  // namespace sim
