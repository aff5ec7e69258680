// PCI configuration space and the protocols over it: one PCI I/O instance
// per function, and the root bridge.

#include "sim/machine.h"

#include <cstring>

namespace sim {

namespace {

// Width codes 0 to 3 give 1, 2, 4 and 8 bytes. Higher codes give 0, which ConfigAccess turns into
// EFI_INVALID_PARAMETER, as it does 8.
unsigned WidthBytes(unsigned Width) { return Width <= 3 ? 1u << Width : 0; }

// A byte each, so that a device or function number out of range (which no
// function has) cannot alias another location.
uint32_t PciKey(uint8_t Bus, uint8_t Device, uint8_t Function) {
  // Bus 2, device 3, function 1 gives 0x020301.
  return static_cast<uint32_t>(Bus) << 16 | static_cast<uint32_t>(Device) << 8 | Function;
}

}  // namespace

void PciFunction::Write16(unsigned Offset, uint16_t Value) {
  // Configuration space is little-endian: 0x1234 at offset 0 is stored as 0x34, then 0x12.
  Config[Offset] = static_cast<uint8_t>(Value);
  Config[Offset + 1] = static_cast<uint8_t>(Value >> 8);
}

void PciFunction::Write32(unsigned Offset, uint32_t Value) {
  Write16(Offset, static_cast<uint16_t>(Value));
  Write16(Offset + 2, static_cast<uint16_t>(Value >> 16));
}

void Machine::InstallPciProtocols() {
  // The static callbacks receive just a protocol pointer; Owner is how they get back to this
  // machine.
  RootBridge_.Owner = this;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL& P = RootBridge_.Protocol;
  P.ParentHandle = nullptr;
  P.Pci.Read = RootBridgeRead;
  P.Pci.Write = RootBridgeWrite;
  P.Configuration = RootBridgeConfiguration;
  P.SegmentNumber = 0;
  // The address of a member is registered, so the machine must not move while the driver can still
  // reach the protocol.
  RootBridgeHandle_ = AddProtocol(nullptr, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, &P);
}

PciFunction& Machine::AddPciFunction(uint8_t Bus, uint8_t Device, uint8_t Function, uint16_t VendorId,
                                     uint16_t DeviceId, uint8_t BaseClass, uint8_t SubClass, uint8_t ProgIf) {
  if (Device > 31 || Function > 7) Violation("PCI function " + PciLocation(Bus, Device, Function) + " cannot exist");
  if (FindPci(Bus, Device, Function) != nullptr) {
    Violation("PCI function " + PciLocation(Bus, Device, Function) + " added twice");
  }
  PciFunction& F = Pci_.emplace_back();
  F.Bus = Bus;
  // Device keeps 5 bits and Function 3, the widths PCI gives them: device 33 would be stored as 1.
  // The location key is built from these masked values.
  F.Device = Device & 31;
  F.Function = Function & 7;
  // The first of a location added twice keeps answering, as a scan in order would.
  PciByLocation_.emplace(PciKey(F.Bus, F.Device, F.Function), Pci_.size() - 1);
  F.Write16(0x00, VendorId);
  F.Write16(0x02, DeviceId);
  // The class code takes three bytes from the most specific up: programming interface, subclass,
  // base class.
  F.Config[0x09] = ProgIf;
  F.Config[0x0A] = SubClass;
  F.Config[0x0B] = BaseClass;

  PciIoInstance& Instance = PciIo_.emplace_back();
  Instance.Owner = this;
  // The instance refers to its function by index into Pci_, so the callbacks look it up afresh on
  // each call and hold no pointer to it.
  Instance.Index = Pci_.size() - 1;
  Instance.Protocol.Pci.Read = PciIoRead;
  Instance.Protocol.Pci.Write = PciIoWrite;
  Instance.Protocol.GetLocation = PciIoGetLocation;
  Instance.Protocol.Attributes = PciIoAttributes;
  // The protocol's address is registered here, so PciIo_ has to keep its elements in place as more
  // functions are added. The same holds for Pci_ if a caller keeps the returned reference.
  F.Handle = AddProtocol(nullptr, EFI_PCI_IO_PROTOCOL_GUID, &Instance.Protocol);
  PciByHandle_.emplace(F.Handle, Pci_.size() - 1);
  return F;
}

PciFunction& Machine::AddPciBridge(uint8_t Bus, uint8_t Device, uint8_t Function, uint8_t Secondary,
                                   uint8_t Subordinate, uint16_t VendorId, uint16_t DeviceId) {
  // Class 06, subclass 04, interface 00 is the code of a PCI-to-PCI bridge, and it must agree with
  // the header type set next.
  PciFunction& F = AddPciFunction(Bus, Device, Function, VendorId, DeviceId, 0x06, 0x04, 0x00);
  F.Config[0x0E] = 0x01;  // header type 1: PCI-to-PCI bridge
  // Offsets 0x18 to 0x1A hold the primary, secondary and subordinate bus numbers. Bus scans follow
  // these to reach functions behind the bridge.
  F.Config[0x18] = Bus;
  F.Config[0x19] = Secondary;
  // A subordinate of 0 means that nothing lies deeper, so the range shrinks to the secondary bus:
  // secondary 2 and subordinate 0 give buses 2 to 2.
  F.Config[0x1A] = Subordinate != 0 ? Subordinate : Secondary;
  return F;
}

PciFunction* Machine::FindPci(uint8_t Bus, uint8_t Device, uint8_t Function) {
  auto Place = PciByLocation_.find(PciKey(Bus, Device, Function));
  return Place == PciByLocation_.end() ? nullptr : &Pci_[Place->second];
}

PciFunction* Machine::PciByHandle(EFI_HANDLE Handle) {
  auto Place = PciByHandle_.find(Handle);
  return Place == PciByHandle_.end() ? nullptr : &Pci_[Place->second];
}

uint32_t Machine::PciRead(uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t Register, unsigned Bytes) const {
  auto Place = PciByLocation_.find(PciKey(Bus, Device, Function));
  // An absent function reads as all ones, as on real hardware: two bytes give 0xFFFF. Four bytes
  // are handled apart because shifting a 32-bit value by 32 is undefined.
  if (Place == PciByLocation_.end()) return Bytes >= 4 ? 0xFFFFFFFFu : (1u << (8 * Bytes)) - 1;
  const PciFunction& F = Pci_[Place->second];
  uint32_t Value = 0;
  // Bytes are joined lowest first, so 0x34, 0x12 gives 0x1234. The mask keeps the index inside the
  // 256 bytes by wrapping 0x100 to 0.
  for (unsigned I = 0; I < Bytes; ++I) Value |= static_cast<uint32_t>(F.Config[(Register + I) & 0xFF]) << (8 * I);
  return Value;
}

void Machine::PciWrite(uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t Register, unsigned Bytes,
                       uint32_t Value) {
  PciFunction* F = FindPci(Bus, Device, Function);
  if (F == nullptr) return;  // nobody answers: the write goes nowhere
  // Configuration space is plain storage here: no register is read-only or reacts to a write, so a
  // later read returns exactly what was written.
  for (unsigned I = 0; I < Bytes; ++I) F->Config[(Register + I) & 0xFF] = static_cast<uint8_t>(Value >> (8 * I));
}

// Shared path of the root bridge and PCI I/O services. It checks the whole request before touching
// any register, so a rejected one has no partial effect, and it traces the outcome once under the
// caller's service name.
EFI_STATUS Machine::ConfigAccess(const std::string& Service, bool Write, uint8_t Bus, uint8_t Device,
                                 uint8_t Function, uint64_t Register, unsigned Width, UINTN Count, VOID* Buffer) {
  std::string Detail = PciLocation(Bus, Device, Function) + " reg " + Hex(Register, 2) + " width " +
                       std::to_string(WidthBytes(Width) * 8) + " count " + std::to_string(Count);
  unsigned Bytes = WidthBytes(Width);
  EFI_STATUS Status = EFI_SUCCESS;
  if (auto Failure = InjectedFailure(Service)) {
    // The scribble is held to requests that would have passed the width and range checks, so its
    // length stays within what the caller asked to read.
    Status = *Failure;
    // A read may leave as much of the buffer written as it asked for.
    if (!Write && Bytes != 0 && Bytes <= 4 && Register + Bytes * Count <= 256) Scribble(Buffer, Bytes * Count);
  } else if (Bytes == 0 || Bytes > 4 || Buffer == nullptr || Register + Bytes * Count > 256) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    auto* Out = static_cast<uint8_t*>(Buffer);
    for (UINTN I = 0; I < Count; ++I) {
      // Both the register and the buffer advance by one element each time: width 2 (4 bytes),
      // count 3 from register 0x10 covers 0x10, 0x14 and 0x18.
      auto Offset = static_cast<uint32_t>(Register + I * Bytes);
      if (Write) {
        uint32_t Value = 0;
        // Value starts at zero, so a 1- or 2-byte element leaves the upper bytes clear.
        std::memcpy(&Value, Out + I * Bytes, Bytes);
        PciWrite(Bus, Device, Function, Offset, Bytes, Value);
      } else {
        uint32_t Value = PciRead(Bus, Device, Function, Offset, Bytes);
        std::memcpy(Out + I * Bytes, &Value, Bytes);
      }
    }
  }
  Trace(Service, Detail, Status);
  return Status;
}

