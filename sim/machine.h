// The simulated firmware and board that a loaded driver runs in. One Machine
// per test or tool run owns everything; the only global is the pointer
// through which the service trampolines and the HAL backend reach it.
#pragma once

#include <array>
#include <csetjmp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "uefi/legacy_bios_platform.h"
#include "uefi/loaded_image.h"
#include "uefi/pci.h"
#include "uefi/system_table.h"

namespace sim {

std::string GuidToString(const EFI_GUID& Guid);
std::optional<EFI_GUID> GuidFromString(const std::string& Text);
bool operator==(const EFI_GUID& A, const EFI_GUID& B);
std::string Hex(uint64_t Value, int Digits = 0);
// "bb:dd.f", as traces and violations name a PCI function.
std::string PciLocation(unsigned Bus, unsigned Device, unsigned Function);

// One pool block as the machine's AllocatePool handed it out.
struct PoolBlock {
  EFI_MEMORY_TYPE Type;
  size_t Size;
  bool Freed = false;
  uint64_t Serial = 0;  // allocation order, from 1
};

// One firmware call the driver made (or a protocol member of a model).
struct TraceEntry {
  std::string Service;
  std::string Detail;
  EFI_STATUS Status;
};

// A way to make a service fail: the Nth call from now (1 = the next one),
// or every call whose size exceeds a bound.
struct FailureRule {
  std::string Service;
  uint64_t Nth = 0;                  // 0: not counted by calls
  std::optional<uint64_t> SizeAbove;  // fail every call asking for more
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  bool Scribble = false;  // the call writes garbage over its outputs first
};

// A window of the root bridge, reported by its Configuration member.
struct RootBridgeWindow {
  uint8_t ResourceType;  // ACPI_ADDRESS_SPACE_TYPE_*
  uint8_t SpecificFlags;
  uint64_t Minimum;
  uint64_t Length;
};

enum class RomKind { None, NonLegacy, Legacy };

struct PciFunction {
  uint8_t Bus = 0, Device = 0, Function = 0;
  std::array<uint8_t, 256> Config{};
  RomKind Rom = RomKind::None;
  EFI_HANDLE Handle = nullptr;  // carries EFI_PCI_IO_PROTOCOL

  uint16_t Read16(unsigned Offset) const { return static_cast<uint16_t>(Config[Offset] | (Config[Offset + 1] << 8)); }
  void Write16(unsigned Offset, uint16_t Value);
  void Write32(unsigned Offset, uint32_t Value);
};

// What a memory-mapped device answers; unmapped addresses are violations.
struct MmioDevice {
  uint64_t Base;
  uint64_t Size;
  std::function<void(uint64_t Offset, uint32_t Value)> Write32;
  std::function<uint8_t(uint64_t Offset)> Read8;
  std::function<uint32_t(uint64_t Offset)> Read32;
};

struct Attributes_Call {
  EFI_HANDLE Handle;
  EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation;
  uint64_t Attributes;
};

class Machine {
 public:
  Machine();
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The machine the trampolines and the HAL reach; aborts when there is none.
  static Machine& Current();
  static bool Exists();

  EFI_SYSTEM_TABLE* SystemTable() { return &System_; }
  EFI_BOOT_SERVICES* BootServices() { return &Boot_; }
  EFI_RUNTIME_SERVICES* RuntimeServices() { return &Runtime_; }
  EFI_HANDLE ImageHandle() const { return ImageHandle_; }

  // ---- Loading the driver, as the DXE dispatcher does.
  struct LoadResult {
    EFI_STATUS Status = EFI_SUCCESS;  // what ImageEntryPoint returned, or the Exit status
    bool Exited = false;              // the image ended itself through Exit
  };
  LoadResult LoadDriver();
  // Runs Body; when it calls Exit, control comes back here with Exit's status.
  std::optional<EFI_STATUS> RunCatchingExit(const std::function<void()>& Body);
  // The protocol the driver published, or null.
  EFI_LEGACY_BIOS_PLATFORM_PROTOCOL* Platform();

  // ---- Violations: accesses outside what the machine has or allows.
  // The default handler prints and aborts; a handler that returns makes the
  // machine drop the offending access and go on.
  void OnViolation(std::function<void(const std::string&)> Handler) { Violation_ = std::move(Handler); }
  void Violation(const std::string& What);
  const std::vector<std::string>& Violations() const { return Violations_; }

