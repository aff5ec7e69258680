// csmplat capture: a board file from the Linux machine it runs on, read
// from sysfs (PCI functions and their configuration space, bridges, router
// registers, the ACPI APIC table), /proc/cpuinfo (processors, APIC ids, the
// CPU signature), the kernel log (the I/O APIC's version) and a dump of
// legacy memory (the EBDA, the MP floating pointer, and a legacy BIOS's own
// MP and $PIR tables).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace csmplat {

struct CaptureSources {
  std::string Sysfs = "/sys";                  // holds bus/pci/devices and devices/system/cpu
  std::string CpuInfo = "/proc/cpuinfo";
  std::string KernelLog = "/dev/kmsg";         // or a file of dmesg output
  std::optional<std::string> DevMem = "/dev/mem";  // legacy memory from address 0; skipped when unreadable
  // The built-in port the board names when the machine does not tell its
  // own wiring, or in place of what it tells (capture_port.h).
  std::optional<std::string> Port;
};

struct Captured {
  nlohmann::ordered_json Board;
  std::vector<std::string> Notes;  // what could not be read, and what was assumed instead
  std::vector<std::string> Warnings;  // captured devices whose pins the board's port does not wire
};

// Throws sim::BoardError naming the path when there are no PCI functions to read.
Captured CaptureBoard(const CaptureSources& Sources);

}  // namespace csmplat
