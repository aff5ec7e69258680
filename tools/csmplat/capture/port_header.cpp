/*
 * Turns a port held in memory into the text of a C++ header that defines the same port as
 * constants. PortHeader writes the tables first, in a namespace of their own called NAME_data, and
 * then the BOARD_PORT that points at them, since the names must be declared before use. Name is
 * pasted in unescaped as an identifier, so it has to satisfy IsPortName beforehand; the OEM and
 * product ids go through Literal instead. Nothing is written to disk here: the caller gets the
 * string.
 */
#include "tools/csmplat/capture/port_header.h"

#include <cstdio>
#include <sstream>

#include "tools/csmplat/common/format.h"

namespace csmplat {

namespace {

// Keeps only the low byte, which lets callers pass a shifted address without masking it first.
std::string Hex2(unsigned Value) {
  char Text[8];
  std::snprintf(Text, sizeof Text, "0x%02X", Value & 0xFF);
  return Text;
}

// A C string literal of the text, its quotes and backslashes escaped and
// anything unprintable written in hex.
std::string Literal(const char* Text) {
  std::string Out = "\"";
  for (const char* C = Text; *C != '\0'; ++C) {
    auto Byte = static_cast<unsigned char>(*C);
    if (Byte == '"' || Byte == '\\') {
      Out += '\\';
      Out += *C;
    } else if (Byte < 0x20 || Byte > 0x7E) {
      char Escape[8];
      // A hex escape in C++ swallows every hex digit after it, so the literal is closed and
      // reopened at once: byte 0x01 followed by "A" becomes \x01""A, not \x01A. The six characters
      // and the terminator fit the buffer.
      std::snprintf(Escape, sizeof Escape, "\\x%02X\"\"", Byte);
      Out += Escape;
    } else {
      Out += *C;
    }
  }
  return Out + "\"";
}

}  // namespace

bool IsPortName(const std::string& Name) {
  // The empty test comes first because Name[0] is read next. Plain ranges are compared so that the
  // locale has no say.
  if (Name.empty() || Name.size() > 64 || Name[0] < 'a' || Name[0] > 'z') return false;
  for (char C : Name) {
    if (!((C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '_')) return false;
  }
  return true;
}

std::string PortHeader(const BOARD_PORT& Port, const std::string& Name, const std::string& Source) {
  std::ostringstream H;
  H << "// Board port " << Name << ", written by csmplat port from " << Source << ".\n"
    << "#pragma once\n\n#include \"ports/board_port.h\"\n#include \"uefi/pci.h\"\n\n"
    << "namespace ports {\nnamespace " << Name << "_data {\n\n// clang-format off\n"
    << "inline constexpr EFI_LEGACY_IRQ_ROUTING_ENTRY Rows[] = {\n";
  for (UINTN I = 0; I < Port.RowCount; ++I) {
    const EFI_LEGACY_IRQ_ROUTING_ENTRY& R = Port.Rows[I];
    // PortRow takes a single mask for the whole row. If all four pins have 0x0E00 the short form
    // is written; if one differs, the entry is spelled out with a mask per pin.
    bool OneMask = true;
    for (const EFI_LEGACY_PIRQ_ENTRY& P : R.PirqEntry) OneMask = OneMask && P.IrqMask == R.PirqEntry[0].IrqMask;
    if (OneMask) {
      H << "    PortRow(" << Hex2(R.Bus) << ", " << Hex2(R.Device);
      for (const EFI_LEGACY_PIRQ_ENTRY& P : R.PirqEntry) H << ", " << Hex2(P.Pirq);
      // The cast makes the stream print a number; a UINT8 would come out as a character.
      H << ", " << unsigned(R.Slot) << ", " << Hex(R.PirqEntry[0].IrqMask, 4) << "),";
    } else {
      H << "    {" << Hex2(R.Bus) << ", " << Hex2(R.Device) << ", {";
      for (int Pin = 0; Pin < 4; ++Pin) {
        H << (Pin ? ", " : "") << "{" << Hex2(R.PirqEntry[Pin].Pirq) << ", " << Hex(R.PirqEntry[Pin].IrqMask, 4) << "}";
      }
      H << "}, " << unsigned(R.Slot) << ", 0},";
    }
    H << "  // " << I << "\n";
  }
  H << "};\n\n";
  // C++ has no zero-length arrays, so the table is left out when there are no bridges. The same
  // test below must then write nullptr instead of the table's name.
  if (Port.BridgeCount != 0) {
    H << "inline constexpr BRIDGE_BUS_ENTRY Bridges[] = {\n    // Placeholder Bus Device Function\n";
    for (UINTN I = 0; I < Port.BridgeCount; ++I) {
      const BRIDGE_BUS_ENTRY& B = Port.Bridges[I];
      H << "    {" << Hex2(B.Placeholder) << ", " << Hex2(B.Bus) << ", " << Hex2(B.Device) << ", " << unsigned(B.Function)
        << "},\n";
    }
    H << "};\n\n";
  }
  // At least one entry, 0 (an empty slot) when the port has none: the
  // driver's table cannot be empty.
  H << "inline constexpr UINT8 IrqPriorities[] = {";
  for (UINTN I = 0; I < Port.IrqPriorityCount; ++I) H << (I ? ", " : "") << unsigned(Port.IrqPriorities[I]);
  H << (Port.IrqPriorityCount == 0 ? "0" : "") << "};\n";
  H << "// clang-format on\n\n"
    << "inline constexpr CHAR8 OemId[] = " << Literal(Port.OemId) << ";\n"
    << "inline constexpr CHAR8 ProductId[] = " << Literal(Port.ProductId) << ";\n\n"
    << "}  // namespace " << Name << "_data\n\n";
  std::string D = Name + "_data::";
  uint64_t Sci = Port.SciSelectAddress;
  // Designated initializers must follow the order in which BOARD_PORT declares its members. The
  // name comes from the argument, not from Port.Name, so a port can be written under a new name.
  H << "inline constexpr BOARD_PORT " << Name << " = {\n"
    << "    .Name = \"" << Name << "\",\n"
    << "    .RouterBus = " << Hex2(Port.RouterBus) << ",\n"
    << "    .RouterDevFun = " << Hex2(Port.RouterDevFun) << ",\n"
    << "    .PciOnlyIrq = " << Hex(Port.PciOnlyIrq, 4) << ",\n"
    << "    .CompatibleVid = " << Hex(Port.CompatibleVid, 4) << ",\n"
    << "    .CompatibleDid = " << Hex(Port.CompatibleDid, 4) << ",\n"
    << "    .Rows = " << D << "Rows,\n"
    << "    .RowCount = PortCount(" << D << "Rows),\n"
    << "    .FirstPlaceholder = " << Hex2(Port.FirstPlaceholder) << ",\n"
    << "    .LastPlaceholder = " << Hex2(Port.LastPlaceholder) << ",\n";
  if (Port.BridgeCount != 0) {
    H << "    .Bridges = " << D << "Bridges,\n    .BridgeCount = PortCount(" << D << "Bridges),\n";
  } else {
    H << "    .Bridges = nullptr,\n    .BridgeCount = 0,\n";
  }
  // The count is taken from the written array, so a port without preferences comes out with one
  // entry, 0, and a count of 1.
  H << "    .IrqPriorities = " << D << "IrqPriorities,\n    .IrqPriorityCount = PortCount(" << D << "IrqPriorities),\n";
  // Splits the address back into bus, device, function and register: 0x001F0044 becomes 0x00,
  // 0x1F, 0, 0x44. This form carries registers below 0x100.
  H << "    .SciSelectAddress = EFI_PCI_ADDRESS(" << Hex2(unsigned(Sci >> 24)) << ", " << Hex2(unsigned(Sci >> 16)) << ", "
    << unsigned(Sci >> 8 & 0xFF) << ", " << Hex2(unsigned(Sci)) << "),\n"
    << "    .SciSelectMask = " << Hex2(Port.SciSelectMask) << ",\n"
    << "    .SciIrqBase = " << Hex2(Port.SciIrqBase) << ",\n"
    << "    .SciSelectLast = " << unsigned(Port.SciSelectLast) << ",\n"
    << "    .IoApicId = " << unsigned(Port.IoApicId) << ",\n"
    << "    .IoApicAddress = " << Hex(Port.IoApicAddress, 8) << ",\n"
    << "    .OemId = " << D << "OemId,\n"
    << "    .ProductId = " << D << "ProductId,\n"
    << "};\n\n}  // namespace ports\n";
  return H.str();
}

}  // namespace csmplat