  // ---- Trace of firmware calls.
  void Trace(const std::string& Service, const std::string& Detail, EFI_STATUS Status);
  const std::vector<TraceEntry>& TraceLog() const { return Trace_; }
  void ClearTrace() { Trace_.clear(); }
  size_t CountCalls(const std::string& Service) const;

  // ---- Failure injection, for every service and model member.
  void FailNext(const std::string& Service, EFI_STATUS Status = EFI_OUT_OF_RESOURCES) { FailNth(Service, 1, Status); }
  void FailNth(const std::string& Service, uint64_t Nth, EFI_STATUS Status = EFI_OUT_OF_RESOURCES);
  void FailAbove(const std::string& Service, uint64_t Size, EFI_STATUS Status = EFI_OUT_OF_RESOURCES);
  // As FailNth, but the failing call first fills its outputs with
  // kScribble, as untidy firmware may: nothing a failed call wrote is to be
  // believed.
  void ScribbleAndFailNth(const std::string& Service, uint64_t Nth, EFI_STATUS Status = EFI_OUT_OF_RESOURCES);
  void ClearFailures() { Failures_.clear(); }
  // How often each service has been asked for a failure so far: the count
  // that FailNth's N goes on from.
  const std::map<std::string, uint64_t>& CallCounts() const { return CallCounts_; }
  // Services and models ask this once per call; a set failure status means fail.
  std::optional<EFI_STATUS> InjectedFailure(const std::string& Service, uint64_t Size = 0);
  // A failing service hands each of its outputs here; they are overwritten
  // when the failure InjectedFailure just reported scribbles. Null outputs
  // are passed over.
  static constexpr uint8_t kScribble = 0xA5;
  void Scribble(void* Output, size_t Bytes) const;
  template <typename... T>
  void ScribbleOver(T*... Outputs) const {
    (Scribble(Outputs, sizeof(T)), ...);
  }

  // ---- Pool.
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID** Buffer);
  EFI_STATUS FreePool(VOID* Buffer);
  const PoolBlock* Block(const void* Buffer) const;
  std::vector<const void*> LiveBlocks() const;
  bool IsLiveBlock(const void* Buffer) const;
  // Frees a block as the block's new owner would (a test or the tool).
  void ReleaseBlock(void* Buffer);

