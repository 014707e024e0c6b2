#include "pyx/platform/AsyncSignals.h"

#include <poll.h>
#include <pthread.h>

#include <cerrno>

namespace pyx::util {
namespace {

// Every signal but those a thread raises by its own execution: blocked, a fault would end the
// process without the program's (or a sanitizer's) handler. SIGPIPE is in the set: a write to
// a closed socket then fails with EPIPE instead of ending the process. The C library keeps its
// internal signals out of any mask by itself.
sigset_t AsyncSignalSet() noexcept {
  sigset_t set;
  sigfillset(&set);
  for (int raisedByTheThread : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) {
    sigdelset(&set, raisedByTheThread);
  }
  return set;
}

}  // namespace

void BlockAsyncSignals() noexcept {
  const sigset_t set = AsyncSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalsOnlyWhileSleeping::SignalsOnlyWhileSleeping() noexcept {
  const sigset_t set = AsyncSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, &m_threadMask);
}

SignalsOnlyWhileSleeping::~SignalsOnlyWhileSleeping() {
  pthread_sigmask(SIG_SETMASK, &m_threadMask, nullptr);
}

void SignalsOnlyWhileSleeping::Sleep(std::chrono::nanoseconds duration) const noexcept {
  // ppoll installs the mask and sleeps in one step: a signal that came before is handled
  // inside the sleep, never in a gap between unblocking and sleeping.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + duration;
  for (Clock::duration left = duration; left > Clock::duration::zero(); left = end - Clock::now()) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec timeout{static_cast<time_t>(seconds.count()),
                           static_cast<long>((left - seconds) / std::chrono::nanoseconds(1))};
    if (::ppoll(nullptr, 0, &timeout, &m_threadMask) == 0) return;
    if (errno != EINTR) return;
  }
}

}  // namespace pyx::util
