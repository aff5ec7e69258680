// A generated board far larger than the built-in ones, for the benchmarks and
// the growth script: the reference board with 64 processors and, behind its
// four root ports, BusesPerPort buses each (64 in all by default) of bridges
// four deep, each bus carrying DevicesPerBus interrupting functions.
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "sim/board.h"

namespace bench {

inline constexpr int kProcessors = 64;
inline constexpr int kRootPorts = 4;
inline constexpr int kBusesPerPort = 16;
// Root ports of the reference board (00:1c.0 to 00:1c.3) and the first bus
// its own devices leave free.
inline constexpr int kFirstBus = 8;
// At 20 devices per bus the MP build nearly fills the half of its 64 KiB
// work buffer that the base entries may take (3,896 entries); at 22 it no
// longer fits.
inline constexpr int kFillingDevicesPerBus = 20;

inline std::string Location(int Bus, int Device, int Function = 0) {
  char Text[16];
  std::snprintf(Text, sizeof Text, "%02x:%02x.%x", Bus, Device, Function);
  return Text;
}

inline nlohmann::json Bridge(int Bus, int Device, int Secondary, int Subordinate) {
  return {{"location", Location(Bus, Device)},
          {"vendor", "0x8086"},
          {"device", "0x2448"},
          {"bridge", {{"secondary", Secondary}, {"subordinate", Subordinate}}},
          {"interrupt_pin", 1}};
}

// The most buses a root port can take: the last one is bus 255.
inline constexpr int kMostBusesPerPort = (256 - kFirstBus) / kRootPorts;

// The JSON text of the board. Below each root port: a chain of four buses
// (device 0 of each is the bridge to the next), and on each of the first
// three chain buses side bridges (devices 1 on; four by default) to one bus
// each, as many as the port's buses need.
inline std::string LargeBoardJson(int DevicesPerBus, int BusesPerPort = kBusesPerPort) {
  nlohmann::json Board;
  for (const auto& [Name, Text] : sim::BuiltinBoards()) {
    if (Name == sim::kReferenceBoard) Board = nlohmann::json::parse(Text);
  }
  Board["name"] = "large";
  Board["description"] = "generated: 64 processors, 64 buses of bridges four deep";

  nlohmann::json Processors = nlohmann::json::array();
  for (int Number = 0; Number < kProcessors; ++Number) Processors.push_back({{"number", Number}, {"apic_id", Number}});
  Board["processors"] = {{"bootstrap", 0}, {"maximum", kProcessors}, {"list", Processors}};

  // The reference board's own devices behind the root ports go; the ports
  // lead to the generated buses instead.
  nlohmann::json Pci = nlohmann::json::array();
  std::vector<int> ChainBuses;
  for (nlohmann::json Function : Board["pci"]) {
    const std::string At = Function["location"];
    const int Bus = std::stoi(At.substr(0, 2), nullptr, 16);
    if (Bus >= 2 && Bus <= 5) continue;
    if (Bus == 7) continue;
    for (int Port = 0; Port < kRootPorts; ++Port) {
      if (At == Location(0, 0x1c, Port)) {
        const int First = kFirstBus + Port * BusesPerPort;
        Function["bridge"] = {{"secondary", First}, {"subordinate", First + BusesPerPort - 1}};
      }
    }
    Pci.push_back(Function);
  }
  auto AddDevices = [&](int Bus, int FirstDevice) {
    for (int Index = 0; Index < DevicesPerBus; ++Index) {
      const int Device = FirstDevice + Index % (32 - FirstDevice);
      const int Function = Index / (32 - FirstDevice);
      if (Function > 7) break;
      Pci.push_back({{"location", Location(Bus, Device, Function)},
                     {"vendor", "0x1234"},
                     {"device", "0x0001"},
                     {"class", "0x020000"},
                     {"interrupt_pin", 1 + Index % 4}});
    }
  };
  constexpr int kChain = 4;
  // The buses beyond the chain, spread over its first three levels (rounded up).
  const int SidesPerLevel = (BusesPerPort - kChain + kChain - 2) / (kChain - 1);
  for (int Port = 0; Port < kRootPorts; ++Port) {
    const int First = kFirstBus + Port * BusesPerPort;
    const int Last = First + BusesPerPort - 1;
    int NextSide = First + kChain;
    for (int Level = 0; Level < kChain; ++Level) {
      const int Bus = First + Level;
      if (Level < kChain - 1) {
        Pci.push_back(Bridge(Bus, 0, Bus + 1, Level == 0 ? Last : First + kChain - 1));
        for (int Side = 1; Side <= SidesPerLevel && NextSide <= Last; ++Side, ++NextSide) {
          Pci.push_back(Bridge(Bus, Side, NextSide, NextSide));
          AddDevices(NextSide, 0);
        }
      }
      AddDevices(Bus, SidesPerLevel + 1);
    }
  }
  Board["pci"] = Pci;
  return Board.dump(1);
}

}  // namespace bench