  // ---- Handle database.
  EFI_HANDLE NewHandle();
  bool IsHandle(EFI_HANDLE Handle) const;
  // Direct installation for models and tests: not traced.
  EFI_HANDLE AddProtocol(EFI_HANDLE Handle, const EFI_GUID& Guid, VOID* Interface);
  // Takes every instance of a protocol away (or only the one on Only), so
  // that lookups fail.
  void RemoveProtocol(const EFI_GUID& Guid, EFI_HANDLE Only = nullptr);
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID& Guid) const;
  VOID* InterfaceOf(EFI_HANDLE Handle, const EFI_GUID& Guid) const;
  const std::vector<EFI_HANDLE>& ConnectedControllers() const { return Connected_; }

  // ---- Boot services as the driver reaches them (traced, can fail).
  EFI_STATUS InstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Guid, EFI_INTERFACE_TYPE Type,
                                      VOID* Interface);
  EFI_STATUS HandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Guid, VOID** Interface);
  EFI_STATUS LocateProtocol(const EFI_GUID* Guid, VOID* Registration, VOID** Interface);
  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Guid, VOID* SearchKey,
                                UINTN* Count, EFI_HANDLE** Buffer);
  EFI_STATUS ConnectController(EFI_HANDLE Controller, EFI_HANDLE* Driver, EFI_DEVICE_PATH_PROTOCOL* Remaining,
                               BOOLEAN Recursive);
  void CopyMem(VOID* Destination, const VOID* Source, UINTN Length);
  void SetMem(VOID* Buffer, UINTN Size, UINT8 Value);
  [[noreturn]] void Exit(EFI_HANDLE Image, EFI_STATUS Status);

  // ---- Variables (runtime GetVariable).
  void SetVariable(const std::u16string& Name, const EFI_GUID& Guid, std::vector<uint8_t> Data,
                   uint32_t Attributes = 0x7);
  void DeleteVariable(const std::u16string& Name, const EFI_GUID& Guid);
  EFI_STATUS GetVariable(const CHAR16* Name, const EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize, VOID* Data);

  // ---- Configuration table.
  void AddConfigurationTable(const EFI_GUID& Guid, VOID* Table);

  // ---- Model-specific registers; reading one the board lacks is a violation.
  void SetMsr(uint32_t Index, uint64_t Value) { Msrs_[Index] = Value; }
  uint64_t ReadMsr(uint32_t Index);

  // ---- Memory-mapped devices.
  void MapMmio(MmioDevice Device) { Mmio_.push_back(std::move(Device)); }
  void MmioWrite32(uint64_t Address, uint32_t Value);
  uint8_t MmioRead8(uint64_t Address);
  uint32_t MmioRead32(uint64_t Address);

  // ---- Legacy memory below 1 MiB. The machine knows which bytes the driver
  // may write at each moment; any other write is a violation.
  static constexpr uint32_t kLegacySize = 0x100000;
  uint8_t* Legacy() { return Legacy_.data(); }
  const uint8_t* Legacy() const { return Legacy_.data(); }
  void GrantLegacyWrite(uint32_t Address, uint32_t Length, const std::string& Reason);
  void RevokeLegacyWrites(const std::string& Reason);
  bool LegacyWritable(uint32_t Address, uint32_t Length) const;
  bool InLegacyMemory(const void* Pointer, size_t Length) const;
  // HAL entry points: checked reads and writes.
  void LegacyRead(uint32_t Address, void* Out, uint32_t Length);
  void LegacyWrite(uint32_t Address, const void* In, uint32_t Length);
  VOID* LegacyPointer(uint32_t Address, uint32_t Length);

  // ---- PCI configuration space and the PCI protocols over it. Functions
  // get their PCI I/O handle in the order they are added.
  PciFunction& AddPciFunction(uint8_t Bus, uint8_t Device, uint8_t Function, uint16_t VendorId, uint16_t DeviceId,
                              uint8_t BaseClass, uint8_t SubClass, uint8_t ProgIf = 0);
  // A PCI-to-PCI bridge (class 06h/04h, header type 1) leading to Secondary.
  PciFunction& AddPciBridge(uint8_t Bus, uint8_t Device, uint8_t Function, uint8_t Secondary,
                            uint8_t Subordinate = 0, uint16_t VendorId = 0x8086, uint16_t DeviceId = 0x2448);
  PciFunction* FindPci(uint8_t Bus, uint8_t Device, uint8_t Function);
  const std::deque<PciFunction>& PciFunctions() const { return Pci_; }
  PciFunction* PciByHandle(EFI_HANDLE Handle);
  // Absent functions read all ones.
  uint32_t PciRead(uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t Register, unsigned Bytes) const;
  void PciWrite(uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t Register, unsigned Bytes, uint32_t Value);
  std::vector<RootBridgeWindow>& RootBridgeWindows() { return Windows_; }
  const std::vector<Attributes_Call>& AttributeCalls() const { return AttributeCalls_; }
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* RootBridge() { return &RootBridge_.Protocol; }

  // ---- Models of other firmware components (interrupt router, MP services,
  // volumes, legacy BIOS...) live as long as the machine.
  template <typename T, typename... Args>
  T& Attach(Args&&... Arguments) {
    auto Model = std::make_shared<T>(std::forward<Args>(Arguments)...);
    Models_[std::type_index(typeid(T))] = Model;
    return *Model;
  }
  template <typename T>
  T* Find() {
    auto It = Models_.find(std::type_index(typeid(T)));
    return It == Models_.end() ? nullptr : static_cast<T*>(It->second.get());
  }

  // Keeps a block of host memory alive for the machine's life (HOB lists,
  // structures that the board hands to the driver by pointer).
  uint8_t* KeepAlive(std::vector<uint8_t> Bytes);

 private:
  struct HandleRecord {
    std::vector<std::pair<EFI_GUID, VOID*>> Protocols;
  };
  struct GuidHash {
    size_t operator()(const EFI_GUID& Guid) const;
  };
  struct GuidEqual {
    bool operator()(const EFI_GUID& A, const EFI_GUID& B) const { return A == B; }
  };
  struct PciIoInstance {
    EFI_PCI_IO_PROTOCOL Protocol;
    Machine* Owner;
    size_t Index;  // into Pci_
  };
  struct RootBridgeInstance {
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL Protocol;
    Machine* Owner;
  };
  struct VariableKey {
    std::u16string Name;
    std::string Guid;
    bool operator<(const VariableKey& Other) const {
      return Name != Other.Name ? Name < Other.Name : Guid < Other.Guid;
    }
  };
  struct Variable {
    std::vector<uint8_t> Data;
    uint32_t Attributes;
  };
  struct Grant {
    uint32_t Begin, End;
    std::string Reason;
  };

  void InstallTables();
  void InstallPciProtocols();
  static EFI_STATUS EFIAPI PciIoRead(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                     UINTN Count, VOID* Buffer);
  static EFI_STATUS EFIAPI PciIoWrite(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                      UINTN Count, VOID* Buffer);
  static EFI_STATUS EFIAPI PciIoGetLocation(EFI_PCI_IO_PROTOCOL* This, UINTN* Segment, UINTN* Bus, UINTN* Device,
                                            UINTN* Function);
  static EFI_STATUS EFIAPI PciIoAttributes(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Op,
                                           UINT64 Attributes, UINT64* Result);
  static EFI_STATUS EFIAPI RootBridgeRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This,
                                          EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINTN Count,
                                          VOID* Buffer);
  static EFI_STATUS EFIAPI RootBridgeWrite(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This,
                                           EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINTN Count,
                                           VOID* Buffer);
  static EFI_STATUS RootBridgeAccess(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, bool Write, unsigned Width,
                                     UINT64 Address, UINTN Count, VOID* Buffer);
  static EFI_STATUS EFIAPI RootBridgeConfiguration(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, VOID** Resources);
  EFI_STATUS ConfigAccess(const std::string& Service, bool Write, uint8_t Bus, uint8_t Device, uint8_t Function,
                          uint64_t Register, unsigned Width, UINTN Count, VOID* Buffer);

  EFI_SYSTEM_TABLE System_{};
  EFI_BOOT_SERVICES Boot_{};
  EFI_RUNTIME_SERVICES Runtime_{};
  std::vector<EFI_CONFIGURATION_TABLE> ConfigTable_;
  EFI_HANDLE ImageHandle_ = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL LoadedImage_{};

  std::vector<std::unique_ptr<HandleRecord>> Handles_;
  // Indexes of the handle database, so that a lookup costs the same on a
  // board of 8,000 functions as on one of 100: each handle's place in
  // Handles_, and the places of the handles carrying each protocol, in
  // creation order as the firmware's searches return them.
  std::unordered_map<EFI_HANDLE, size_t> HandleOrder_;
  std::unordered_map<EFI_GUID, std::set<size_t>, GuidHash, GuidEqual> ProtocolHandles_;
  std::vector<EFI_HANDLE> Connected_;

  std::map<const void*, PoolBlock> Pool_;
  uint64_t PoolSerial_ = 0;

  std::vector<TraceEntry> Trace_;
  std::vector<FailureRule> Failures_;
  std::map<std::string, uint64_t> CallCounts_;
  bool Scribbling_ = false;  // the failure last reported scribbles

  std::function<void(const std::string&)> Violation_;
  std::vector<std::string> Violations_;

  std::map<VariableKey, Variable> Variables_;
  std::map<uint32_t, uint64_t> Msrs_;
  std::vector<MmioDevice> Mmio_;

  std::vector<uint8_t> Legacy_;
  std::vector<Grant> Grants_;

  std::deque<PciFunction> Pci_;
  // Places in Pci_ by bus, device and function (PciKey) and by PCI I/O handle.
  std::unordered_map<uint32_t, size_t> PciByLocation_;
  std::unordered_map<EFI_HANDLE, size_t> PciByHandle_;
  std::deque<PciIoInstance> PciIo_;
  RootBridgeInstance RootBridge_{};
  EFI_HANDLE RootBridgeHandle_ = nullptr;
  std::vector<RootBridgeWindow> Windows_;
  std::vector<uint8_t> Descriptors_;
  std::vector<Attributes_Call> AttributeCalls_;

  std::map<std::type_index, std::shared_ptr<void>> Models_;
  std::deque<std::vector<uint8_t>> Kept_;

  std::jmp_buf* ExitTarget_ = nullptr;
  EFI_STATUS ExitStatus_ = EFI_SUCCESS;
};

// Builds a HOB list in PI layout: add HOBs, then End() and install it.
class HobListBuilder {
 public:
  HobListBuilder& Guid(const EFI_GUID& Name, const std::vector<uint8_t>& Data);
  // A HOB of any type with Length bytes in all (header included), zero-filled
  // behind the header; a Length below 8 makes a malformed HOB for tests.
  HobListBuilder& Raw(uint16_t Type, uint16_t Length);
  // Ends the list and puts it in the machine's configuration table.
  uint8_t* Install(Machine& Machine);
  std::vector<uint8_t> Bytes() const;

 private:
  std::vector<uint8_t> Bytes_;
};

// Brings every piece of the driver's module data back to its load-time
// value; every Machine does this when it is made.
void ResetDriverModuleData();

}  // namespace sim
