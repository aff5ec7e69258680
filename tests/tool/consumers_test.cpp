// The consumer models: how Linux in APIC and PIC mode and FreeBSD route a
// pin through small tables built here, where each consumer finds the
// floating pointer, and the answers of all three held against a board's
// wiring, on tables the driver built when it numbered MP buses in the order
// they were first seen (kept in tests/tool/fixtures/).
#include "tools/csmplat/judge/consumers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/machine.h"
#include "tools/csmplat/decode/mp_view.h"
#include "tools/csmplat/judge/validate.h"
#include "tools/csmplat/play/flow.h"
#include "tools/csmplat/report/graph.h"

namespace {

using csmplat::ConsumerAnswer;
using csmplat::DevicePin;
using csmplat::Finding;
using csmplat::MpBus;
using csmplat::MpInterrupt;
using csmplat::MpTable;
using csmplat::PciFunctionView;
using csmplat::Severity;
using ::testing::HasSubstr;

// Interrupt types of an MP interrupt entry. The models route a PCI pin only through kInt, and
// kExtInt is here to build an entry they have to pass over.
constexpr uint8_t kInt = 0, kExtInt = 3;
// Pins count from 0 here, as in DevicePin and in the low two bits of an MP source IRQ. A
// function's InterruptPin counts from 1 instead, so INTB is kB (1) here and 2 there.
constexpr uint8_t kA = 0, kB = 1, kC = 2, kD = 3;

// Bus 0 holds the root port 00:1c.0 (to bus 2); bus 2 the bridge 02:03.0
// (to bus 3).
struct Topology {
  // Holds only the bridges. The devices behind them are named by the DevicePin of each case, so a
  // case may ask about a device this board does not list.
  csmplat::BoardView Board;
  Topology() {
    auto Bridge = [](uint8_t Bus, uint8_t Device, uint8_t Secondary) {
      PciFunctionView F;
      F.Bus = Bus;
      F.Device = Device;
      F.Bridge = true;
      F.Secondary = Secondary;
      return F;
    };
    Board.Functions = {Bridge(0, 0x1C, 2), Bridge(2, 3, 3)};
  }
  // Gives the models their way upwards: from a bus number to the bridge that leads to it, derived
  // from the Secondary numbers set above. Bus 0 has no bridge above it, so a search that reaches
  // it without a match ends there.
  csmplat::BridgeAbove Up() const { return csmplat::BridgesOf(Board); }
};

// Builds one I/O interrupt entry for a PCI source. The source IRQ byte holds the device number
// above a two-bit pin: device 5 INTB is 5 << 2 | 1 = 21. The cast is required, because the shift
// yields an int and braces refuse the narrowing. Apic defaults to 2, the id of the one I/O APIC
// that Table declares; any other id makes an entry that leads to no known I/O APIC.
MpInterrupt Entry(uint8_t Bus, uint8_t Device, uint8_t Pin, uint8_t Input, uint8_t Type = kInt, uint8_t Apic = 2) {
  return {3, Type, 0x0F, Bus, static_cast<uint8_t>(Device << 2 | Pin), Apic, Input};
}

// Wraps buses and entries into a table with a single I/O APIC, id 2. Entry's default Apic has to
// stay equal to that id, or the cases that expect an input would find none.
MpTable Table(std::vector<MpBus> Buses, std::vector<MpInterrupt> Entries) {
  MpTable T;
  T.Buses = std::move(Buses);
  T.IoApics = {{2, 0x20, 1, 0xFEC00000}};
  T.IoInterrupts = std::move(Entries);
  return T;
}

// Bus types are six characters padded with spaces, as in an MP bus entry. Id 1 is left out and id
// 4 is ISA, so the PCI ids equal the bus numbers of Topology and the first PCI id is 0. FreeBSD's
// rule of bus number plus first PCI id therefore names the same ids as Linux's here.
const std::vector<MpBus> kPciBuses = {{0, "PCI   "}, {2, "PCI   "}, {3, "PCI   "}, {4, "ISA   "}};

// One question to an APIC-mode model, shared by the Linux and FreeBSD tests so that their
// different rules can be read side by side.
struct ApicCase {
  const char* What;
  std::vector<MpBus> Buses;
  std::vector<MpInterrupt> Entries;
  DevicePin Pin;
  int Input;  // -1: no answer
};

// Text for a failed expectation: the model's own explanation, led by the input it chose or by
// "none".
std::string Describe(const ConsumerAnswer& A) {
  return (A.Found ? "input " + std::to_string(A.Input) + ": " : "none: ") + A.Text;
}

TEST(LinuxApic, FindsItsEntryByBusNumberSlotAndPin) {
  // On the way up, each bridge turns the pin by the number of the device below it: new pin = (pin
  // + device) mod 4. In the two-bridge case, 03:02.0 INTA becomes (0 + 2) = INTC at 02:03.0, then
  // (2 + 3) mod 4 = INTB at 00:1c.0, whose entry names input 17. The entries for INTA and INTC of
  // the root port are decoys that show a missed or wrong rotation as 16 or 18.
  const ApicCase Cases[] = {
      {"the exact pin, past an earlier entry of the slot",
       kPciBuses,
       {Entry(0, 5, kA, 16), Entry(0, 5, kB, 17)},
       {0, 5, 0, kB},
       17},
      {"no exact pin: the first entry of the slot",
       kPciBuses,
       {Entry(0, 5, kC, 18), Entry(0, 5, kD, 19)},
       {0, 5, 0, kA},
       18},
      {"the id of the bus number, not its position",
       {{0, "PCI   "}, {1, "PCI   "}, {2, "PCI   "}},
       {Entry(1, 0, kA, 20), Entry(2, 0, kA, 21)},
       {2, 0, 0, kA},
       21},
      {"an id declared ISA is no PCI bus: up to the root port",
       {{0, "PCI   "}, {2, "ISA   "}},
       {Entry(2, 0, kA, 20), Entry(0, 0x1C, kA, 16)},
       {2, 0, 0, kA},
       16},
      {"an id no bus entry declares counts as PCI", {{0, "PCI   "}}, {Entry(2, 0, kA, 20)}, {2, 0, 0, kA}, 20},
      {"up two bridges, the pin rotated by each device number",
       kPciBuses,
       {Entry(0, 0x1C, kA, 16), Entry(0, 0x1C, kB, 17), Entry(0, 0x1C, kC, 18)},
       {3, 2, 0, kA},
       17},
      {"an entry to an I/O APIC the table lacks is skipped",
       kPciBuses,
       {Entry(0, 5, kA, 16, kInt, 7)},
       {0, 5, 0, kA},
       -1},
      {"only INT entries route", kPciBuses, {Entry(0, 5, kA, 16, kExtInt)}, {0, 5, 0, kA}, -1},
      {"nothing on the root bus: no answer", kPciBuses, {Entry(0, 6, kA, 16)}, {0, 5, 0, kA}, -1},
  };
  Topology T;
  for (const ApicCase& C : Cases) {
    ConsumerAnswer A = csmplat::LinuxApicAnswer(Table(C.Buses, C.Entries), T.Up(), C.Pin);
    // A missing answer is folded into -1, which no input number can equal, so one comparison
    // covers both whether an entry was found and which one.
    EXPECT_EQ(A.Found ? A.Input : -1, C.Input) << C.What << ": " << Describe(A);
  }
}

TEST(FreeBsd, MatchesBusNumberPlusTheFirstPciIdAndTheExactPin) {
  // The first case separates bus numbers from bus ids: the first PCI id is 1, so bus 0 is looked
  // up as id 0 + 1 = 1 and gives input 16, while the entry of id 0 belongs to the ISA bus. In the
  // case that asks the parent, 02:01.0 INTA turns into (0 + 1) = INTB at 00:1c.0 and gives 17. One
  // entry on bus 2, even for another device, is enough to prevent that climb.
  const ApicCase Cases[] = {
      {"bus number + pci0, where the ISA bus takes id 0",
       {{0, "ISA   "}, {1, "PCI   "}, {3, "PCI   "}},
       {Entry(0, 5, kA, 20), Entry(1, 5, kA, 16)},
       {0, 5, 0, kA},
       16},
      {"no fuzzy match of the slot", kPciBuses, {Entry(0, 5, kB, 17)}, {0, 5, 0, kA}, -1},
      {"a bridge whose bus has entries routes by them alone",
       kPciBuses,
       {Entry(2, 7, kA, 20), Entry(0, 0x1C, kA, 16)},
       {2, 0, 0, kA},
       -1},
      {"a bridge whose bus has none rotates and asks its parent",
       kPciBuses,
       {Entry(0, 0x1C, kA, 16), Entry(0, 0x1C, kB, 17)},
       {2, 1, 0, kA},
       17},
      {"a bus entry of another type does not route by the table",
       {{0, "PCI   "}, {2, "EISA  "}},
       {Entry(2, 0, kA, 20), Entry(0, 0x1C, kA, 16)},
       {2, 0, 0, kA},
       16},
      {"one source to two inputs has no answer",
       kPciBuses,
       {Entry(0, 5, kA, 16), Entry(0, 5, kA, 17)},
       {0, 5, 0, kA},
       -1},
      {"the same input twice is one answer", kPciBuses, {Entry(0, 5, kA, 16), Entry(0, 5, kA, 16)}, {0, 5, 0, kA}, 16},
      {"no PCI bus at all", {{0, "ISA   "}}, {Entry(0, 5, kA, 16)}, {0, 5, 0, kA}, -1},
  };
  Topology T;
  for (const ApicCase& C : Cases) {
    ConsumerAnswer A = csmplat::FreeBsdAnswer(Table(C.Buses, C.Entries), T.Up(), C.Pin);
    EXPECT_EQ(A.Found ? A.Input : -1, C.Input) << C.What << ": " << Describe(A);
  }
  // In the table above, two conflicting inputs and a missing entry both read as -1. The text is
  // checked separately so that the two reasons cannot be mixed up.
  ConsumerAnswer Twice =
      csmplat::FreeBsdAnswer(Table(kPciBuses, {Entry(0, 5, kA, 16), Entry(0, 5, kA, 17)}), T.Up(), {0, 5, 0, kA});
  EXPECT_THAT(Twice.Text, HasSubstr("naming 2 inputs, which stops it at an assertion"));
}

TEST(LinuxPic, TakesTheRowOfTheDeviceOrOfABridgeAboveAndAsksTheRouter) {
  // Builds a $PIR slot entry with one link value for each of the four pins. DeviceByte is device
  // << 3 | function, so rows for two functions of one device can stand side by side, as device 5
  // shows with functions 0 and 2.
  auto Row = [](uint8_t Bus, uint8_t DeviceByte, std::array<uint8_t, 4> Links) {
    csmplat::PirSlot S;
    S.Bus = Bus;
    S.DeviceByte = DeviceByte;
    for (size_t I = 0; I < 4; ++I) S.Pins[I] = {Links[I], 0x8C80};
    return S;
  };
  csmplat::PirTable Pir;
  Pir.RouterBus = 0;
  // The router's address uses the same device << 3 | function form, here 00:1f.0. It must name the
  // device that AtRouter answers for, or no route register can be read.
  Pir.RouterDevFun = 0x1F << 3;
  Pir.Slots = {Row(0, 0x1C << 3, {0x60, 0x61, 0x62, 0x63}), Row(0, 5 << 3, {0x68, 0, 0, 0}),
               Row(0, 5 << 3 | 2, {0x69, 0, 0, 0}), Row(0, 6 << 3, {0xF9, 0, 0, 0}), Row(0, 7 << 3, {0x6B, 0, 0, 0})};
  // Configuration space of the router, where a link value is the offset of its route register.
  // Register 0xF9 stays 0, so the IRQ 9 expected for link 0xF9 can only come from the link value
  // itself.
  std::array<uint8_t, 256> Router{};
  Router[0x60] = 11, Router[0x61] = 10, Router[0x68] = 5, Router[0x69] = 7, Router[0x6B] = 0x80;
  // Answers for the router alone and gives null for every other device. It returns a pointer to
  // the local array, so Router has to live as long as the lambda is used.
  csmplat::RouterConfig AtRouter = [&](uint8_t Bus, uint8_t Device, uint8_t Function) {
    return Bus == 0 && Device == 0x1F && Function == 0 ? &Router : nullptr;
  };
  // The bridge case follows the same path as in APIC mode: 03:02.0 INTA arrives at 00:1c.0 as
  // INTB, whose link 0x61 holds IRQ 10. A link whose register reads 0x80 still counts as found,
  // with IRQ 0, which is why Link and Irq are compared separately.
  struct Case {
    const char* What;
    DevicePin Pin;
    int Link, Irq;  // Link -1: no answer
  } Cases[] = {
      {"the device's row and the router's register of its link", {0, 0x1C, 0, kB}, 0x61, 10},
      {"another function: the first row of the device", {0, 5, 1, kA}, 0x68, 5},
      {"the row of the function itself first", {0, 5, 2, kA}, 0x69, 7},
      {"link 0: not connected", {0, 5, 0, kB}, -1, 0},
      {"a link 0xFn names its IRQ", {0, 6, 0, kA}, 0xF9, 9},
      {"a route register of 16 or more holds no IRQ", {0, 7, 0, kA}, 0x6B, 0},
      {"behind two bridges, rotated at each", {3, 2, 0, kA}, 0x61, 10},
      {"no row at all", {0, 9, 0, kA}, -1, 0},
  };
  Topology T;
  for (const Case& C : Cases) {
    ConsumerAnswer A = csmplat::LinuxPicAnswer(Pir, AtRouter, T.Up(), C.Pin);
    EXPECT_EQ(A.Found ? A.Link : -1, C.Link) << C.What << ": " << A.Text;
    EXPECT_EQ(A.Irq, C.Irq) << C.What << ": " << A.Text;
  }
}

// A 1 MiB image holding valid floating pointers at the given places.
struct Image {
  std::vector<uint8_t> Bytes = std::vector<uint8_t>(0x100000, 0);
  // Fills in the two words of the BIOS data area that steer the search, low byte first: the EBDA
  // segment at 0x40E and the size of base memory in KiB at 0x413. 639 is 0x27F and is stored as
  // 0x7F, 0x02.
  Image(uint16_t EbdaSegment, uint16_t BaseKiB) {
    Bytes[0x40E] = static_cast<uint8_t>(EbdaSegment), Bytes[0x40F] = static_cast<uint8_t>(EbdaSegment >> 8);
    Bytes[0x413] = static_cast<uint8_t>(BaseKiB), Bytes[0x414] = static_cast<uint8_t>(BaseKiB >> 8);
  }
  // Writes a 16-byte floating pointer whose bytes sum to 0 modulo 256. The sum runs over byte 10
  // as well, so that byte must still be 0 on entry: place each pointer on fresh bytes. With Table
  // and Default 0 the other bytes sum to 0x160, so byte 10 becomes 0xA0.
  void Pointer(uint32_t At, uint8_t Default = 0, uint32_t Table = 0) {
    uint8_t* P = Bytes.data() + At;
    std::copy_n("_MP_", 4, P);
    for (int I = 0; I < 4; ++I) P[4 + I] = static_cast<uint8_t>(Table >> (8 * I));
    P[8] = 1, P[9] = 4, P[11] = Default;
    uint8_t Sum = 0;
    for (int I = 0; I < 16; ++I) Sum = static_cast<uint8_t>(Sum + P[I]);
    P[10] = static_cast<uint8_t>(-Sum);
  }
  // Runs the search over the image and returns what it reported. A caller who also needs to know
  // which pointer and table each consumer chose passes Tables.
  std::vector<Finding> Findings(csmplat::ConsumerTables* Tables = nullptr) {
    std::vector<Finding> F;
    csmplat::ConsumerTables T = csmplat::FindConsumerTables(Bytes.data(), Bytes.size(), 0, std::nullopt, F);
    if (Tables != nullptr) *Tables = T;
    return F;
  }
};

// One line for each finding, in order, with rule, level and place but without the message. An
// empty list gives an empty string, so comparing with "" states that nothing was found.
std::string Rules(const std::vector<Finding>& Findings) {
  std::string Text;
  for (const Finding& F : Findings)
    Text += F.Rule + (F.Level == Severity::Violation ? " (violation) " : " (warning) ") + F.Where + "\n";
  return Text;
}

// Linux looks at fixed places, among them the KiB at 639 KiB, while the others follow the EBDA
// segment and the base memory size. In the first case the EBDA starts at 0x9F800, so its first KiB
// ends just below the pointer at 639 * 1024 = 0x9FC00, and only Linux sees it. In the second,
// 0x7FC00 is the last KiB of 512 KiB, a place Linux does not search.
TEST(FloatingPointer, EachConsumerSearchesInItsOwnOrder) {
  struct Case {
    const char* What;
    // Ebda is a real-mode segment, so 0x9F80 stands for address 0x9F800; 0 means the image names
    // no EBDA.
    uint16_t Ebda, BaseKiB;
    std::vector<uint32_t> Pointers;
    const char* Rules;
  } Cases[] = {
      {"639 KiB with the EBDA lower: Linux alone",
       0x9F80,
       639,
       {0x9FC00},
       "mp.fp.missed-by-freebsd (violation) MP floating pointer at 0x9FC00\n"},
      {"the top of 512 KiB of base memory: all but Linux",
       0,
       512,
       {0x7FC00},
       "mp.fp.missed-by-linux (violation) MP floating pointer at 0x7FC00\n"},
      {"the first KiB: Linux alone",
       0,
       640,
       {0x200},
       "mp.fp.missed-by-freebsd (violation) MP floating pointer at 0x200\n"},
      {"the EBDA first for the specification, the F-segment first for Linux",
       0x9F80,
       639,
       {0x9F800, 0xF5A00},
       "mp.fp.consumers-differ (warning) MP floating pointer\n"},
      {"one in the EBDA at 639 KiB: the same for all", 0x9FC0, 639, {0x9FC00}, ""},
      {"one in the F-segment: the same for all", 0x9FC0, 639, {0xF5A00}, ""},
  };
  for (const Case& C : Cases) {
    Image I(C.Ebda, C.BaseKiB);
    for (uint32_t At : C.Pointers) I.Pointer(At);
    EXPECT_EQ(Rules(I.Findings()), C.Rules) << C.What;
  }
}

// Linux takes the F-segment's pointer, the others the EBDA's: the table
// only Linux reads is judged too, and named so.
TEST(FloatingPointer, ATableOnlyLinuxReadsIsJudged) {
  Image I(0x9F80, 639);
  I.Pointer(0x9F800, 0, 0xF8000);
  I.Pointer(0xF5A00, 0, 0xF9000);
  // Spoils the signature of the table that only the F-segment pointer leads to. The finding about
  // the header can then come only from reading Linux's table.
  std::copy_n("PCMX", 4, I.Bytes.begin() + 0xF9000);
  csmplat::ConsumerTables Tables;
  std::vector<Finding> F = I.Findings(&Tables);
  EXPECT_EQ(Tables.Linux.Pointer, 0xF5A00u);
  EXPECT_EQ(Tables.Spec.Pointer, 0x9F800u);
  // Stops the test here when the count is off, since both elements are indexed below.
  ASSERT_EQ(F.size(), 2u) << Rules(F);
  EXPECT_THAT(F[0].Message, HasSubstr("they name different tables, at 0xF9000 and 0xF8000"));
  EXPECT_EQ(F[1].Where, "the MP table Linux reads, MP table header");
  EXPECT_THAT(F[1].Message, HasSubstr("expected \"PCMP\""));
}

TEST(FloatingPointer, ADefaultConfigurationBesideATablePointerIsAWarningAndHidesTheTable) {
  Image I(0x9FC0, 639);
  I.Pointer(0xF5A00, 5, 0xF8260);
  csmplat::ConsumerTables Tables;
  std::vector<Finding> F = I.Findings(&Tables);
  EXPECT_EQ(Rules(F), "mp.fp.default-config (warning) MP floating pointer at 0xF5A00\n");
  EXPECT_THAT(F.front().Message, HasSubstr("default configuration 5 beside a table pointer (0xF8260)"));
  EXPECT_EQ(Tables.Linux.Default, 5);
  // The table is left unset although the pointer carries an address: a default configuration other
  // than 0 takes its place for Linux and for the specification's search alike.
  EXPECT_FALSE(Tables.Linux.Table);
  EXPECT_FALSE(Tables.Spec.Table);
  Image Plain(0x9FC0, 639);
  Plain.Pointer(0xF5A00, 5, 0);  // a default configuration alone is what it should be
  EXPECT_EQ(Rules(Plain.Findings()), "");
}

// Reads a table kept as hex text: two digits a byte with nothing between them, so "5043" gives
// 0x50, 0x43. Empty lines and lines starting with # are skipped, and a single character left at a
// line's end is dropped. A file that cannot be opened gives no bytes, which RunWithTable reports
// through its check for an empty table.
std::vector<uint8_t> Fixture(const std::string& Name) {
  std::ifstream In(std::string(CSM_SOURCE_DIR) + "/tests/tool/fixtures/" + Name);
  std::vector<uint8_t> Bytes;
  for (std::string Line; std::getline(In, Line);) {
    if (Line.empty() || Line[0] == '#') continue;
    for (size_t I = 0; I + 1 < Line.size(); I += 2)
      Bytes.push_back(static_cast<uint8_t>(std::stoul(Line.substr(I, 2), nullptr, 16)));
  }
  return Bytes;
}

// A run of a built-in board whose placed MP table is replaced by a fixture.
struct RunWithTable {
  csmplat::RunOutcome Run;
  // Only the memory image changes. The floating pointer stays where the driver put it and still
  // leads to the replaced bytes, while Run.Report goes on describing the driver's own table, so
  // judgements of the fixture have to read Run.Memory.
  RunWithTable(const std::string& Board, const std::string& TableFixture) {
    csmplat::RunOptions O;
    O.Board = Board;
    Run = csmplat::RunBoard(O);
    std::vector<uint8_t> Table = Fixture(TableFixture);
    uint32_t Pointer = Run.Report["mp"]["floating_pointer_address"];
    uint32_t At = Run.Report["mp"]["table_address"];
    EXPECT_FALSE(Table.empty());
    EXPECT_LE(At + Table.size(), Run.Memory.size());
    std::copy(Table.begin(), Table.end(), Run.Memory.begin() + At);
    EXPECT_EQ(Pointer % 16, 0u);
  }
  // Reads both tables back from the patched memory and judges them against the board's wiring.
  // Whatever the readers and the search report goes to Ignored, so the result holds the consumers'
  // findings alone.
  std::vector<Finding> Consumers() const {
    std::vector<Finding> Ignored;
    csmplat::MpInMemory Mp = csmplat::ReadMpFromMemory(Run.Memory.data(), Run.Memory.size(), Ignored);
    auto Pir = csmplat::ReadPirFromMemory(Run.Memory.data(), Run.Memory.size(), Ignored).Table;
    csmplat::ConsumerTables Tables =
        csmplat::FindConsumerTables(Run.Memory.data(), Run.Memory.size(), 0, Mp.Table, Ignored);
    return csmplat::JudgeConsumersOnBoard(Run.Board, Run.Wiring, Tables, Pir);
  }
};

// The old numbering, as the issue measured it: three pins of the reference
// board on other inputs under Linux's rule, two devices of the server
// board with no entry at all. FreeBSD reads the same ids the same way; in
// PIC mode $PIR is right.
TEST(ConsumersOnTheBoard, NameEveryPinTheOldBusNumberingSendsAstray) {
  // Rule and Where have to match exactly, while Says needs to be only a part of the message.
  struct Expected {
    const char* Rule;
    const char* Where;
    const char* Says;
  };
  // Each pin yields Linux's finding and then FreeBSD's. For 07:02.0 INTA the way up is (0 + 2) =
  // INTC at 05:00.0, then (2 + 0) = INTC at 00:1c.3, hence input 18. For 07:04.0 the pin comes
  // back to INTA, as (0 + 4) mod 4 = 0. PIRQA to PIRQH sit at inputs 16 to 23, so PIRQF is 21.
  struct Case {
    const char* Board;
    const char* Table;
    std::vector<Expected> Findings;
  } Cases[] = {
      {"reference",
       "reference_buses_in_order_seen.mp",
       {{"consumer.linux-apic.wrong-input", "INTA of 04:00.0",
         "Linux in APIC mode sends it to I/O APIC 2 input 19 (MP entry from bus id 4, dev 0x00 INTA); the board wires "
         "it to PIRQC: I/O APIC input 18, IRQ 9"},
        {"consumer.freebsd.wrong-input", "INTA of 04:00.0", "FreeBSD sends it to I/O APIC 2 input 19"},
        {"consumer.linux-apic.wrong-input", "INTA of 07:02.0",
         "sends it to I/O APIC 2 input 18 (through bridge 05:00.0 INTC, bridge 00:1c.3 INTC: MP entry from bus id 0, "
         "dev 0x1C INTC); the board wires it (by the row of 05:00 INTC) to PIRQB: I/O APIC input 17"},
        {"consumer.freebsd.no-entry", "INTA of 07:02.0", "so the device gets no interrupt"},
        {"consumer.linux-apic.wrong-input", "INTA of 07:04.0", "sends it to I/O APIC 2 input 16"},
        {"consumer.freebsd.no-entry", "INTA of 07:04.0",
         "the board wires it (by the row of 05:00 INTA) to PIRQD: I/O APIC input 19"}}},
      {"server",
       "server_buses_in_order_seen.mp",
       {{"consumer.linux-apic.no-entry", "INTA of 06:00.0",
         "Linux in APIC mode finds no MP I/O interrupt entry from bus id 6 for the slot, nor for a bridge above it, so "
         "the device gets no interrupt; the board wires it to PIRQF: I/O APIC input 21"},
        {"consumer.freebsd.no-entry", "INTA of 06:00.0", "FreeBSD finds no MP I/O interrupt entry from bus id 6"},
        {"consumer.linux-apic.no-entry", "INTA of 06:05.0", "the board wires it to PIRQC: I/O APIC input 18"},
        {"consumer.freebsd.no-entry", "INTA of 06:05.0", "source IRQ 20 (dev 0x05 INTA)"}}},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Board);
    std::vector<Finding> Found = RunWithTable(C.Board, C.Table).Consumers();
    // Findings are compared by position, so the counts must agree first. A mismatch leaves the
    // whole test, and the boards after it are not tried.
    ASSERT_EQ(Found.size(), C.Findings.size()) << Rules(Found);
    for (size_t I = 0; I < Found.size(); ++I) {
      EXPECT_EQ(Found[I].Level, Severity::Violation);
      EXPECT_EQ(Found[I].Rule, C.Findings[I].Rule);
      EXPECT_EQ(Found[I].Where, C.Findings[I].Where);
      EXPECT_THAT(Found[I].Message, HasSubstr(C.Findings[I].Says));
    }
  }
}

}  // namespace

