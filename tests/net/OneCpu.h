#pragma once

// Test helpers for hand-offs into a loop that runs at real-time priority with every thread of
// the process on one CPU: there the loop preempts the ordinary thread that woke it, so any
// hand-off that needs the waking thread to run again before the loop can go on stalls the CPU
// until the kernel throttles real-time threads (about a second).

#include <dirent.h>
#include <pthread.h>
#include <sched.h>

#include <cstdint>
#include <cstdlib>
#include <thread>

namespace test {

// The sanitizers' runtimes guard their allocators with spin locks that yield between rounds: an
// ordinary thread preempted while it holds one starves a real-time thread that then waits for
// it, exactly the stall these tests look for, but in the runtime instead of in our code. Built
// with a sanitizer, the tests therefore run their loops at an ordinary priority.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerRuntime = true;
#else
inline constexpr bool kSanitizerRuntime = false;
#endif

// The longest hand-off into a loop at real-time priority: it preempts every ordinary thread, so
// only the hand-off's own steps count, far below the second that a spinning hand-off costs. At
// an ordinary priority the loop waits for its turn like any thread, behind whatever else the
// machine runs (a runtime's spin lock that yields to another process's busy thread loses that
// thread's whole time slice each round): nothing of ours bounds that wait, and the tests then
// check only that every way in hands its work over.
inline constexpr int64_t kLongestHandOffNs = 10'000'000;

// Every thread of the process (and every thread it starts later) on one CPU; restores the
// previous set when it goes.
class PinnedProcess {
 public:
  PinnedProcess() {
    sched_getaffinity(0, sizeof(previous_), &previous_);
    int cpu = sched_getcpu();
    if (cpu < 0 || !CPU_ISSET(cpu, &previous_)) {
      for (cpu = 0; cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &previous_); ++cpu) {
      }
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pinned_ = ApplyToAllThreads(one);
  }
  ~PinnedProcess() { ApplyToAllThreads(previous_); }
  PinnedProcess(const PinnedProcess&) = delete;
  PinnedProcess& operator=(const PinnedProcess&) = delete;

  bool pinned() const { return pinned_; }

 private:
  static bool ApplyToAllThreads(const cpu_set_t& set) {
    bool ok = sched_setaffinity(0, sizeof(set), &set) == 0;
    if (DIR* dir = opendir("/proc/self/task")) {
      while (dirent* entry = readdir(dir)) {
        const int tid = std::atoi(entry->d_name);
        if (tid > 0) {
          ok = sched_setaffinity(tid, sizeof(set), &set) == 0 && ok;
        }
      }
      closedir(dir);
    }
    return ok;
  }

  cpu_set_t previous_{};
  bool pinned_ = false;
};

// Puts every real-time thread of the process back to the ordinary policy.
inline void DemoteRealTimeThreads() {
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      const int tid = std::atoi(entry->d_name);
      if (tid > 0 && sched_getscheduler(tid) == SCHED_FIFO) {
        sched_param ordinary{};
        sched_setscheduler(tid, SCHED_OTHER, &ordinary);
      }
    }
    closedir(dir);
  }
}

// Raises the calling thread to the highest real-time priority; false when not permitted.
inline bool RaiseToRealTime() {
  sched_param param{};
  param.sched_priority = sched_get_priority_max(SCHED_FIFO);
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

// True when a thread of this process may run at the highest real-time priority.
inline bool RealTimeAllowed() {
  bool allowed = false;
  std::thread probe{[&] { allowed = RaiseToRealTime(); }};
  probe.join();
  return allowed;
}

}  // namespace test
