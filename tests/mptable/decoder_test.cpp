// The decoder judges tables the driver did not write: a good table with one
// fault put in, checksums made right again where the fault is elsewhere.
#include <gtest/gtest.h>

#include <functional>

#include "mp_fixture.h"

namespace mptest {
namespace {

// A small table by hand: one processor, buses 0 (PCI) and 1 (ISA), the I/O
// APIC 2, an ISA and a PCI interrupt, a local interrupt, and a bus
// hierarchy entry.
std::vector<uint8_t> GoodTable() {
  // The header takes 44 bytes and starts zeroed, so fields not set below, such as the OEM table
  // pointer, read as 0. Both checksums are left at 0 as well, so a caller runs FixChecksums before
  // expecting the table to pass.
  std::vector<uint8_t> T(44, 0);
  auto Add = [&](std::initializer_list<uint8_t> Bytes) { T.insert(T.end(), Bytes); };
  std::memcpy(T.data(), "PCMP", 4);
  T[6] = 4;
  std::memcpy(T.data() + 8, "OEM     PRODUCT     ", 20);
  // The local APIC address 0xFEE00000, low byte first.
  T[36] = 0x00, T[37] = 0x00, T[38] = 0xE0, T[39] = 0xFE;
  Add({0, 0, 0x14, 3, 0xC3, 0x06, 0x03, 0, 0xFF, 0xFB, 0xEB, 0xBF, 0, 0, 0, 0, 0, 0, 0, 0});
  Add({1, 0, 'P', 'C', 'I', ' ', ' ', ' '});
  Add({1, 1, 'I', 'S', 'A', ' ', ' ', ' '});
  Add({2, 2, 0x20, 1, 0x00, 0x00, 0xC0, 0xFE});
  Add({3, 0, 0x05, 0, 1, 1, 2, 1});
  // The source IRQ byte of a PCI interrupt holds the pin in bits 0-1 and the device number above
  // it, so device 2, INTA gives 8. Flags 0x0F mean active low, level triggered.
  Add({3, 0, 0x0F, 0, 0, (2 << 2) | 0, 2, 16});
  Add({4, 3, 0x05, 0, 1, 0, 0xFF, 0});
  // Taken before the extended entry goes in, since the base length covers only the header and base
  // entries: 44 + 20 + 6 * 8 = 112. The entry count of 7 leaves the extended entry out for the
  // same reason.
  uint16_t Base = static_cast<uint16_t>(T.size());
  Add({0x81, 8, 1, 1, 0, 0, 0, 0});
  T[4] = static_cast<uint8_t>(Base), T[5] = static_cast<uint8_t>(Base >> 8);
  T[34] = 7;
  T[40] = 8;
  return T;
}

// Makes the extended entries plus T[42], and then the whole base table, sum to 0 modulo 256. The
// extended checksum must come first because it lies in the header, which the base checksum covers.
// The lengths are read from the table, which a test may have altered, so both loops also stop at
// T.size(). For GoodTable() the extended bytes sum to 0x8B and T[42] becomes 0x75.
void FixChecksums(std::vector<uint8_t>& T) {
  uint16_t Base = static_cast<uint16_t>(T[4] | (T[5] << 8));
  uint16_t Extended = static_cast<uint16_t>(T[40] | (T[41] << 8));
  uint8_t Sum = 0;
  for (size_t I = Base; I < static_cast<size_t>(Base) + Extended && I < T.size(); ++I) Sum = static_cast<uint8_t>(Sum + T[I]);
  T[42] = static_cast<uint8_t>(-Sum);
  // The old checksum must not count towards the new sum. This matters on a second run, after a
  // fault has been put into a table already summed.
  T[7] = 0;
  Sum = 0;
  for (size_t I = 0; I < Base && I < T.size(); ++I) Sum = static_cast<uint8_t>(Sum + T[I]);
  T[7] = static_cast<uint8_t>(-Sum);
}

// Each call starts with an empty list, so the findings belong to this table alone. The decoded
// table itself is dropped.
std::vector<csmplat::Finding> Judge(const std::vector<uint8_t>& T) {
  std::vector<csmplat::Finding> Findings;
  csmplat::DecodeMpTable(T.data(), T.size(), Findings);
  return Findings;
}

// The fault tests rest on this one: they change a single thing in the same table, so it must give
// no finding of its own.
TEST(MpDecoder, HandMadeTableIsClean) {
  std::vector<uint8_t> T = GoodTable();
  FixChecksums(T);
  auto Findings = Judge(T);
  EXPECT_TRUE(Findings.empty()) << Describe(Findings);
}

// Break edits a table whose checksums are already right. Rechecksum is true where the fault lies
// elsewhere, so that a wrong sum does not add a finding of its own, and false where the checksum
// is the fault, since summing again would repair it.
struct FaultCase {
  const char* Name;
  std::function<void(std::vector<uint8_t>&)> Break;
  bool Rechecksum;
  const char* Expected;  // part of the message
};

class MpDecoderFaults : public ::testing::TestWithParam<FaultCase> {};

// Passes when at least one violation contains the expected text. Other findings are allowed,
// because one changed byte can break several rules, and a warning with the same text does not
// count.
TEST_P(MpDecoderFaults, AreReported) {
  const FaultCase& C = GetParam();
  std::vector<uint8_t> T = GoodTable();
  FixChecksums(T);
  C.Break(T);
  if (C.Rechecksum) FixChecksums(T);
  auto Findings = Judge(T);
  bool Seen = false;
  for (auto& F : Findings) Seen = Seen || (F.Level == csmplat::Severity::Violation && F.Message.find(C.Expected) != std::string::npos);
  EXPECT_TRUE(Seen) << "looked for \"" << C.Expected << "\" in:\n" << Describe(Findings);
}

// Offsets into GoodTable(): processor at 44, buses at 64 and 72, I/O APIC at
// 80, ISA interrupt at 88, PCI interrupt at 96, local interrupt at 104,
// extended entry at 112.
INSTANTIATE_TEST_SUITE_P(
    Faults, MpDecoderFaults,
    ::testing::Values(
        FaultCase{"Signature", [](auto& T) { T[0] = 'X'; }, true, "signature"},
        FaultCase{"Revision", [](auto& T) { T[6] = 2; }, true, "revision"},
        FaultCase{"BaseChecksum", [](auto& T) { T[7] ^= 1; }, false, "base checksum"},
        FaultCase{"ExtendedChecksum", [](auto& T) { T[42] ^= 1; }, false, "extended"},
        FaultCase{"EntryCount", [](auto& T) { T[34] = 6; }, true, "entry count"},
        FaultCase{"Order", [](auto& T) { std::swap_ranges(T.begin() + 64, T.begin() + 72, T.begin() + 80); }, true,
                  "comes after"},
        FaultCase{"UnknownBaseType", [](auto& T) { T[104] = 9; }, true, "not a base entry type"},
        FaultCase{"NoBootstrapProcessor", [](auto& T) { T[47] = 1; }, true, "bootstrap"},
        FaultCase{"NoEnabledProcessor", [](auto& T) { T[47] = 0; }, true, "no enabled processor"},
        FaultCase{"BusTypeNotPadded", [](auto& T) { T[69] = 0; }, true, "blank-padded"},
        FaultCase{"UndeclaredSourceBus", [](auto& T) { T[92] = 5; }, true, "not declared"},
        FaultCase{"MissingIoApic", [](auto& T) { T[102] = 3; }, true, "does not exist"},
        FaultCase{"ReservedPolarity", [](auto& T) { T[98] = 0x0E; }, true, "polarity"},
        FaultCase{"ReservedTrigger", [](auto& T) { T[98] = 0x0B; }, true, "trigger"},
        FaultCase{"PciIrqBit7", [](auto& T) { T[101] = 0x88; }, true, "bit 7"},
        FaultCase{"ExtendedLength", [](auto& T) { T[113] = 20; }, true, "entry length"},
        FaultCase{"ExtendedParentUndeclared", [](auto& T) { T[116] = 9; }, true, "parent bus"},
        FaultCase{"BaseLengthPastTheEnd", [](auto& T) { T[4] = 200; }, false, "runs past"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// check and inspect print findings in table order: a reader looks for the
// entry named first in the table first.
TEST(MpDecoder, FindingsOfEveryEntryKindComeInTableOrder) {
  // One fault goes into each kind of entry, chosen so that it gives exactly one finding. The
  // processor flags, for example, go from 3 to 7, which keeps the enabled and bootstrap bits set.
  std::vector<uint8_t> T = GoodTable();
  T[47] |= 4;                                  // processor: reserved CPU flag
  T[69] = 0;                                   // bus 0: type not blank-padded
  std::fill(T.begin() + 84, T.begin() + 88, 0);  // I/O APIC: address 0
  T[90] = 0x02;                                // ISA interrupt: reserved polarity
  T[111] = 2;                                  // local interrupt: LINTIN 2
  T[115] = 3;                                  // bus hierarchy: reserved bits
  FixChecksums(T);
  auto Findings = Judge(T);
  const char* Order[] = {"processor", "bus 0", "I/O APIC", "I/O interrupt", "local interrupt", "bus hierarchy"};
  // The exact count also keeps the loop below within Order.
  ASSERT_EQ(Findings.size(), std::size(Order)) << Describe(Findings);
  for (size_t I = 0; I < Findings.size(); ++I) {
    // rfind with position 0 tests for a prefix, so the location has to begin with the entry's
    // name.
    EXPECT_EQ(Findings[I].Where.rfind(Order[I], 0), 0u) << Describe(Findings);
  }
}

TEST(MpDecoder, IoApicSharingALocalApicIdIsOnlyAWarning) {
  std::vector<uint8_t> T = GoodTable();
  T[45] = 2;  // the processor's local APIC id equals the I/O APIC's
  FixChecksums(T);
  auto Findings = Judge(T);
  ASSERT_EQ(Findings.size(), 1u) << Describe(Findings);
  EXPECT_EQ(Findings[0].Level, csmplat::Severity::Warning);
}

TEST(MpDecoder, TableMustEndBelowOneMiB) {
  std::vector<uint8_t> T = GoodTable();
  FixChecksums(T);
  std::vector<uint8_t> Legacy(0x100000, 0);
  // The table starts at 0xFFF9C, 100 bytes below 1 MiB, while its base length is 112, so it ends
  // at 0x10000C. Only the 100 bytes that fit are copied.
  uint32_t Address = static_cast<uint32_t>(Legacy.size() - 100);
  std::copy(T.begin(), T.begin() + 100, Legacy.begin() + Address);
  std::vector<csmplat::Finding> Findings;
  csmplat::DecodeMpTableAt(Legacy.data(), Legacy.size(), Address, Findings);
  bool Seen = false;
  for (auto& F : Findings) Seen = Seen || F.Message.find("below 1 MiB") != std::string::npos;
  EXPECT_TRUE(Seen) << Describe(Findings);
}

TEST(MpDecoder, ShortOrGarbageInputIsNeverReadPast) {
  std::vector<csmplat::Finding> Findings;
  // One byte less than the header, so there is nothing to decode and no table comes back.
  std::vector<uint8_t> Short(43, 0);
  EXPECT_FALSE(csmplat::DecodeMpTable(Short.data(), Short.size(), Findings).has_value());
  // With the signature in place the header is accepted, but both length fields read 0xFFFF against
  // 64 bytes of data. The decoder still returns a table and reports violations.
  std::vector<uint8_t> Garbage(64, 0xFF);
  std::memcpy(Garbage.data(), "PCMP", 4);
  Findings.clear();
  EXPECT_TRUE(csmplat::DecodeMpTable(Garbage.data(), Garbage.size(), Findings).has_value());
  EXPECT_GT(Violations(Findings), 0u);
}

TEST(MpDecoder, FloatingPointerRules) {
  // The table address 0x000F0100 is stored low byte first at offset 4. Byte 8 is the structure's
  // length in 16-byte units, byte 9 the revision and byte 10 the checksum, which works out to
  // 0x90.
  uint8_t Fp[16] = {'_', 'M', 'P', '_', 0x00, 0x01, 0x0F, 0x00, 1, 4, 0, 0, 0, 0, 0, 0};
  uint8_t Sum = 0;
  for (uint8_t B : Fp) Sum = static_cast<uint8_t>(Sum + B);
  Fp[10] = static_cast<uint8_t>(-Sum);
  std::vector<csmplat::Finding> Findings;
  auto P = csmplat::DecodeMpFloatingPointer(Fp, 0xF5A00, Findings);
  ASSERT_TRUE(P.has_value());
  EXPECT_EQ(P->TablePointer, 0xF0100u);
  EXPECT_TRUE(Findings.empty()) << Describe(Findings);
  // The checksum is not made right again, so this one change breaks two rules. Findings was empty
  // until here, so both violations come from the second call.
  Fp[8] = 2;
  csmplat::DecodeMpFloatingPointer(Fp, 0xF5A00, Findings);
  EXPECT_EQ(Violations(Findings), 2u) << Describe(Findings);  // length and checksum
  uint8_t NotOne[16] = {};
  EXPECT_FALSE(csmplat::DecodeMpFloatingPointer(NotOne, 0, Findings).has_value());
}

}  // namespace
}  // namespace mptest
