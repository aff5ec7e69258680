// Files the simulator and the tool read from outside: board files, the files
// their byte fields name, calls files, images, reports, cpuinfo. Each is read
// up to the size it can meaningfully have, so that a device without end
// (/dev/zero) or a runaway file is named as too large instead of filling
// memory.
#pragma once

#include <cstddef>
#include <string>

namespace sim {

// A board, calls file or run report: every PCI function of a segment with its
// 256 configuration bytes in hex still fits well within this.
inline constexpr size_t kMaxJsonInput = size_t{64} << 20;
// A file named by a board's byte field: no flash part, so no firmware file
// or ROM image, is larger.
inline constexpr size_t kMaxContentFile = size_t{16} << 20;

struct InputFile {
  std::string Bytes;
  // Empty when the file was read; otherwise why not, worded to follow the
  // file's name: "does not exist", "is a directory", "holds more than 16 MiB".
  std::string Problem;
  bool TooLarge = false;  // the file held more than the limit
  bool Read() const { return Problem.empty(); }
};

// Reads the whole file, refusing it once it holds more than Limit bytes.
// With Prefix set, the first Limit bytes are the read instead (legacy
// memory from /dev/mem, the first bytes of a configuration space).
InputFile ReadInputFile(const std::string& Path, size_t Limit, bool Prefix = false);

// "16 MiB", "1 KiB" or "300 bytes", as the messages name a limit.
std::string SizeText(size_t Bytes);

}  // namespace sim
