#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace ncl {

// Process-wide timing settings for the transport. Returns true (nothing can fail on Linux).
bool SetupProcessTiming();
// Undoes SetupProcessTiming at exit (nothing to undo on Linux).
void RestoreTimerResolution();
// Gives the calling thread the highest real-time priority the process may use, else the best
// nice value it may set; true when either was raised. The argument is not used.
bool SetCurrentThreadTimeCritical(int32_t priority);

// A thread that calls a function once per period with sub-millisecond precision: it sleeps on
// the monotonic clock until shortly before each deadline and spins the rest. A late cycle does
// not try to catch up: the next deadline is then one period after the moment it noticed.
class PeriodicThread {
 public:
  PeriodicThread();
  // Ends and joins the thread after its current cycle. From the callback itself it cannot wait
  // for the cycle it runs in: the thread then ends after that cycle without being joined, and
  // frees what it used itself.
  ~PeriodicThread();
  PeriodicThread(const PeriodicThread&) = delete;
  PeriodicThread& operator=(const PeriodicThread&) = delete;

  // Stops any previous thread, then starts calling callback every periodMs milliseconds.
  // Throws std::system_error when the thread cannot be created, and as Stop does.
  void Start(int32_t periodMs, std::function<void()> callback);
  // Ends and joins the thread after its current cycle. Called from the callback itself it
  // cannot wait for the cycle it runs in: the thread still ends after that cycle, and Stop
  // throws std::system_error with std::errc::resource_deadlock_would_occur.
  void Stop();

  struct Pimpl;

 private:
  std::unique_ptr<Pimpl> pimpl;
};

}  // namespace ncl