namespace {

using csmplat::Finding;
using csmplat::Severity;

// The reference board with functions added to its "pci" section.
csmplat::RunOutcome ReferenceWith(const nlohmann::json& Functions) {
  // Starts from the text of the built-in board and edits a parsed copy, so the board other tests
  // load is untouched. The result is handed over as BoardText, since it has no name to load it by.
  std::string Text;
  for (const auto& [Name, Board] : sim::BuiltinBoards()) {
    if (Name == "reference") Text = Board;
  }
  nlohmann::json Board = nlohmann::json::parse(Text);
  for (const auto& F : Functions) Board["pci"].push_back(F);
  csmplat::RunOptions O;
  O.BoardText = Board.dump();
  return csmplat::RunBoard(O);
}

// Keeps the findings whose rule starts with "consumer.", in their order, so that other rules'
// findings on the same run do not disturb the tests below.
std::vector<Finding> ConsumerFindings(const std::vector<Finding>& All) {
  std::vector<Finding> Out;
  for (const Finding& F : All) {
    if (F.Rule.rfind("consumer.", 0) == 0) Out.push_back(F);
  }
  return Out;
}

// With MP bus ids equal to bus numbers every consumer agrees with the
// wiring on every board the project keeps.
TEST(ConsumersOnTheBoard, AgreeWithTheWiringOnEveryBoard) {
  // Board takes either a built-in name or the path of a JSON file, so both kinds go through the
  // same loop.
  std::vector<csmplat::RunOptions> Boards;
  for (const auto& [Name, Text] : sim::BuiltinBoards()) Boards.emplace_back().Board = Name;
  for (const char* Fixture : {"nested_bridges", "placeholder_buses", "eight_lines", "pre_routed_lines"}) {
    Boards.emplace_back().Board = std::string(CSM_SOURCE_DIR) + "/tests/boards/" + Fixture + ".json";
  }
  for (const csmplat::RunOptions& O : Boards) {
    csmplat::RunOutcome Run = csmplat::RunBoard(O);
    EXPECT_EQ(Rules(ConsumerFindings(csmplat::CheckRun(Run))), "") << O.Board;
    // inspect, without the board, sees no consumers disagreeing either
    csmplat::ValidationInput Image{Run.Memory.data(), Run.Memory.size(), nullptr, nullptr};
    EXPECT_EQ(Rules(ConsumerFindings(csmplat::ValidateLegacyMemory(Image))), "") << O.Board;
  }
}

// check and inspect use the models: the old numbering's table named in a
// run, and in the image alone where the $PIR rows say otherwise.
TEST(ConsumersOnTheBoard, CheckAndInspectReportTheOldNumbering) {
  RunWithTable R("reference", "reference_buses_in_order_seen.mp");
  std::vector<Finding> Check = ConsumerFindings(csmplat::CheckRun(R.Run));
  // The full check must pass on what the consumer judgement finds by itself, in the same order.
  // Rules leaves out the message, so only rule, level and place are held equal.
  EXPECT_EQ(Rules(Check), Rules(R.Consumers()));
  csmplat::ValidationInput Image{R.Run.Memory.data(), R.Run.Memory.size(), nullptr, nullptr};
  std::vector<Finding> Inspect = ConsumerFindings(csmplat::ValidateLegacyMemory(Image));
  std::string Found = Rules(Inspect);
  // Buses 3 and 4 took each other's ids: each pin of slot 0 there is sent
  // where its $PIR row does not go.
  EXPECT_THAT(Found, HasSubstr("consumer.image.disagree (violation) INTA of device 04:00\n"));
  EXPECT_THAT(Found, HasSubstr("consumer.image.disagree (violation) INTD of device 03:00\n"));
  // Without a board there is no list of devices, so the slots of $PIR are compared pin by pin and
  // named without a function. That is why the count differs from the six findings of the run,
  // which cover three device pins with two consumers each.
  EXPECT_EQ(Inspect.size(), 8u) << Found;
  EXPECT_THAT(Inspect.front().Message,
              HasSubstr("Linux in APIC mode sends it to I/O APIC 2 input 18 (MP entry from bus id 3, dev 0x00 INTA)"));
  // The other half of the same message: link 0x61 is PIRQB and so input 16 + 1 = 17, against the
  // 18 of the MP entry.
  EXPECT_THAT(
      Inspect.front().Message,
      HasSubstr("Linux in PIC mode uses link 0x61 (PIRQB) of its $PIR slot entry, which reaches I/O APIC input 17"));
}

// A pin no consumer can route: on a run, a warning where the board does not
// wire it either and a violation where it does; the graph draws it and the
// bridges above it in red.
TEST(ConsumersOnTheBoard, APinNoConsumerCanRouteIsNamedAndDrawn) {
  // Adds a bridge at 00:05.0 and a card behind it. The secondary bus is written in decimal, so 11
  // is the bus 0b of the card's location, and interrupt_pin 2 is INTB. The card is device 0, so
  // its pin reaches the bridge unrotated, still without an entry to match.
  csmplat::RunOutcome Run = ReferenceWith(nlohmann::json::parse(R"([
      {"location": "00:05.0", "vendor": "0x8086", "device": "0x0C05", "bridge": {"secondary": 11}},
      {"location": "0b:00.0", "vendor": "0x1000", "device": "0x0030", "class": "0x010000", "interrupt_pin": 2}])"));
  std::vector<Finding> Found = ConsumerFindings(csmplat::CheckRun(Run));
  // A pin that none of the three can route gives one joint finding instead of one for each
  // consumer.
  ASSERT_EQ(Found.size(), 1u) << Rules(Found);
  EXPECT_EQ(Found[0].Level, Severity::Warning);
  EXPECT_EQ(Found[0].Rule, "consumer.pin.unanswered");
  EXPECT_EQ(Found[0].Where, "INTB of 0b:00.0");
  EXPECT_THAT(Found[0].Message,
              HasSubstr("no consumer can route it (Linux in APIC mode finds no MP I/O interrupt entry "
                        "from bus id 11 for the slot, nor for a bridge above it; Linux in PIC mode"));
  EXPECT_THAT(Found[0].Message, HasSubstr("the board's routing rows do not wire it either"));
  std::string Dot = csmplat::RoutingGraph(Run);
  EXPECT_THAT(
      Dot,
      HasSubstr("\"0b:00.0 INTB\" [color=red, fontcolor=red, label=\"0b:00.0 INTB\\nno consumer can route it\"];"));
  EXPECT_THAT(
      Dot, HasSubstr("\"00:05.0\" [shape=trapezium, label=\"00:05.0\\nbridge to bus 0b\", color=red, fontcolor=red];"));
  EXPECT_THAT(Dot, HasSubstr("\"00:05.0\" -> \"0b:00.0 INTB\" [style=dotted, arrowhead=none, color=red];"));
  // Being sent astray is not the same as being unroutable: in this table FreeBSD finds no entry
  // for 07:02.0, but Linux still gets an answer, so the label must not appear.
  EXPECT_THAT(csmplat::RoutingGraph(RunWithTable("reference", "reference_buses_in_order_seen.mp").Run),
              ::testing::Not(HasSubstr("no consumer can route it")));

  // Wired, yet no table routes it: the tables have lost the pin.
  csmplat::BoardView Board;
  // A card at device 5 with InterruptPin 1, which is INTA. It is built by hand so that wiring and
  // tables can contradict each other, which a run of the driver would not readily give.
  PciFunctionView Card;
  Card.Device = 5;
  Card.InterruptPin = 1;
  Board.Functions = {Card};
  csmplat::BoardWiring Wiring;
  Wiring.Lines = {csmplat::WiredLine{1, 10, ""}};
  csmplat::ConsumerTables Tables;
  // Both searches end at the same pointer and the same table, so they raise no difference of their
  // own. The table declares its buses but has no interrupt entries, and Pir below gets no slots,
  // which leaves all three consumers without an answer.
  Tables.Linux.Pointer = Tables.Spec.Pointer = 0xF5A00;
  Tables.Linux.Table = Tables.Spec.Table = Table(kPciBuses, {});
  csmplat::PirTable Pir;
  std::vector<Finding> Lost = csmplat::JudgeConsumersOnBoard(Board, Wiring, Tables, Pir);
  ASSERT_EQ(Lost.size(), 1u) << Rules(Lost);
  // The wiring alone raises the level: the unwired pin above was a warning, while this one is
  // wired and so a violation.
  EXPECT_EQ(Lost[0].Level, Severity::Violation);
  EXPECT_THAT(Lost[0].Message, HasSubstr("; the board wires it to PIRQB: I/O APIC input 17, IRQ 10"));
}

}  // namespace
