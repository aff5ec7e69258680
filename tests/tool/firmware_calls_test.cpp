// How many firmware calls of each kind every member makes in the standard
// flow on the reference board, counted from the simulator's trace. The
// counts are pinned so that a call added back shows up here; when a change
// removes calls on purpose, the table is updated with it (run the test: a
// failure prints the counts as they now are, in the table's own format).
// Every run prints them one per line as well, for docs/update_tables.py.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "tools/csmplat/play/flow.h"

namespace {

using Counts = std::map<std::string, size_t>;

// Protocols by GUID, so that the table reads as what is located or fetched.
const std::map<std::string, std::string> kProtocolNames = {
    {"5B1B31A1-9562-11D2-8E3F-00A0C969723B", "LoadedImage"},
    {"783658A3-4172-4421-A299-E009079C0CB4", "LegacyBiosPlatform"},
    {"DB9A1E3D-45CB-4ABB-853B-E5387FDB2E2D", "LegacyBios"},
    {"4CF5B200-68B8-4CA5-9EEC-B23E3F50029A", "PciIo"},
    {"389F751F-1838-4388-8390-CD8154BD27F8", "FirmwareVolume"},
    {"2F707EBB-4A1A-11D4-9A38-0090273FC14D", "RootBridgeIo"},
    {"31CE593D-108A-485D-ADB2-78F21F2966BE", "LegacyInterrupt"},
    {"F33261E7-23CB-11D5-BD5C-0080C73C8881", "MpServices"},
    {"AE80D021-618E-11D4-BCD7-0080C73C8881", "DataHub"},
};

// The kind of a call: its service, and for the protocol services the
// protocol it names.
std::string Kind(const std::string& Service, const std::string& Detail) {
  if (Service != "LocateProtocol" && Service != "HandleProtocol" && Service != "LocateHandleBuffer") return Service;
  auto Name = kProtocolNames.find(Detail.substr(0, 36));
  return Service + " " + (Name != kProtocolNames.end() ? Name->second : Detail.substr(0, 36));
}

// Counts per member and mode, summed over every call of that member and mode
// in the flow (TranslatePirq runs once per interrupting function).
std::map<std::string, Counts> CountsPerMember() {
  csmplat::RunOptions Options;
  Options.Trace = true;
  csmplat::RunOutcome Run = csmplat::RunBoard(Options);
  std::map<std::string, Counts> Result;
  for (const auto& Call : Run.Report["calls"]) {
    std::string Member = Call["member"].get<std::string>();
    if (Call.contains("mode") && Call["mode"].is_string()) Member += " " + Call["mode"].get<std::string>();
    Counts& Member_ = Result[Member];
    for (const auto& Entry : Call["trace"]) {
      ++Member_[Kind(Entry["service"].get<std::string>(), Entry["detail"].get<std::string>())];
    }
  }
  return Result;
}

std::string AsTable(const std::map<std::string, Counts>& Members) {
  std::ostringstream Out;
  for (const auto& [Member, Kinds] : Members) {
    Out << "    {\"" << Member << "\",\n     {";
    const char* Separator = "";
    for (const auto& [Kind_, Count] : Kinds) {
      Out << Separator << "{\"" << Kind_ << "\", " << Count << "}";
      Separator = ", ";
    }
    Out << "}},\n";
  }
  return Out.str();
}

// clang-format off
const std::map<std::string, Counts> kPinned = {
    {"GetPlatformHandle EfiGetPlatformIdeHandle",
     {{"ConnectController", 5}, {"FreePool", 1}, {"HandleProtocol PciIo", 27}, {"LegacyBios.CheckPciRom", 5}, {"LocateHandleBuffer PciIo", 1}, {"LocateProtocol LegacyBios", 1}, {"PciIo.Attributes", 1}, {"PciIo.GetLocation", 2}, {"PciIo.Pci.Read", 27}}},
    {"GetPlatformHandle EfiGetPlatformIsaBusHandle",
     {{"FreePool", 1}, {"HandleProtocol PciIo", 27}, {"LegacyBios.CheckPciRom", 1}, {"LocateHandleBuffer PciIo", 1}, {"LocateProtocol LegacyBios", 1}, {"PciIo.Pci.Read", 27}}},
    {"GetPlatformHandle EfiGetPlatformVgaHandle",
     {{"FreePool", 1}, {"HandleProtocol PciIo", 27}, {"LegacyBios.CheckPciRom", 2}, {"LocateHandleBuffer PciIo", 1}, {"LocateProtocol LegacyBios", 1}, {"PciIo.GetLocation", 2}, {"PciIo.Pci.Read", 27}}},
    // The MP build, both calls: the root bridge located by the interrupt
    // and the address-space writers once each, the data hub read once for
    // all processors; two devices' presence is still read twice (a row's
    // device met again behind a bridge).
    {"GetPlatformInfo EfiGetPlatformBinaryMpTable",
     {{"AllocatePool", 2}, {"CopyMem", 3}, {"DataHub.GetNextRecord", 3}, {"FreePool", 2}, {"HandleProtocol PciIo", 27}, {"LegacyInterrupt.ReadPirq", 8}, {"LocateHandleBuffer PciIo", 1}, {"LocateProtocol DataHub", 1}, {"LocateProtocol LegacyInterrupt", 1}, {"LocateProtocol MpServices", 1}, {"LocateProtocol RootBridgeIo", 2}, {"MpServices.GetGeneralMPInfo", 1}, {"MpServices.GetProcessorContext", 4}, {"MpServices.WhoAmI", 1}, {"PciIo.GetLocation", 27}, {"PciIo.Pci.Read", 27}, {"RootBridgeIo.Configuration", 1}, {"RootBridgeIo.Pci.Read", 204}, {"SetMem", 3}, {"mmio.read32", 1}, {"mmio.write32", 1}}},
    {"GetPlatformInfo EfiGetPlatformBinaryOem16Data",
     {{"AllocatePool", 1}, {"FirmwareVolume.ReadSection", 2}, {"FreePool", 2}, {"HandleProtocol FirmwareVolume", 2}, {"LocateHandleBuffer FirmwareVolume", 1}, {"SetMem", 2}}},
    {"GetPlatformInfo EfiGetPlatformBinarySystemRom",
     {{"AllocatePool", 1}, {"FirmwareVolume.ReadSection", 2}, {"FreePool", 1}, {"HandleProtocol FirmwareVolume", 2}, {"LocateHandleBuffer FirmwareVolume", 1}}},
    // The header type at each of the ten bridge places, the secondary bus
    // of the six that are bridges.
    {"GetRoutingTable",
     {{"LegacyInterrupt.GetLocation", 1}, {"LocateProtocol LegacyInterrupt", 1}, {"LocateProtocol RootBridgeIo", 1}, {"RootBridgeIo.Pci.Read", 16}}},
    {"PlatformHooks EfiPlatformHookPrepareToScanRom",
     {{"AllocatePool", 4}, {"CopyMem", 4}, {"FirmwareVolume.ReadSection", 22}, {"FreePool", 5}, {"GetVariable", 1}, {"HandleProtocol FirmwareVolume", 2}, {"LegacyBios.FarCall86", 1}, {"LegacyBios.Int86", 3}, {"LocateHandleBuffer FirmwareVolume", 1}, {"LocateProtocol LegacyBios", 1}, {"SetMem", 3}}},
    {"PlatformHooks EfiPlatformHookShadowServiceRoms",
     {{"AllocatePool", 1}, {"FirmwareVolume.ReadSection", 1}, {"FreePool", 2}, {"HandleProtocol FirmwareVolume", 1}, {"LegacyBios.InstallPciRom", 1}, {"LegacyBios.Int86", 2}, {"LocateHandleBuffer FirmwareVolume", 1}, {"LocateProtocol LegacyBios", 1}, {"SetMem", 2}}},
    {"PrepareToBoot",
     {{"GetVariable", 1}, {"LocateProtocol LegacyBios", 1}}},
    {"TranslatePirq",
     {{"LegacyInterrupt.ReadPirq", 21}, {"LegacyInterrupt.WritePirq", 4}, {"LocateProtocol LegacyInterrupt", 23}}},
};
// clang-format on

TEST(FirmwareCalls, EveryMemberMakesThePinnedCallsOnTheReferenceBoard) {
  const std::map<std::string, Counts> Now = CountsPerMember();
  for (const auto& [Member, Kinds] : Now) {
    for (const auto& [Kind_, Count] : Kinds) {
      std::printf("firmware calls: %s | %s | %zu\n", Member.c_str(), Kind_.c_str(), Count);
    }
  }
  EXPECT_EQ(Now, kPinned) << "the counts now:\n" << AsTable(Now);
}

}  // namespace
