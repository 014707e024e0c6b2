#include "pyx/net/LoopQueue.h"

#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "pyx/net/EventLoopRunner.h"
#include "pyx/platform/Log.h"

namespace wpi::net {

LoopQueue::LoopQueue(uv::Loop& loop, std::function<void()> drained)
    : m_drained(std::move(drained)),
      m_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      m_fdError(m_fd < 0 ? errno : 0) {
  Watch(loop);
}

LoopQueue::LoopQueue(EventLoopRunner& runner, std::function<void()> drained)
    : m_drained(std::move(drained)),
      m_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      m_fdError(m_fd < 0 ? errno : 0) {
  bool ran = false;
  runner.ExecSync([&](uv::Loop& loop) {
    ran = true;
    Watch(loop);
  });
  if (!ran) {
    MarkClosed();
  }
}

LoopQueue::~LoopQueue() {
  if (m_fd >= 0) {
    ::close(m_fd);
  }
  if (m_timerFd >= 0) {
    ::close(m_timerFd);
  }
}

void LoopQueue::Watch(uv::Loop& loop) {
  std::shared_ptr<uv::Poll> poll;
  if (m_fd >= 0) {
    poll = uv::Poll::Create(loop, m_fd);
  } else {
    // Whatever needed this queue (a loop, a datapath, an async call) cannot start; its owner's
    // start fails without a line of its own.
    pyx::util::PrintErr("event loop: cannot create a wake-up descriptor: %s\n",
                 std::strerror(m_fdError));
  }
  if (!poll) {
    MarkClosed();
    return;
  }
  poll->pollEvent.connect([this](int) { Drain(); });
  // Closed by the loop's owner (the runner closes every handle when it stops): nothing would
  // run the work any more, so it is dropped, which also releases anyone waiting for it.
  poll->closed.connect([this] { MarkClosed(); });
  poll->Start(UV_READABLE);
  m_poll = poll;
}

void LoopQueue::Post(Work work, bool wake) {
  {
    std::scoped_lock lock(m_mutex);
    if (m_closed) {
      return;  // the work goes with the argument, after the lock is released
    }
    m_work.push_back(std::move(work));
    if (!wake) {
      ArmDeferralLocked();
      return;
    }
    if (!ClaimWakeLocked()) {
      return;
    }
  }
  Signal();
}

void LoopQueue::SetDeferral(std::chrono::microseconds delay) {
  if (m_timerFd < 0 && delay.count() > 0 && !m_closedOnLoop) {
    const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    auto loop = m_poll.lock();
    std::shared_ptr<uv::Poll> poll =
        fd >= 0 && loop ? uv::Poll::Create(loop->GetLoopRef(), fd) : nullptr;
    if (!poll) {
      if (fd >= 0) {
        ::close(fd);
      }
      return;  // work posted without a wake-up waits for the next one, as without a delay
    }
    poll->pollEvent.connect([this](int) { Drain(); });
    poll->Start(UV_READABLE);
    m_timerPoll = poll;
    std::scoped_lock lock(m_mutex);
    m_timerFd = fd;
  }
  std::scoped_lock lock(m_mutex);
  m_deferralNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count();
  if (!m_work.empty()) {
    ArmDeferralLocked();
  }
}

// Only the first post without a wake-up arms the timer, and not when a wake-up is already on
// its way: the drain that follows takes the work anyway.
void LoopQueue::ArmDeferralLocked() {
  if (m_deferralArmed || m_wakePending || m_deferralNanos <= 0 || m_timerFd < 0) {
    return;
  }
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(m_deferralNanos / 1'000'000'000);
  when.it_value.tv_nsec = static_cast<long>(m_deferralNanos % 1'000'000'000);
  m_deferralArmed = ::timerfd_settime(m_timerFd, 0, &when, nullptr) == 0;
}

// Disarmed under the mutex, so that a post cannot arm it between the drain and the disarm and
// lose its deadline. Setting the timer also clears an expiry not yet read, so the loop does
// not wake for it and no read is needed.
void LoopQueue::DisarmDeferralLocked() {
  if (!m_deferralArmed) {
    return;
  }
  const itimerspec never{};
  ::timerfd_settime(m_timerFd, 0, &never, nullptr);
  m_deferralArmed = false;
}

void LoopQueue::Wake() {
  {
    std::scoped_lock lock(m_mutex);
    if (m_closed || !ClaimWakeLocked()) {
      return;
    }
  }
  Signal();
}

void LoopQueue::Close() {
  if (auto poll = m_timerPoll.lock()) {
    poll->Close();
  }
  if (auto poll = m_poll.lock()) {
    poll->Close();
  }
  MarkClosed();
}

bool LoopQueue::IsClosed() const {
  std::scoped_lock lock(m_mutex);
  return m_closed;
}

bool LoopQueue::IsClosing() const {
  auto poll = m_poll.lock();
  return m_closedOnLoop || !poll || poll->IsClosing();
}

void LoopQueue::MarkClosed() {
  std::vector<Work> dropped;
  {
    std::scoped_lock lock(m_mutex);
    m_closed = true;
    dropped.swap(m_work);
  }
  m_closedOnLoop = true;
  // The rest of a batch that a drain left; a batch that is running drops its rest itself.
  if (!m_draining) {
    m_running.clear();
    m_next = 0;
  }
}

// The eventfd is written after the mutex is released: on a shared CPU the loop thread that
// the write wakes may run at once, and it would then block on the mutex that the waking thread
// still holds, costing two more thread switches per wake-up. A write that lands after the loop
// has already drained the work only causes one empty drain.
bool LoopQueue::ClaimWakeLocked() {
  if (m_wakePending || m_fd < 0) {
    return false;
  }
  m_wakePending = true;
  return true;
}

void LoopQueue::Signal() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(m_fd, &one, sizeof(one));
}

namespace {
std::atomic<int64_t> gDropLineSeconds{-1};
std::atomic<uint64_t> gDroppedWork{0};
}  // namespace

void LoopQueue::ReportDroppedWork() noexcept {
  const uint64_t dropped = gDroppedWork.fetch_add(1) + 1;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t last = gDropLineSeconds.load();
  if (last != now && gDropLineSeconds.compare_exchange_strong(last, now)) {
    pyx::util::PrintErr("event loop: out of memory; %llu pieces of work dropped so far\n",
                 static_cast<unsigned long long>(dropped));
  }
}

// The wake-up that the work sent stays pending: it brings `drained` later, with no work left.
void LoopQueue::RunQueued() {
  if (m_draining || m_closedOnLoop) {
    return;
  }
  // What an earlier drain left goes first.
  RunBatch(std::nullopt);
  {
    std::scoped_lock lock(m_mutex);
    m_running.swap(m_work);
  }
  RunBatch(std::nullopt);
}

void LoopQueue::RunBatch(std::optional<std::chrono::steady_clock::time_point> until) {
  m_draining = true;
  while (m_next < m_running.size() && !m_closedOnLoop) {
    // Each piece goes once it has run, with what it holds (a writer may wait for that).
    Work work = std::move(m_running[m_next++]);
    // Work that the heap refuses is dropped, not the process: a loop thread has no caller to
    // hand the failure to. Said at most once a second, with the count since.
    try {
      work();
    } catch (const std::bad_alloc&) {
      ReportDroppedWork();
    }
    if (until && std::chrono::steady_clock::now() >= *until) {
      break;
    }
  }
  if (m_next >= m_running.size() || m_closedOnLoop) {
    m_running.clear();
    m_next = 0;
  }
  m_draining = false;
}

void LoopQueue::Drain() {
  bool took = false;
  {
    std::scoped_lock lock(m_mutex);
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(m_fd, &count, sizeof(count));
    m_wakePending = false;
    DisarmDeferralLocked();
    if (m_running.empty()) {
      m_running.swap(m_work);
      took = true;
    }
  }
  RunBatch(std::chrono::steady_clock::now() + kMaxDrainTime);
  // The rest of the batch, or work that came while a batch's rest ran (its wake-up, or the
  // deferral, was used up by this drain), waits for the next drain.
  bool more = !m_running.empty();
  if (!more && !took) {
    std::scoped_lock lock(m_mutex);
    more = !m_work.empty();
  }
  if (more && !m_closedOnLoop) {
    Wake();
  }
  if (m_drained && !m_closedOnLoop) {
    m_drained();
  }
}

}  // namespace wpi::net
