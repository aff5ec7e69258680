// What the operating systems that read the tables make of them: models of
// Linux in APIC mode (the MP table), Linux in PIC mode ($PIR and the
// router) and FreeBSD (the MP table), written from how those consumers are
// documented to behave and apart from the driver's writers, and judged
// against the board's wiring.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/csmplat/decode/mp_decoder.h"
#include "tools/csmplat/decode/pir_decoder.h"
#include "tools/csmplat/play/board_view.h"

namespace csmplat {

// A PCI function's interrupt pin; Pin 0-3 for INTA-INTD.
struct DevicePin {
  uint8_t Bus = 0, Device = 0, Function = 0, Pin = 0;
};

// The bridge whose secondary bus Bus is, or null on a root bus. Consumers
// walk up through it when a device's own bus does not answer.
using BridgeAbove = std::function<const PciFunctionView*(uint8_t Bus)>;
BridgeAbove BridgesOf(const BoardView& Board);

// One consumer's answer for a pin.
struct ConsumerAnswer {
  bool Found = false;
  uint8_t ApicId = 0, Input = 0;  // MP-table consumers: the I/O APIC input they program
  uint8_t Link = 0, Irq = 0;      // Linux in PIC mode: the $PIR link and the IRQ the router holds for it (0: none)
  std::string Text;               // the answer, or why there is none, in words
};

// Linux in APIC mode: the MP I/O interrupt entry of type INT whose source bus
// id equals the device's PCI bus number (an id not declared as another bus
// type), whose slot matches and whose I/O APIC is known; the exact pin
// answers, otherwise the first entry of the slot; with none, the bridge
// above is asked with the pin rotated by the device number.
ConsumerAnswer LinuxApicAnswer(const MpTable& Table, const BridgeAbove& Up, DevicePin Pin);
// FreeBSD: the entry whose source bus id is the bus number plus the id of
// the first PCI bus and whose source IRQ is device x 4 + pin exactly, on the
// root bus and behind every bridge whose secondary bus has entries; other
// bridges rotate the pin and ask their parent.
ConsumerAnswer FreeBsdAnswer(const MpTable& Table, const BridgeAbove& Up, DevicePin Pin);
// Linux in PIC mode: the $PIR slot entry of the device's bus and device
// number (else of a bridge above, the pin rotated), its link, and the IRQ
// the router at the table's router location holds for that link (Router
// returns that function's configuration space, or null when absent).
using RouterConfig = std::function<const std::array<uint8_t, 256>*(uint8_t Bus, uint8_t Device, uint8_t Function)>;
ConsumerAnswer LinuxPicAnswer(const PirTable& Pir, const RouterConfig& Router, const BridgeAbove& Up, DevicePin Pin);

// The MP tables as each consumer finds them in legacy memory: Linux searches
// the first KiB, the last KiB below 640 KiB, the F-segment and only then the
// EBDA; FreeBSD and the MultiProcessor Specification search the EBDA (or the
// top of base memory), then the F-segment. A consumer that finds no
// floating pointer runs without one; one whose pointer asks for a default
// configuration ignores the table (Table null, Default set).
struct ConsumerTable {
  std::optional<uint32_t> Pointer;  // the floating pointer it takes
  std::optional<MpTable> Table;
  uint8_t Default = 0;  // feature byte 1 of that pointer
};
struct ConsumerTables {
  ConsumerTable Linux, Spec;
};
// The floating pointers Linux takes candidates from, in its order.
std::vector<uint32_t> LinuxFloatingPointerCandidates(const uint8_t* Legacy, size_t Size);
// Finds both tables; what differs between the consumers, a default
// configuration beside a table pointer, and the faults of a table only
// Linux reads are appended to Findings. SpecTable is the table check
// already judged (ReadMpFromMemory's), or null.
ConsumerTables FindConsumerTables(const uint8_t* Legacy, size_t Size, uint32_t DumpStart,
                                  const std::optional<MpTable>& SpecTable, std::vector<Finding>& Findings);

// Every consumer's answer for one pin of the board, in the order Linux in
// APIC mode, Linux in PIC mode, FreeBSD; nullopt for a consumer that does
// not read the table that mode needs (no floating pointer, no $PIR).
struct PinAnswers {
  DevicePin Pin;
  std::optional<WiredLine> Wired;
  std::array<std::optional<ConsumerAnswer>, 3> Answers;
  // Some consumer was asked, and none found an answer.
  bool Unanswered() const;
};
std::vector<PinAnswers> AnswerEveryPin(const BoardView& Board, const BoardWiring& Wiring, const ConsumerTables& Tables,
                                       const std::optional<PirTable>& Pir);

// A run: every pin of the board judged for each consumer against the wiring.
std::vector<Finding> JudgeConsumersOnBoard(const BoardView& Board, const BoardWiring& Wiring,
                                           const ConsumerTables& Tables, const std::optional<PirTable>& Pir);
// An image without the board: where the consumers' answers (and the $PIR
// rows) disagree with each other for a device the tables name.
std::vector<Finding> JudgeConsumersInImage(const ConsumerTables& Tables, const std::optional<PirTable>& Pir);

}  // namespace csmplat