EFI_STATUS Machine::RootBridgeAccess(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, bool Write, unsigned Width,
                                     UINT64 Address, UINTN Count, VOID* Buffer) {
  // The cast from protocol to instance holds only while Protocol is the first member of
  // RootBridgeInstance.
  auto* Self = reinterpret_cast<RootBridgeInstance*>(This)->Owner;
  // The address packs bus, device, function and register into one byte each, from bit 31 down:
  // 0x02030110 is bus 2, device 3, function 1, register 0x10.
  return Self->ConfigAccess(Write ? "RootBridgeIo.Pci.Write" : "RootBridgeIo.Pci.Read", Write,
                            static_cast<uint8_t>(Address >> 24), static_cast<uint8_t>(Address >> 16),
                            static_cast<uint8_t>(Address >> 8), Address & 0xFF, Width, Count, Buffer);
}

EFI_STATUS EFIAPI Machine::RootBridgeRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This,
                                          EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINTN Count,
                                          VOID* Buffer) {
  return RootBridgeAccess(This, false, Width, Address, Count, Buffer);
}

EFI_STATUS EFIAPI Machine::RootBridgeWrite(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This,
                                           EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINTN Count,
                                           VOID* Buffer) {
  return RootBridgeAccess(This, true, Width, Address, Count, Buffer);
}

