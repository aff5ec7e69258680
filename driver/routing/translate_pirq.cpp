// TranslatePirq: which PIRQ line serves a device's interrupt pin and which
// IRQ that line delivers, routing the line from IrqPriorityTable when the
// router has not routed it yet.
#include "entry/startup.h"
#include "lib/helpers.h"
#include "routing/routing.h"
#include "routing/routing_data.h"
#include "uefi/legacy_interrupt.h"

namespace {

// INTA to INTD: the four link entries of a routing row.
constexpr UINT8 PINS_PER_ROW = 4;
// Link values 0x60-0x63 name PIRQ A-D (index 0-3), 0x68-0x6B PIRQ E-H (4-7).
constexpr UINT8 LINK_INDEX_MASK = 0x0F;
constexpr UINT8 LINK_SECOND_BANK_GAP = 4;

UINT8 PirqIndexOfLink(UINT8 Link) {
  UINT8 Index = Link & LINK_INDEX_MASK;
  return Index > LINK_SECOND_BANK_GAP ? static_cast<UINT8>(Index - LINK_SECOND_BANK_GAP) : Index;
}

// The first row of the device. Bus 0, device 0 also matches the empty rows
// at the end (and a bridge reading bus 0 can add more); those rows carry no
// links, so the first match is the one that describes the device. A row
// still holding its placeholder names no live bus, even one of that number.
const EFI_LEGACY_IRQ_ROUTING_ENTRY* FindRow(UINTN PciBus, UINTN PciDevice) {
  for (const EFI_LEGACY_IRQ_ROUTING_ENTRY& Row : IrqRoutingTable) {
    if (!RowAwaitsBus(Row) && Row.Bus == PciBus && Row.Device == PciDevice) return &Row;
  }
  return nullptr;
}

// The first entry that can be handed out: free, or also marked when the
// marks are to be cleared first.
EFI_LEGACY_IRQ_PRIORITY_TABLE_ENTRY* FirstChoosableIrq(bool CountMarked) {
  for (EFI_LEGACY_IRQ_PRIORITY_TABLE_ENTRY& Entry : IrqPriorityTable) {
    if (Entry.Irq != 0 && (Entry.Used == IRQ_FREE || (CountMarked && Entry.Used == IRQ_USED))) return &Entry;
  }
  return nullptr;
}

// Routes the line to the first free IRQ and marks it; when none is free all
// marks are cleared at once and the first entry then free is taken. Only
// once: a table whose IRQs are all 0, or whose marks the caller set to other
// values, has nothing to give even after clearing. The marks change only
// after the router took the route, so a failed WritePirq leaves them as
// they were.
EFI_STATUS RouteLine(EFI_LEGACY_INTERRUPT_PROTOCOL* Interrupt, UINT8 PirqIndex, UINT8* Irq) {
  bool ClearMarks = false;
  EFI_LEGACY_IRQ_PRIORITY_TABLE_ENTRY* Entry = FirstChoosableIrq(false);
  if (Entry == nullptr) {
    ClearMarks = true;
    Entry = FirstChoosableIrq(true);
  }
  // Nothing to route the line to: leave the line and the outputs alone
  // rather than report IRQ 0 as if it were routed.
  if (Entry == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = Interrupt->WritePirq(Interrupt, PirqIndex, Entry->Irq);
  if (EFI_ERROR(Status)) return Status;
  if (ClearMarks) {
    for (EFI_LEGACY_IRQ_PRIORITY_TABLE_ENTRY& Marked : IrqPriorityTable) {
      if (Marked.Used == IRQ_USED) Marked.Used = IRQ_FREE;
    }
  }
  Entry->Used = IRQ_USED;
  *Irq = Entry->Irq;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI TranslatePirq(EFI_LEGACY_BIOS_PLATFORM_PROTOCOL*, UINTN PciBus, UINTN PciDevice, UINTN,
                                UINT8* Pirq, UINT8* PciIrq) {
  // A pin index above 3 lies outside every row: say so rather than answer
  // from bytes that belong to the next link entry or row.
  if (*Pirq >= PINS_PER_ROW) return EFI_INVALID_PARAMETER;

  auto* Interrupt = LocateInterface<EFI_LEGACY_INTERRUPT_PROTOCOL>(&EFI_LEGACY_INTERRUPT_PROTOCOL_GUID);
  // Without the router's protocol no IRQ can be read or routed.
  if (Interrupt == nullptr) return EFI_NOT_FOUND;

  const EFI_LEGACY_IRQ_ROUTING_ENTRY* Row = FindRow(PciBus, PciDevice);
  if (Row == nullptr) return EFI_SUCCESS;

  UINT8 PirqIndex = PirqIndexOfLink(Row->PirqEntry[*Pirq].Pirq);
  // A failed read says nothing about the line: taking it as unrouted would
  // move a line that devices were already told about to another IRQ.
  UINT8 Irq = 0;
  EFI_STATUS Status = Interrupt->ReadPirq(Interrupt, PirqIndex, &Irq);
  if (EFI_ERROR(Status)) return Status;
  if (Irq == 0) {
    Status = RouteLine(Interrupt, PirqIndex, &Irq);
    if (EFI_ERROR(Status)) return Status;
  }
  *PciIrq = Irq;
  *Pirq = PirqIndex;
  return EFI_SUCCESS;
}
