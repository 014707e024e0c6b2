#include "pyx/platform/StandardDescriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <type_traits>

namespace pyx::util {
namespace {

// Both are constant-initialised and never need destroying: the guard may run from any
// constructor at load, and the output path asks at any point of the process's exit.
static_assert(std::is_trivially_destructible_v<std::once_flag>);
constinit std::once_flag gGuardOnce;
// Bit n set: descriptor n was closed when the guard ran.
constinit std::atomic<unsigned> gClosedAtGuard{0};

bool Closed(int fd) noexcept { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

void OpenNullOnClosed() noexcept {
  unsigned closed = 0;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (!Closed(fd)) continue;
    closed |= 1u << fd;
    // Without O_CLOEXEC: a child the program starts inherits its standard descriptors.
    const int opened = ::open("/dev/null", O_RDWR);
    // The lowest free number is `fd` unless another thread took it in between: then that
    // descriptor is someone else's, and ours is not needed.
    if (opened >= 0 && opened != fd) ::close(opened);
  }
  gClosedAtGuard.store(closed, std::memory_order_release);
}

}  // namespace

void GuardStandardDescriptors() noexcept {
  // call_once itself may throw only when the function does, and this one is noexcept.
  std::call_once(gGuardOnce, &OpenNullOnClosed);
}

bool StandardDescriptorWasClosed(int fd) noexcept {
  if (fd < STDIN_FILENO || fd > STDERR_FILENO) return false;
  GuardStandardDescriptors();
  return (gClosedAtGuard.load(std::memory_order_acquire) & (1u << fd)) != 0;
}

}  // namespace pyx::util
