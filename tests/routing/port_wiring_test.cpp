// Each board runs the driver with its port's data; what the driver hands out
// must be the wiring the simulator derives from the same port for that
// board's devices: the $PIR row, TranslatePirq's line, the MP interrupt
// entry's input, the I/O APIC, the router and the MP ids.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <tuple>

#include "sim/board.h"
#include "sim/board_port.h"
#include "sim/machine.h"
#include "tools/csmplat/decode/pir_decoder.h"
#include "tools/csmplat/play/flow.h"

namespace {

namespace fs = std::filesystem;

using Pin = std::tuple<uint8_t, uint8_t, uint8_t, uint8_t>;  // bus, device, function, pin 0-3

// The port is copied while the machine lives: a carried port's tables go
// with the machine at the end of the run.
struct Wiring {
  bool Seen = false;
  BOARD_PORT Port{};
  std::string OemId, ProductId;
  size_t Pins = 0;  // functions with an interrupt pin
  std::map<Pin, sim::WiredLine> Lines;
};

// Runs the standard flow and takes the wiring of every pin at its end.
csmplat::RunOutcome RunWithWiring(const std::string& Board, Wiring& W) {
  csmplat::RunOptions Options;
  Options.Board = Board;
  Options.OnStep = [&](sim::Machine& M, const std::string& Step) {
    if (!Step.empty()) return;
    W.Seen = true;
    W.Port = sim::PortOf(M);
    W.OemId.assign(W.Port.OemId, 8);
    W.ProductId.assign(W.Port.ProductId, 12);
    for (const sim::PciFunction& F : M.PciFunctions()) {
      uint8_t PinByte = F.Config[0x3D];
      if (PinByte < 1 || PinByte > 4) continue;
      ++W.Pins;
      auto Line = sim::WiredLineOf(M, W.Port, F.Bus, F.Device, static_cast<uint8_t>(PinByte - 1));
      if (Line) W.Lines[{F.Bus, F.Device, F.Function, static_cast<uint8_t>(PinByte - 1)}] = *Line;
    }
  };
  return csmplat::RunBoard(Options);
}

std::string Name(const Pin& P) {
  char Text[32];
  std::snprintf(Text, sizeof Text, "%02x:%02x.%x INT%c", std::get<0>(P), std::get<1>(P), std::get<2>(P),
                'A' + std::get<3>(P));
  return Text;
}

std::vector<std::string> EveryBoard() {
  std::vector<std::string> Boards;
  for (const auto& [Name, Text] : sim::BuiltinBoards()) Boards.push_back(Name);
  for (auto& E : fs::directory_iterator(fs::path(CSM_SOURCE_DIR) / "tests" / "boards")) {
    if (E.path().extension() == ".json") Boards.push_back(E.path().string());
  }
  return Boards;
}

class PortWiring : public testing::TestWithParam<std::string> {};

TEST_P(PortWiring, TheDriverHandsOutTheWiringOfItsPort) {
  Wiring W;
  csmplat::RunOutcome Out = RunWithWiring(GetParam(), W);
  ASSERT_TRUE(Out.Loaded);
  ASSERT_TRUE(W.Seen);
  const BOARD_PORT& Port = W.Port;
  const uint8_t* Legacy = Out.Memory.data();
  std::vector<csmplat::Finding> Findings;

  auto PirAt = csmplat::FindPirTables(Legacy, Out.Memory.size());
  ASSERT_FALSE(PirAt.empty());
  auto Pir = csmplat::DecodePirTable(Legacy + PirAt[0], csmplat::kLegacyEnd - PirAt[0], PirAt[0], Findings);
  ASSERT_TRUE(Pir);
  EXPECT_EQ(Pir->CompatibleVendor, Port.CompatibleVid);
  EXPECT_EQ(Pir->CompatibleDevice, Port.CompatibleDid);
  EXPECT_EQ(Pir->Slots.size(), Port.RowCount);

  std::optional<csmplat::MpTable> Mp;
  auto Pointers = csmplat::FindMpFloatingPointers(Legacy, Out.Memory.size());
  if (!Pointers.empty()) {
    auto Fp = csmplat::DecodeMpFloatingPointer(Legacy + Pointers[0], Pointers[0], Findings);
    if (Fp && Fp->TablePointer != 0) {
      Mp = csmplat::DecodeMpTableAt(Legacy, Out.Memory.size(), Fp->TablePointer, Findings);
    }
  }
  if (Mp) {
    ASSERT_EQ(Mp->IoApics.size(), 1u);
    EXPECT_EQ(Mp->IoApics[0].Id, Port.IoApicId);
    EXPECT_EQ(Mp->IoApics[0].Address, Port.IoApicAddress);
    EXPECT_EQ(Mp->OemId, W.OemId);
    EXPECT_EQ(Mp->ProductId, W.ProductId);
  }

  // Every board but one of bridges alone has pins, and most are wired.
  EXPECT_GE(W.Lines.size() * 2, W.Pins);
  for (const auto& [P, Line] : W.Lines) {
    SCOPED_TRACE(Name(P));
    auto [Bus, Device, Function, PinIndex] = P;
    if (Line.OwnRow) {
      const csmplat::PirSlot* Row = nullptr;
      for (const csmplat::PirSlot& S : Pir->Slots) {
        if (Row == nullptr && S.Bus == Bus && S.Device() == Device) Row = &S;
      }
      ASSERT_NE(Row, nullptr) << "no $PIR row for the device";
      EXPECT_EQ(Row->Pins[PinIndex].Link, Line.Link) << "$PIR link";
      bool Answered = false;
      for (const csmplat::RoutingDecision& D : Out.Decisions) {
        if (D.Bus != Bus || D.Device != Device || D.Function != Function || D.Pin != PinIndex) continue;
        Answered = D.Answered;
        if (D.Answered) {
          EXPECT_EQ(D.Pirq, Line.Pirq) << "TranslatePirq's line";
        }
      }
      EXPECT_TRUE(Answered) << "TranslatePirq left the pin unanswered";
    }
    if (!Mp) continue;
    bool Found = false;
    for (const csmplat::MpInterrupt& E : Mp->IoInterrupts) {
      if (E.SourceBus != Bus || E.SourceIrq != (Device << 2 | PinIndex)) continue;
      Found = true;
      EXPECT_EQ(E.DestinationInput, 16 + Line.Pirq) << "MP interrupt entry's input";
      EXPECT_EQ(E.DestinationId, Port.IoApicId) << "MP interrupt entry's I/O APIC";
    }
    EXPECT_TRUE(Found) << "no MP interrupt entry";
  }
}

INSTANTIATE_TEST_SUITE_P(Boards, PortWiring, testing::ValuesIn(EveryBoard()),
                         [](const testing::TestParamInfo<std::string>& Info) {
                           return fs::path(Info.param).stem().string();
                         });

}  // namespace

