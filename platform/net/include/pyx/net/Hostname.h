#pragma once

#include <string>

namespace wpi::net {

// The machine's host name; empty when it cannot be read.
std::string GetHostname();

}  // namespace wpi::net
