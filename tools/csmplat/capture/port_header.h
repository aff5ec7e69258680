// csmplat port: a board's port written as the C++ header the driver build
// takes (driver/ports/NAME.h), so that a port tried on the host becomes the
// image's without being typed again.
#pragma once

#include <string>

#include "ports/board_port.h"

namespace csmplat {

// Whether Name can name a port: a C++ identifier of lower-case letters,
// digits and underscores, starting with a letter.
bool IsPortName(const std::string& Name);

// The header text: the rows, bridges and IRQ preferences as tables, the
// port in namespace ports under Name. Source says where it came from.
std::string PortHeader(const BOARD_PORT& Port, const std::string& Name, const std::string& Source);

}  // namespace csmplat