namespace {

// A port a board carries is outside input: what would let the driver read
// past its tables, or stand for no line, is refused where it is written.
TEST(CarriedPort, AFaultIsNamedByItsField) {
  auto Board = [](const std::string& PortFields) {
    return "{\"name\": \"x\", \"port\": {\"name\": \"p\", \"router\": \"00:1f.0\", \"io_apic\": {\"id\": 2}" +
           PortFields + "}}";
  };
  const std::string Row = R"({"bus": 0, "device": 1, "links": [96, 0, 0, 0], "irqs": "0x0C00", "slot": 0})";
  std::string ThirtyThree;
  for (int I = 0; I < 33; ++I) ThirtyThree += (I ? ", " : "") + Row;
  struct Case {
    std::string Text, Field;
  } Cases[] = {
      {R"({"name": "x", "port": "nowhere"})", "port"},
      {Board(""), "port.rows"},
      {Board(", \"rows\": [" + ThirtyThree + "]"), "port.rows"},
      {Board(R"(, "rows": [{"bus": 0, "device": 1, "links": [96, 0, 0], "irqs": 0, "slot": 0}])"), "port.rows[0].links"},
      {Board(R"(, "rows": [{"bus": 0, "device": 1, "links": ["0x64", 0, 0, 0], "irqs": 0, "slot": 0}])"),
       "port.rows[0].links[0]"},
      {Board(R"(, "rows": [{"bus": 0, "device": 32, "links": [96, 0, 0, 0], "irqs": 0, "slot": 0}])"),
       "port.rows[0].device"},
      {Board(", \"rows\": [" + Row + R"(], "bridges": [{"placeholder": "0xE0", "location": "00:1c.0"}])"),
       "port.bridges[0].placeholder"},
      {Board(", \"rows\": [" + Row + R"(], "placeholders": {"first": "0xE1", "last": "0xE0"})"), "port.placeholders.last"},
      {Board(", \"rows\": [" + Row + R"(], "irq_priorities": [16])"), "port.irq_priorities[0]"},
      {Board(", \"rows\": [" + Row + R"(], "wiring": 1)"), "port.wiring"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Text);
    sim::Machine M;
    try {
      sim::LoadBoard(M, C.Text, sim::BoardContext{"bad.json", ""});
      ADD_FAILURE() << "accepted";
    } catch (const sim::BoardError& Error) {
      EXPECT_EQ(Error.Field, C.Field) << Error.what();
    }
  }
}

// Ids shorter than the MP header's fields are padded, never read past.
TEST(CarriedPort, ShortIdsArePadded) {
  sim::Machine M;
  sim::LoadBoard(M, R"({"name": "x", "port": {"name": "p", "router": "00:1f.0", "io_apic": {"id": 2}, "oem_id": "AB",
                       "rows": [{"bus": 0, "device": 1, "links": [96, 0, 0, 0], "irqs": 0, "slot": 0}]}})",
                 sim::BoardContext{"short.json", ""});
  EXPECT_EQ(std::string(sim::PortOf(M).OemId), "AB      ");
  EXPECT_EQ(std::string(sim::PortOf(M).ProductId), std::string(12, ' '));
  EXPECT_EQ(BoardPort().OemId, sim::PortOf(M).OemId);
}

}  // namespace
