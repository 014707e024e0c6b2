#pragma once

// Where a program's signal handlers run while the library is in use.
//
// The asynchronous signals are those that reach a thread from outside (another process,
// another thread, a timer), as opposed to those its own execution raises (a fault, a trap,
// abort()). A handler may end the process with exit(), whose teardown stops the library's
// threads and takes the library's locks. Two rules keep that teardown from waiting for
// itself:
//  - the library's own threads block the asynchronous signals for their whole life, so a
//    handler runs on one of the program's threads, never on a thread the teardown joins;
//  - a program thread that waits inside the library takes them only while it sleeps, holding
//    no lock (SignalsOnlyWhileSleeping).

#include <signal.h>

#include <chrono>

namespace pyx::util {

// Blocks the asynchronous signals on the calling thread; for the library's own threads, first
// thing.
void BlockAsyncSignals() noexcept;

// While it lives, the asynchronous signals reach the calling thread only inside Sleep; one
// that comes meanwhile waits for the next Sleep or for the end of this object, which restores
// the thread's own mask (what the program had blocked stays blocked throughout). Costs two
// system calls, and none per Sleep beyond the sleep itself: for waits, not for hot paths.
class SignalsOnlyWhileSleeping {
 public:
  SignalsOnlyWhileSleeping() noexcept;
  ~SignalsOnlyWhileSleeping();
  SignalsOnlyWhileSleeping(const SignalsOnlyWhileSleeping&) = delete;
  SignalsOnlyWhileSleeping& operator=(const SignalsOnlyWhileSleeping&) = delete;

  // Sleeps for `duration` with the thread's own mask, so pending and arriving signals are
  // handled here; a handler that returns does not cut the sleep short.
  void Sleep(std::chrono::nanoseconds duration) const noexcept;

 private:
  sigset_t m_threadMask;
};

}  // namespace pyx::util
