// A signal handler that calls exit() on a thread inside one of the library's waits, landing at
// the worst moment: while that thread holds a lock of the library. This program takes every
// mutex lock of the process through its own pthread_mutex_lock, which raises SIGUSR1 on the
// waiting thread right after its k-th lock inside the wait, so the moment is exact rather than
// a matter of timing. The library's exit-time teardown takes the same locks; the process must
// still end with the handler's status.
//
//   signal-under-lock wait       PYX_DsComms_WaitForSystemServer, no server
//   signal-under-lock handshake  PYX_InitializeMainRobotApp, no server
//
// For k = 1 to kLocksToTry, one forked child each (the library's state is process-wide); the
// parent touches the library in no other way. Exit status 0 when every child ended with
// kSignalExit, else 1 with a line naming the lock that hung or failed.

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "ChildProcess.h"
#include "pyxcomm/pyxcomm.h"

namespace {

constexpr int kSignalExit = 23;
// More locks than either wait takes before its first sleep, so later ones fall in the loop.
constexpr int kLocksToTry = 24;
// Generous: only a hang keeps a child this long.
constexpr auto kChildDeadline = std::chrono::seconds(20);

// Locks still to go on this thread before the signal is raised; 0: not armed.
thread_local int tLocksUntilSignal = 0;

void ExitOnSignal(int) { std::exit(kSignalExit); }

}  // namespace

// Every std::mutex of the library comes here, and goes on to the definition this one hides
// (looked up on first use, which may come before main: no guarded static).
extern "C" __attribute__((visibility("default"))) int pthread_mutex_lock(pthread_mutex_t* mutex) {
  using Lock = int (*)(pthread_mutex_t*);
  static constinit std::atomic<Lock> next{nullptr};
  Lock lock = next.load(std::memory_order_acquire);
  if (lock == nullptr) {
    lock = reinterpret_cast<Lock>(::dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    next.store(lock, std::memory_order_release);
  }
  const int result = lock(mutex);
  if (tLocksUntilSignal > 0 && --tLocksUntilSignal == 0) ::raise(SIGUSR1);
  return result;
}

namespace {

int Fail(const char* what, int lock = 0) {
  std::fprintf(stderr, "signal under lock: %s (lock %d)\n", what, lock);
  return EXIT_FAILURE;
}

// In the child: arms the lock `lock` of the wait, then waits; the handler ends the process.
[[noreturn]] void RunChild(bool handshake, int lock) {
  struct sigaction action {};
  action.sa_handler = &ExitOnSignal;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGUSR1, &action, nullptr) != 0) std::_Exit(Fail("sigaction", lock));
  if (handshake) {
    // The client is started first, so that what is counted is the start and its handshake.
    PYX_String id;
    PYX_InitString(&id, "MainRobotApp");
    if (PYX_Initialize(&id) != PYX_OK) std::_Exit(Fail("initialize", lock));
    tLocksUntilSignal = lock;
    PYX_InitializeMainRobotApp();
  } else {
    PYX_String id;
    PYX_InitString(&id, "signal-under-lock");
    if (PYX_Initialize(&id) != PYX_OK) std::_Exit(Fail("initialize", lock));
    (void)PYX_DsComms_WaitForSystemServer(0);  // makes the family's state: only the wait counts
    tLocksUntilSignal = lock;
    PYX_DsComms_WaitForSystemServer(5000);
  }
  // A wait that returns without the handler having run.
  std::_Exit(Fail("the wait returned; the signal was never handled", lock));
}

int WaitForChild(pid_t child) { return test::WaitForChild(child, kChildDeadline); }

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode != "wait" && mode != "handshake") return Fail("unknown mode");
  for (int lock = 1; lock <= kLocksToTry; ++lock) {
    std::fflush(stderr);
    const pid_t child = ::fork();
    if (child < 0) return Fail("fork", lock);
    if (child == 0) RunChild(mode == "handshake", lock);
    const int status = WaitForChild(child);
    if (status == -1) return Fail("the child hung in its exit or was killed", lock);
    if (status != kSignalExit) return Fail("the child ended with another status", lock);
  }
  return EXIT_SUCCESS;
}
