/*
 * Gives the soft open-descriptor limit, or UINT64_MAX when unreadable or unlimited.
 */
#include "pyx/net/DescriptorReserve.h"

#include <sys/resource.h>

namespace wpi::net {

uint64_t DescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return UINT64_MAX;
  }
  return static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace wpi::net
