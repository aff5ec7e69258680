/*
 * Simulates the framework MP services protocol over a fixed list of processors. A board section is
 * parsed into that list, which is attached to the machine; the constructor then fills in the
 * protocol's function table and registers it. Each query callback finds its object from the
 * protocol pointer, lets an injected failure take over, and otherwise answers from the list and
 * traces the result. Calls that would start or switch processors are reported as violations and
 * return EFI_UNSUPPORTED.
 */
#include "sim/mp_services.h"

#include <algorithm>
#include <string>

#include "sim/board.h"

namespace sim {

namespace {
constexpr UINTN kRendezvousVector = 0xF8;  // what a typical AP wake-up uses; nothing reads it
constexpr UINTN kRendezvousLength = 0x1000;
}  // namespace

MpServices::MpServices(Machine& Owner, std::vector<SimProcessor> Processors, uint32_t Bootstrap,
                       std::optional<uint32_t> Maximum)
    : Machine_(&Owner), Processors_(std::move(Processors)), Bootstrap_(Bootstrap) {
  uint32_t Highest = 0;
  // Without a given maximum, the limit is one past the highest number, not the count: processors
  // 0, 1 and 4 give 5, and an empty list gives 0.
  for (auto& P : Processors_) Highest = std::max(Highest, P.Number + 1);
  Maximum_ = Maximum.value_or(Highest);
  Instance_.Owner = this;
  Instance_.Protocol.GetGeneralMPInfo = GetGeneralMPInfo;
  Instance_.Protocol.GetProcessorContext = GetProcessorContext;
  // The lambdas capture nothing, so they convert to the plain function pointers that the table
  // holds.
  Instance_.Protocol.StartupAllAPs = [](EFI_MP_SERVICES_PROTOCOL*, FRAMEWORK_EFI_AP_PROCEDURE, BOOLEAN, EFI_EVENT, UINTN,
                                        VOID*, UINTN*) EFIAPI { return Unmodelled("StartupAllAPs"); };
  Instance_.Protocol.StartupThisAP = [](EFI_MP_SERVICES_PROTOCOL*, FRAMEWORK_EFI_AP_PROCEDURE, UINTN, EFI_EVENT, UINTN,
                                        VOID*) EFIAPI { return Unmodelled("StartupThisAP"); };
  Instance_.Protocol.SwitchBSP = [](EFI_MP_SERVICES_PROTOCOL*, UINTN, BOOLEAN) EFIAPI { return Unmodelled("SwitchBSP"); };
  Instance_.Protocol.SendIPI = [](EFI_MP_SERVICES_PROTOCOL*, UINTN, UINTN, UINTN) EFIAPI { return Unmodelled("SendIPI"); };
  Instance_.Protocol.EnableDisableAP = [](EFI_MP_SERVICES_PROTOCOL*, UINTN, BOOLEAN, UINT32*) EFIAPI {
    return Unmodelled("EnableDisableAP");
  };
  Instance_.Protocol.WhoAmI = WhoAmI;
  // Both the registered protocol address and Instance_.Owner point into this object, so it must
  // stay where it was built.
  Owner.AddProtocol(nullptr, FRAMEWORK_EFI_MP_SERVICES_PROTOCOL_GUID, &Instance_.Protocol);
}

// Valid only while Protocol is the first member of Instance.
MpServices& MpServices::Of(EFI_MP_SERVICES_PROTOCOL* This) { return *reinterpret_cast<Instance*>(This)->Owner; }

// Numbers may have gaps, so the lookup goes by value and not by position in the list; an unlisted
// number gives null.
const SimProcessor* MpServices::Find(UINTN Number) const {
  for (auto& P : Processors_) {
    if (P.Number == Number) return &P;
  }
  return nullptr;
}

EFI_STATUS EFIAPI MpServices::GetGeneralMPInfo(EFI_MP_SERVICES_PROTOCOL* This, UINTN* NumberOfCPUs,
                                               UINTN* MaximumNumberOfCPUs, UINTN* NumberOfEnabledCPUs,
                                               UINTN* RendezvousIntNumber, UINTN* RendezvousProcLength) {
  MpServices& Self = Of(This);
  Machine& M = *Self.Machine_;
  if (auto Failure = M.InjectedFailure("MpServices.GetGeneralMPInfo")) {
    M.ScribbleOver(NumberOfCPUs, MaximumNumberOfCPUs, NumberOfEnabledCPUs, RendezvousIntNumber, RendezvousProcLength);
    M.Trace("MpServices.GetGeneralMPInfo", "", *Failure);
    return *Failure;
  }
  auto Enabled = static_cast<UINTN>(
      std::count_if(Self.Processors_.begin(), Self.Processors_.end(), [](auto& P) { return P.Enabled; }));
  // Every output is optional here: a null pointer is skipped and the call still succeeds.
  if (NumberOfCPUs != nullptr) *NumberOfCPUs = Self.Processors_.size();
  if (MaximumNumberOfCPUs != nullptr) *MaximumNumberOfCPUs = Self.Maximum_;
  if (NumberOfEnabledCPUs != nullptr) *NumberOfEnabledCPUs = Enabled;
  if (RendezvousIntNumber != nullptr) *RendezvousIntNumber = kRendezvousVector;
  if (RendezvousProcLength != nullptr) *RendezvousProcLength = kRendezvousLength;
  M.Trace("MpServices.GetGeneralMPInfo",
          std::to_string(Self.Processors_.size()) + " of at most " + std::to_string(Self.Maximum_), EFI_SUCCESS);
  return EFI_SUCCESS;
}

// The length is judged before the buffer and the buffer before the processor number, so a caller
// can learn the required size with a null buffer and any number.
EFI_STATUS EFIAPI MpServices::GetProcessorContext(EFI_MP_SERVICES_PROTOCOL* This, UINTN ProcessorNumber,
                                                  UINTN* BufferLength, EFI_MP_PROC_CONTEXT* Buffer) {
  MpServices& Self = Of(This);
  Machine& M = *Self.Machine_;
  std::string Detail = "processor " + std::to_string(ProcessorNumber);
  EFI_STATUS Status = EFI_SUCCESS;
  const SimProcessor* P = Self.Find(ProcessorNumber);
  if (auto Failure = M.InjectedFailure("MpServices.GetProcessorContext")) {
    Status = *Failure;
    // The buffer is scribbled only if the caller said it can hold a context, and before
    // BufferLength is overwritten, since the test reads the caller's value.
    if (BufferLength != nullptr && *BufferLength >= sizeof(EFI_MP_PROC_CONTEXT)) M.ScribbleOver(Buffer);
    M.ScribbleOver(BufferLength);
  } else if (BufferLength == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else if (*BufferLength < sizeof(EFI_MP_PROC_CONTEXT)) {
    *BufferLength = sizeof(EFI_MP_PROC_CONTEXT);
    Status = EFI_BUFFER_TOO_SMALL;
  } else if (Buffer == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else if (ProcessorNumber >= Self.Maximum_ || P == nullptr) {
    Status = EFI_NOT_FOUND;
  } else {
    *Buffer = EFI_MP_PROC_CONTEXT{};
    Buffer->ApicID = P->ApicId;
    Buffer->Enabled = P->Enabled ? TRUE : FALSE;
    // One processor at most matches the bootstrap number when numbers are unique. If no listed
    // processor has it, none is reported as the BSP.
    Buffer->Designation = P->Number == Self.Bootstrap_ ? EfiCpuBSP : EfiCpuAP;
    // Each processor is presented as a single-core, single-thread package, all with package number
    // 0.
    Buffer->PackageNumber = 0;
    Buffer->NumberOfCores = 1;
    Buffer->NumberOfThreads = 1;
    *BufferLength = sizeof(EFI_MP_PROC_CONTEXT);
    Detail += " apic " + std::to_string(P->ApicId) + (P->Enabled ? " enabled" : " disabled");
  }
  M.Trace("MpServices.GetProcessorContext", Detail, Status);
  return Status;
}

// The driver is taken to run on the bootstrap processor, so the answer is always that number.
EFI_STATUS EFIAPI MpServices::WhoAmI(EFI_MP_SERVICES_PROTOCOL* This, UINTN* ProcessorNumber) {
  MpServices& Self = Of(This);
  Machine& M = *Self.Machine_;
  EFI_STATUS Status = EFI_SUCCESS;
  if (auto Failure = M.InjectedFailure("MpServices.WhoAmI")) {
    Status = *Failure;
    M.ScribbleOver(ProcessorNumber);
  } else if (ProcessorNumber == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    *ProcessorNumber = Self.Bootstrap_;
  }
  M.Trace("MpServices.WhoAmI", std::to_string(Self.Bootstrap_), Status);
  return Status;
}

// The driver never starts or switches processors; a call is a fault of it.
EFI_STATUS MpServices::Unmodelled(const char* Member) {
  // The table entries pass no object along, so the machine is reached through Machine::Current(),
  // which must be the one the driver is running on.
  Machine::Current().Trace(std::string("MpServices.") + Member, "", EFI_UNSUPPORTED);
  Machine::Current().Violation(std::string("MP services member ") + Member + ", which this driver has no use for");
  return EFI_UNSUPPORTED;
}

MpServices& AttachMpServices(Machine& M, std::vector<SimProcessor> Processors, uint32_t Bootstrap,
                             std::optional<uint32_t> Maximum) {
  // The machine is passed twice: once as the object that attaches, once as the constructor's Owner
  // argument.
  return M.Attach<MpServices>(M, std::move(Processors), Bootstrap, Maximum);
}

void LoadProcessorsSection(Machine& M, const BoardField& Section) {
  Section.Only({"bootstrap", "maximum", "list", "comment"});
  BoardField List = Section["list"];
  std::vector<SimProcessor> Processors;
  for (size_t I = 0; I < List.Size(); ++I) {
    BoardField P = List.At(I);
    P.Only({"number", "apic_id", "enabled", "comment"});
    SimProcessor Processor;
    Processor.Number = static_cast<uint32_t>(P["number"].Uint(0xFFFF));
    Processor.ApicId = static_cast<uint32_t>(P["apic_id"].Uint(0xFFFFFFFF));
    // A processor counts as enabled unless the board says otherwise.
    Processor.Enabled = P.Has("enabled") ? P["enabled"].Bool() : true;
    // Find stops at its first match, so a second entry with the same number could never be
    // reached, yet it would still be counted.
    for (auto& Earlier : Processors) {
      if (Earlier.Number == Processor.Number) P["number"].Fail("a processor number not listed before");
    }
    Processors.push_back(Processor);
  }
  // Left empty when the board gives no maximum, which makes the constructor derive it from the
  // list.
  std::optional<uint32_t> Maximum;
  if (auto Field = Section.Optional("maximum")) Maximum = static_cast<uint32_t>(Field->Uint(0xFFFF));
  // The bootstrap processor defaults to number 0.
  AttachMpServices(M, std::move(Processors), static_cast<uint32_t>(Section.UintOr("bootstrap", 0, 0xFFFF)), Maximum);
}

}  // namespace sim
