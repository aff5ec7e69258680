// Small machines for the legacy boot services: a legacy BIOS, firmware
// volumes with raw files, hook modules built to order.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "legacy/legacy.h"
#include "sim/bbs_table.h"
#include "sim/f_segment.h"
#include "sim/firmware_volume.h"
#include "sim/legacy_bios.h"
#include "sim/machine.h"
#include "sim/video_bios.h"
#include "tests/support/fixtures.h"

namespace legacytest {

// File names the driver searches for.
inline const EFI_GUID kOem16File = *sim::GuidFromString("C3E36D09-8294-4B97-A857-D5288FE33E28");
inline const EFI_GUID kSystemRomRow1 = *sim::GuidFromString("1547B4F3-3E8A-4FEF-81C8-328ED647AB1A");
inline const EFI_GUID kSystemRomRow2 = *sim::GuidFromString("472BE2A0-7FEA-450A-90E8-5FF845DDC792");
inline const EFI_GUID kServiceRom = *sim::GuidFromString("6F2BC426-8D83-4F17-BE2C-6B1FCBD14C80");
inline const EFI_GUID kSetupGuid = *sim::GuidFromString("4DFBBAAB-1392-4FDE-ABB8-C41CC5AD7D5D");
inline const EFI_GUID kSystemGuid = *sim::GuidFromString("E947FCF9-DD01-4965-B808-32A7B6815657");

// The twelve hook-module candidates, in search order.
inline EFI_GUID HookCandidate(int Number) {
  static const char* const Names[] = {
      "B604FBC4-B41B-4CA0-8D33-128DECBDDD98", "8D1AE715-7F82-449D-A26C-62AC650AF73F",
      "D024BCD2-59EA-48AC-A17F-B3221EC23A11", "D440F6BA-7877-43B1-AE92-00EF239C6BE3",
      "E974833F-A4AE-4E39-BE37-8B6780DFAD01", "E9F05D70-9946-4AB9-A7F7-070E92C415BD",
      "A673005A-69F6-4597-8AF9-7AACA0039296", "DBA147FD-AB78-488D-AF28-CEE0ED1D9D5F",
      "5FCEA791-516E-4B61-892C-7229D4FF23D4", "A3CD8EAC-B4E6-4B68-9641-0D3763799890",
      "3A6CA3B6-EC06-4A01-890D-60B84357303A", "BCD9DF8C-BE89-4007-986F-FA401A4AF94E"};
  return *sim::GuidFromString(Names[Number - 1]);
}

// A hook module: header, then a body of BodyLength bytes (at least 23) with
// a marker byte at its end so that tests can tell modules apart.
inline std::vector<uint8_t> HookModule(uint16_t Vector, uint16_t Function, uint32_t BodyLength = 0x20,
                                       uint8_t Marker = 0xC3) {
  std::vector<uint8_t> Bytes(8 + BodyLength, 0);
  Bytes[0] = static_cast<uint8_t>(Vector);
  Bytes[1] = static_cast<uint8_t>(Vector >> 8);
  Bytes[2] = static_cast<uint8_t>(Function);
  Bytes[3] = static_cast<uint8_t>(Function >> 8);
  std::memcpy(&Bytes[4], &BodyLength, 4);
  if (BodyLength > 0) Bytes.back() = Marker;
  return Bytes;
}

// Packed fields are compared through a copy: gtest binds references.
template <typename T>
T Copy(T Value) {
  return Value;
}

inline uint16_t Word(const uint8_t* P) { return static_cast<uint16_t>(P[0] | (P[1] << 8)); }
inline uint32_t Dword(const uint8_t* P) { return Word(P) | (static_cast<uint32_t>(Word(P + 2)) << 16); }

// A machine with a legacy BIOS and nothing else; volumes and devices are
// added by each test before it loads the driver.
struct LegacyMachine {
  sim::Machine M;
  sim::LegacyBios& Bios = sim::AttachLegacyBios(M);
  EFI_LEGACY_BIOS_PLATFORM_PROTOCOL* P = nullptr;

  void Load() {
    auto Result = M.LoadDriver();
    ASSERT_EQ(Result.Status, EFI_SUCCESS);
    P = M.Platform();
    ASSERT_NE(P, nullptr);
  }
  sim::FirmwareVolume& Volume(const std::string& Name) { return sim::AddFirmwareVolume(M, Name); }
  sim::VideoBios& Video() { return sim::VideoBiosOf(M); }
  EFI_STATUS Hooks(EFI_GET_PLATFORM_HOOK_MODE Mode) {
    return P->PlatformHooks(P, Mode, 0, nullptr, nullptr, nullptr, nullptr);
  }
};

}  // namespace legacytest
