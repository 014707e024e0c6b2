/*
 * Returns the machine's host name, or an empty string when gethostname fails.
 */
#include "pyx/net/Hostname.h"

#include <limits.h>
#include <unistd.h>

namespace wpi::net {

std::string GetHostname() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) {
    return {};
  }
  return name;
}

}  // namespace wpi::net