EFI_STATUS EFIAPI Machine::RootBridgeConfiguration(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, VOID** Resources) {
  auto* Self = reinterpret_cast<RootBridgeInstance*>(This)->Owner;
  if (auto Failure = Self->InjectedFailure("RootBridgeIo.Configuration")) {
    Self->ScribbleOver(Resources);
    Self->Trace("RootBridgeIo.Configuration", "", *Failure);
    return *Failure;
  }
  // The buffer belongs to the machine and is rebuilt on each call, so the caller must not free it,
  // and a pointer from an earlier call may no longer be valid.
  std::vector<uint8_t>& Bytes = Self->Descriptors_;
  Bytes.clear();
  for (auto& W : Self->Windows_) {
    EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR D{};
    D.Desc = ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR;
    // The ACPI length field leaves out the tag byte and the two bytes of the length itself.
    D.Len = sizeof(D) - 3;
    D.ResType = W.ResourceType;
    D.SpecificFlag = W.SpecificFlags;
    D.AddrRangeMin = W.Minimum;
    D.AddrLen = W.Length;
    // The maximum is inclusive: minimum 0xC0000000 with length 0x10000000 ends at 0xCFFFFFFF. An
    // empty window repeats its minimum, since subtracting 1 would put the end below the start.
    D.AddrRangeMax = W.Length != 0 ? W.Minimum + W.Length - 1 : W.Minimum;
    auto* Raw = reinterpret_cast<const uint8_t*>(&D);
    Bytes.insert(Bytes.end(), Raw, Raw + sizeof(D));
  }
  Bytes.push_back(ACPI_END_TAG_DESCRIPTOR);
  // The byte after the end tag is its checksum; ACPI takes zero to mean that the checksum is good.
  Bytes.push_back(0);
  *Resources = Bytes.data();
  Self->Trace("RootBridgeIo.Configuration", std::to_string(Self->Windows_.size()) + " descriptor(s)", EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Machine::PciIoRead(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                     UINTN Count, VOID* Buffer) {
  // Works only while Protocol is the first member of PciIoInstance; the write, location and
  // attribute callbacks rely on the same layout.
  auto* Instance = reinterpret_cast<PciIoInstance*>(This);
  PciFunction& F = Instance->Owner->Pci_[Instance->Index];
  return Instance->Owner->ConfigAccess("PciIo.Pci.Read", false, F.Bus, F.Device, F.Function, Offset, Width, Count,
                                       Buffer);
}

EFI_STATUS EFIAPI Machine::PciIoWrite(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                      UINTN Count, VOID* Buffer) {
  auto* Instance = reinterpret_cast<PciIoInstance*>(This);
  PciFunction& F = Instance->Owner->Pci_[Instance->Index];
  return Instance->Owner->ConfigAccess("PciIo.Pci.Write", true, F.Bus, F.Device, F.Function, Offset, Width, Count,
                                       Buffer);
}

EFI_STATUS EFIAPI Machine::PciIoGetLocation(EFI_PCI_IO_PROTOCOL* This, UINTN* Segment, UINTN* Bus, UINTN* Device,
                                            UINTN* Function) {
  auto* Instance = reinterpret_cast<PciIoInstance*>(This);
  Machine* Self = Instance->Owner;
  PciFunction& F = Self->Pci_[Instance->Index];
  std::string Detail = PciLocation(F.Bus, F.Device, F.Function);
  if (auto Failure = Self->InjectedFailure("PciIo.GetLocation")) {
    Self->ScribbleOver(Segment, Bus, Device, Function);
    Self->Trace("PciIo.GetLocation", Detail, *Failure);
    return *Failure;
  }
  // All four pointers are checked before any is written, so a rejected call leaves the outputs as
  // they were.
  if (Segment == nullptr || Bus == nullptr || Device == nullptr || Function == nullptr) {
    Self->Trace("PciIo.GetLocation", Detail, EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  *Segment = 0;
  *Bus = F.Bus;
  *Device = F.Device;
  *Function = F.Function;
  Self->Trace("PciIo.GetLocation", Detail, EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Machine::PciIoAttributes(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Op,
                                           UINT64 Attributes, UINT64* Result) {
  auto* Instance = reinterpret_cast<PciIoInstance*>(This);
  Machine* Self = Instance->Owner;
  PciFunction& F = Self->Pci_[Instance->Index];
  std::string Detail = PciLocation(F.Bus, F.Device, F.Function) + " op " + std::to_string(Op) + " " + Hex(Attributes);
  if (auto Failure = Self->InjectedFailure("PciIo.Attributes")) {
    Self->ScribbleOver(Result);
    Self->Trace("PciIo.Attributes", Detail, *Failure);
    return *Failure;
  }
  // Successful calls are recorded with the function's handle, in call order. An injected failure
  // returns earlier and leaves no record.
  Self->AttributeCalls_.push_back({F.Handle, Op, Attributes});
  // Any operation succeeds and reports no attributes; nothing in the function's state changes.
  if (Result != nullptr) *Result = 0;
  Self->Trace("PciIo.Attributes", Detail, EFI_SUCCESS);
  return EFI_SUCCESS;
}

}  // namespace sim
