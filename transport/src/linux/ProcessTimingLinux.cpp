// Process timing on Linux. High-resolution timers are always on and there is no power
// throttling of a process to opt out of, so SetupProcessTiming and RestoreTimerResolution
// have nothing to do. Thread priority: SCHED_FIFO at its highest level when the process may
// use it (root or CAP_SYS_NICE or an RLIMIT_RTPRIO allowance), otherwise the lowest nice value
// that RLIMIT_NICE allows; failures are silent.
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <system_error>
#include <thread>

#include "pyx/platform/AsyncSignals.h"
#include "pyx/platform/Clock.h"
#include "pyx/transport/ProcessTiming.h"

namespace ncl {

namespace {

// The nice range of Linux.
constexpr int kBestNice = -20;
constexpr int kWorstNice = 19;
// The sleep ends this long before the deadline; the thread spins the rest. Linux timers wake
// within tens of microseconds on an idle machine, so this leaves room for a late wakeup.
constexpr uint64_t kSpinMicros = 200;

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

bool RaiseNice() {
  const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (errno != 0) {
    return false;
  }
  for (int nice = kBestNice; nice < current && nice <= kWorstNice; ++nice) {
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool SetupProcessTiming() { return true; }

void RestoreTimerResolution() {}

bool SetCurrentThreadTimeCritical(int32_t /*priority*/) {
  sched_param param{};
  param.sched_priority = sched_get_priority_max(SCHED_FIFO);
  if (param.sched_priority >= 0 && pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) {
    return true;
  }
  return RaiseNice();
}

struct PeriodicThread::Pimpl {
  std::function<void()> callback;
  std::thread thread;
  std::atomic<bool> running{false};
  // Set by the thread itself before its first cycle.
  std::atomic<std::thread::id> threadId;
  // `thread` is assigned only after the thread has started: the thread waits for this before
  // its first cycle, so that a destruction from the callback can detach it.
  std::atomic<bool> launched{false};
  // Set by the periodic thread when the owner is destroyed from the callback: the thread then
  // owns the state and frees it once the cycle it runs in has ended.
  bool ownedByThread = false;

  void Run(int32_t periodMs);
  bool OnOwnThread() const {
    return threadId.load(std::memory_order_acquire) == std::this_thread::get_id();
  }
  ~Pimpl() {
    running = false;
    if (thread.joinable()) {
      thread.join();
    }
  }
};

namespace {

// Sleeps on the monotonic clock until shortly before the deadline, then spins to it.
void WaitUntil(uint64_t deadlineUs) {
  const uint64_t now = pyx::util::NowMicros();
  if (deadlineUs > now + kSpinMicros) {
    const uint64_t wakeUs = deadlineUs - kSpinMicros;
    timespec wake{};
    wake.tv_sec = static_cast<time_t>(wakeUs / 1'000'000u);
    wake.tv_nsec = static_cast<long>((wakeUs % 1'000'000u) * 1000u);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
    }
  }
  while (pyx::util::NowMicros() < deadlineUs) {
    CpuRelax();
  }
}

}  // namespace

void PeriodicThread::Pimpl::Run(int32_t periodMs) {
  // The program's signal handlers run on its own threads, not on this one, which its owner's
  // teardown joins.
  pyx::util::BlockAsyncSignals();
  threadId.store(std::this_thread::get_id(), std::memory_order_release);
  launched.wait(false, std::memory_order_acquire);
  SetCurrentThreadTimeCritical(0);
  const uint64_t period = static_cast<uint64_t>(periodMs > 0 ? periodMs : 0) * 1000u;
  uint64_t deadline = pyx::util::NowMicros();
  while (running.load(std::memory_order_acquire)) {
    const uint64_t now = pyx::util::NowMicros();
    deadline = deadline + period > now ? deadline + period : now + period;
    WaitUntil(deadline);
    callback();
  }
  if (ownedByThread) {
    delete this;  // the thread was detached; nothing touches the state after this
  }
}

PeriodicThread::PeriodicThread() = default;

PeriodicThread::~PeriodicThread() {
  // Destroyed from its own callback, the thread cannot be joined, and the callback running now
  // still needs its state: as with Stop from the callback, the thread ends after this cycle,
  // and it frees the state itself.
  if (pimpl && pimpl->OnOwnThread()) {
    pimpl->running = false;
    pimpl->ownedByThread = true;
    pimpl->thread.detach();
    static_cast<void>(pimpl.release());
  }
}

void PeriodicThread::Start(int32_t periodMs, std::function<void()> callback) {
  Stop();
  pimpl = std::make_unique<Pimpl>();
  pimpl->callback = std::move(callback);
  pimpl->running = true;
  Pimpl* p = pimpl.get();
  p->thread = std::thread{[p, periodMs] { p->Run(periodMs); }};
  p->launched.store(true, std::memory_order_release);
  p->launched.notify_one();
}

void PeriodicThread::Stop() {
  if (!pimpl) {
    return;
  }
  pimpl->running = false;
  // From the periodic thread itself the join cannot succeed; the error must reach the caller,
  // not end the process from inside the state's destructor. The thread ends after its current
  // cycle, and the state stays until a stop from another thread (or the destruction) joins it.
  if (pimpl->OnOwnThread()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                            "PeriodicThread stopped from its own callback");
  }
  pimpl.reset();
}

}  // namespace ncl
