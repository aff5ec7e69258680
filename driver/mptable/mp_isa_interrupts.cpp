// The 16 ISA interrupt entries, copied from a template that each build
// completes in place: the ISA bus id, and ISA IRQs shared with PCI (the SCI,
// IRQs handed to PCI lines) turned level-triggered and active-low. The PCI
// interrupt entries follow them in the same writer.
#include "entry/startup.h"
#include "lib/helpers.h"
#include "lib/module_data.h"
#include "mptable/mp_writers.h"
#include "routing/routing.h"
#include "routing/routing_data.h"
#include "uefi/legacy_interrupt.h"
#include "uefi/pci.h"

namespace {

constexpr UINT8 NO_SCI_IRQ = 0xFF;
constexpr UINT8 ISA_IRQ_COUNT = 16;
// PIRQ A to H of the interrupt router.
constexpr UINT8 PIRQ_LINE_COUNT = 8;

// The SCI's IRQ as the port's SCI select register picks it, or NO_SCI_IRQ;
// the read's status.
EFI_STATUS ReadSciIrq(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* RootBridge, UINT8* SciIrq) {
  const BOARD_PORT& Port = BoardPort();
  UINT8 Select = 0xFF;
  EFI_STATUS Status = RootBridge->Pci.Read(RootBridge, EfiPciWidthUint8, Port.SciSelectAddress, 1, &Select);
  Select &= Port.SciSelectMask;
  *SciIrq = Select <= Port.SciSelectLast ? static_cast<UINT8>(Port.SciIrqBase + Select) : NO_SCI_IRQ;
  return Status;
}

// Bit n set: one of the router's lines is routed to IRQ n at this build.
// Firmware that ran before the driver may have routed lines itself, and
// TranslatePirq's marks are cleared when its IRQs run out, so the marks
// alone miss IRQs that PCI devices still drive. IRQs 14 and 15 count like
// any other: a PCI line routed there drives them level, active-low, even
// where the legacy disk channels share them.
UINT16 IrqsRoutedToPciLines(void) {
  auto* Interrupt = LocateInterface<EFI_LEGACY_INTERRUPT_PROTOCOL>(&EFI_LEGACY_INTERRUPT_PROTOCOL_GUID);
  if (Interrupt == nullptr) return 0;
  UINT16 Routed = 0;
  for (UINT8 Pirq = 0; Pirq < PIRQ_LINE_COUNT; ++Pirq) {
    UINT8 Irq = 0;
    if (EFI_ERROR(Interrupt->ReadPirq(Interrupt, Pirq, &Irq))) continue;
    if (Irq != 0 && Irq < ISA_IRQ_COUNT) Routed = static_cast<UINT16>(Routed | 1u << Irq);
  }
  return Routed;
}

bool IrqHandedToPci(UINT8 Irq) {
  for (const EFI_LEGACY_IRQ_PRIORITY_TABLE_ENTRY& Entry : IrqPriorityTable) {
    if (Entry.Used == IRQ_USED && Entry.Irq != 0 && Entry.Irq == Irq) return true;
  }
  return false;
}


}  // namespace

// Source bus ids follow the ISA bus of each build; raised flags stay
// raised. The entries are made by the first build that passes the budget
// test rather than at load: as initialised data they would take the image a
// 512-byte block past its budget.
CSM_MODULE_DATA constinit MP_IO_INTERRUPT_ENTRY IsaInterruptTemplate[ISA_IRQ_COUNT] = {};

namespace {

// The legacy controllers' output reaches input 0 as ExtINT and ISA IRQ 0
// arrives on 2; every other IRQ arrives on the input of its number.
void MakeIsaTemplateOnce() {
  if (IsaInterruptTemplate[0].EntryType == MP_ENTRY_IO_INTERRUPT) return;
  for (UINT8 Input = 0; Input < ISA_IRQ_COUNT; ++Input) {
    MP_IO_INTERRUPT_ENTRY& Entry = IsaInterruptTemplate[Input];
    Entry.EntryType = MP_ENTRY_IO_INTERRUPT;
    Entry.Flags = MP_INT_FLAGS_HIGH_EDGE;
    Entry.SourceBusIrq = Input;
    Entry.DestinationApicId = MP_IO_APIC_ID;
    Entry.DestinationInput = Input;
  }
  IsaInterruptTemplate[0].InterruptType = MP_INT_TYPE_EXTINT;
  IsaInterruptTemplate[2].SourceBusIrq = 0;
}

}  // namespace

EFI_STATUS AddIoInterruptEntries(UINT8** Cursor, UINTN* EntryCount, UINTN* Budget) {
  // A row still waiting for a bridge that is there would have the bridge
  // walk wire the devices behind it by the parent's links.
  EFI_STATUS Status = SettlePlaceholderBuses();
  if (EFI_ERROR(Status)) return Status;
  // Located once for the SCI and the PCI entries' bridge walk. Without it,
  // or with the SCI unread, the table would go out with the SCI edge-
  // triggered and no device behind a bridge: the build fails instead, as
  // the bus pass does on a function it cannot locate.
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* RootBridge = nullptr;
  Status = BootServices->LocateProtocol(&EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, nullptr,
                                        reinterpret_cast<VOID**>(&RootBridge));
  UINT8 SciIrq = NO_SCI_IRQ;
  if (!EFI_ERROR(Status)) Status = ReadSciIrq(RootBridge, &SciIrq);
  if (EFI_ERROR(Status)) return Status;
  // Tested before the template is completed, which then stays as it was.
  if (!MpEntryFits(*Budget, sizeof(IsaInterruptTemplate))) return EFI_OUT_OF_RESOURCES;
  MakeIsaTemplateOnce();
  UINT16 RoutedIrqs = IrqsRoutedToPciLines();

  for (MP_IO_INTERRUPT_ENTRY& Entry : IsaInterruptTemplate) {
    Entry.SourceBusId = IsaBusId;
    if (Entry.SourceBusIrq >= ISA_IRQ_COUNT) continue;
    if (SciIrq != NO_SCI_IRQ && SciIrq == Entry.SourceBusIrq) {
      Entry.Flags |= MP_INT_FLAGS_LOW_LEVEL;
      continue;
    }
    if (IrqHandedToPci(Entry.SourceBusIrq) || (RoutedIrqs >> Entry.SourceBusIrq & 1) != 0) {
      Entry.Flags |= MP_INT_FLAGS_LOW_LEVEL;
    }
  }
  UINT8* InterruptStart = *Cursor;
  WriteMpEntry(Cursor, EntryCount, Budget, IsaInterruptTemplate, sizeof(IsaInterruptTemplate), ISA_IRQ_COUNT);
  return AddPciInterruptEntries(Cursor, EntryCount, Budget, InterruptStart, RootBridge);
}
