#include "pyx/platform/Log.h"

#include <poll.h>
#include <signal.h>
#include <stdio_ext.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>

#include "pyx/platform/Clock.h"
#include "pyx/platform/StandardDescriptors.h"

namespace pyx::util {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kRecordHeaderBytes = 3;  // stream, then the length (little endian)
constexpr char kCutEnd[] = " ...\n";
constexpr size_t kCutEndBytes = sizeof(kCutEnd) - 1;
// A write waits for the output in slices of this length, so that Close() is heard.
constexpr int kPollSliceMs = 100;
// A writer thread that could not be started is tried again after this long, at the next line.
constexpr uint64_t kStartRetryUs = 1'000'000;
// The writer needs little stack; the default would take megabytes of a process's address space.
constexpr size_t kWriterStackBytes = size_t{256} << 10;

timespec MonotonicDeadline(Clock::time_point deadline) {
  const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const auto total = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec) +
                     std::chrono::duration_cast<std::chrono::nanoseconds>(left);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(total);
  return timespec{static_cast<time_t>(seconds.count()),
                  static_cast<long>((total - seconds).count())};
}

}  // namespace

void LogQueue::Print(Stream stream, const char* format, va_list args) noexcept {
  char line[kMaxLogLineBytes + 1];
  const int length = std::vsnprintf(line, sizeof(line), format, args);
  if (length <= 0) return;
  size_t size = static_cast<size_t>(length);
  if (size > kMaxLogLineBytes) {
    size = kMaxLogLineBytes;
    std::memcpy(line + size - kCutEndBytes, kCutEnd, kCutEndBytes);
  }
  Write(stream, std::string_view(line, size));
}

void LogQueue::Write(Stream stream, std::string_view text) noexcept {
  if (text.empty()) return;
  // A stream the program was started without has /dev/null, or a descriptor of someone else,
  // under its number: its lines go nowhere and count as refused by the output.
  if (StandardDescriptorWasClosed(m_fds[static_cast<unsigned>(stream)])) {
    pthread_mutex_lock(&m_mutex);
    ++m_counts.failed;
    pthread_mutex_unlock(&m_mutex);
    return;
  }
  char cut[kMaxLogLineBytes];
  if (text.size() > kMaxLogLineBytes) {
    std::memcpy(cut, text.data(), kMaxLogLineBytes - kCutEndBytes);
    std::memcpy(cut + kMaxLogLineBytes - kCutEndBytes, kCutEnd, kCutEndBytes);
    text = std::string_view(cut, kMaxLogLineBytes);
  }
  const auto index = static_cast<unsigned>(stream);
  pthread_mutex_lock(&m_mutex);
  if (m_writer == Writer::kClosed) {
    pthread_mutex_unlock(&m_mutex);
    WriteNowOrDrop(stream, text);
    return;
  }
  if (m_writer != Writer::kRunning) StartWriterLocked();
  // A drop counts as a queued record too: the writer's note about it is what a flush waits for.
  ++m_queued;
  const size_t need = kRecordHeaderBytes + text.size();
  if (m_used + need > m_capacity) {
    ++m_droppedSinceNote[index];
    ++m_counts.dropped;
  } else {
    uint8_t* at = m_buffers[m_front] + m_used;
    at[0] = static_cast<uint8_t>(index);
    at[1] = static_cast<uint8_t>(text.size());
    at[2] = static_cast<uint8_t>(text.size() >> 8);
    std::memcpy(at + kRecordHeaderBytes, text.data(), text.size());
    m_used += need;
  }
  const bool wake = m_writerWaiting;
  m_writerWaiting = false;
  const bool noWriter = m_writer == Writer::kFailedToStart;
  pthread_mutex_unlock(&m_mutex);
  if (wake) pthread_cond_signal(&m_wake);
  // A process that cannot give the writer its thread (a limit on threads or address space)
  // is where the lines saying so matter most: the caller writes them as far as the output
  // takes them without waiting; what it does not take is counted as not written.
  if (noWriter) WriteQueueHere(Clock::now());
}

void LogQueue::StartWriterLocked() noexcept {
  if (m_writer == Writer::kRunning || m_writer == Writer::kClosed) return;
  const uint64_t now = NowMicros();
  if (m_writer == Writer::kFailedToStart && now - m_lastStartFailureUs < kStartRetryUs) return;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kWriterStackBytes);
  // Signals meant for the program go to its own threads, never to the writer.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const int error = pthread_create(&m_thread, &attributes, &WriterMain, this);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_attr_destroy(&attributes);
  if (error == 0) {
    // Named here rather than by the thread itself: it may not run for a while yet.
    pthread_setname_np(m_thread, kLogWriterThreadName);
    m_writer = Writer::kRunning;
    m_writerExited = false;
    m_stop.store(false, std::memory_order_relaxed);
  } else {
    m_writer = Writer::kFailedToStart;
    m_lastStartFailureUs = now;
  }
}

void* LogQueue::WriterMain(void* self) noexcept {
  static_cast<LogQueue*>(self)->RunWriter();
  return nullptr;
}

void LogQueue::RunWriter() noexcept {
  const auto never = Clock::time_point::max();
  pthread_mutex_lock(&m_mutex);
  for (;;) {
    // A caller that wrote the queue itself while no writer ran may still be at it.
    while ((m_queued == m_handled || m_writerBusy) && !m_stop.load(std::memory_order_relaxed)) {
      m_writerWaiting = true;
      pthread_cond_wait(&m_wake, &m_mutex);
    }
    m_writerWaiting = false;
    if (m_stop.load(std::memory_order_relaxed)) break;
    WriteBatchLocked(never);
  }
  m_writerExited = true;
  pthread_cond_broadcast(&m_progress);
  pthread_mutex_unlock(&m_mutex);
}

LogQueue::Written LogQueue::WriteRecords(uint8_t* buffer, size_t used, Clock::time_point deadline) {
  Written result;
  size_t at = 0;
  while (at < used) {
    // One run of records of the same stream, their texts moved together over the headers.
    const uint8_t stream = buffer[at];
    const size_t runStart = at;
    size_t runEnd = at;
    uint64_t records = 0;
    while (at < used && buffer[at] == stream) {
      const size_t size = buffer[at + 1] | size_t{buffer[at + 2]} << 8;
      std::memmove(buffer + runEnd, buffer + at + kRecordHeaderBytes, size);
      runEnd += size;
      at += kRecordHeaderBytes + size;
      ++records;
    }
    const int fd = m_fds[stream];
    // The program's own lines still in its stdio buffer were printed before these. Only the
    // writer thread may wait for that: a caller writing the queue itself must not.
    if (fd == STDOUT_FILENO && deadline == Clock::time_point::max() && __fpending(stdout) != 0) {
      std::fflush(stdout);
    }
    if (WriteAll(fd, buffer + runStart, runEnd - runStart, deadline)) {
      result.written += records;
    } else {
      result.failed += records;
    }
  }
  return result;
}

void LogQueue::WriteDropNotes(const uint64_t (&dropped)[2], Clock::time_point deadline) {
  for (unsigned stream = 0; stream < 2; ++stream) {
    if (dropped[stream] == 0) continue;
    char note[96];
    const int size = std::snprintf(note, sizeof(note),
                                   "%" PRIu64 " %s not written: the output did not take them\n",
                                   dropped[stream], dropped[stream] == 1 ? "line" : "lines");
    WriteAll(m_fds[stream], reinterpret_cast<const uint8_t*>(note), static_cast<size_t>(size),
             deadline);
  }
}

bool LogQueue::WriteAll(int fd, const uint8_t* data, size_t size,
                        Clock::time_point deadline) noexcept {
  while (size > 0) {
    // Waits in slices for room, then writes no more than a pipe takes without waiting.
    int timeout = kPollSliceMs;
    if (deadline != Clock::time_point::max()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, kPollSliceMs));
    }
    pollfd ready{fd, POLLOUT, 0};
    int polled = ::poll(&ready, 1, timeout);
    if (polled < 0) {
      if (errno == EINTR) continue;
      // poll refuses even one descriptor while the process's descriptor limit is 0 (lowered
      // to run out of descriptors on purpose). The writer thread may then wait in write; a
      // caller must not.
      if (errno != EINVAL || deadline != Clock::time_point::max()) return false;
      ready.revents = POLLOUT;
      polled = 1;
    }
    if (polled == 0) {
      if (m_stop.load(std::memory_order_relaxed) || Clock::now() >= deadline) return false;
      continue;
    }
    if ((ready.revents & POLLOUT) == 0) return false;  // closed or in error
    const ssize_t n = ::write(fd, data, std::min<size_t>(size, PIPE_BUF));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void LogQueue::WriteNowOrDrop(Stream stream, std::string_view text) noexcept {
  const bool written = WriteAll(m_fds[static_cast<unsigned>(stream)],
                                reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                Clock::now());
  pthread_mutex_lock(&m_mutex);
  if (written) {
    ++m_counts.written;
  } else {
    ++m_counts.dropped;
  }
  pthread_mutex_unlock(&m_mutex);
}

void LogQueue::WriteBatchLocked(Clock::time_point deadline) noexcept {
  // The whole queue at once: its lines, then the notes of the lines dropped after them.
  uint8_t* batch = m_buffers[m_front];
  const size_t used = m_used;
  const uint64_t end = m_queued;
  uint64_t dropped[2] = {m_droppedSinceNote[0], m_droppedSinceNote[1]};
  m_droppedSinceNote[0] = m_droppedSinceNote[1] = 0;
  m_front ^= 1u;
  m_used = 0;
  m_writerBusy = true;
  pthread_mutex_unlock(&m_mutex);

  const Written result = WriteRecords(batch, used, deadline);
  WriteDropNotes(dropped, deadline);

  pthread_mutex_lock(&m_mutex);
  m_writerBusy = false;
  m_handled = std::max(m_handled, end);  // Close() may have given up on this batch
  m_counts.written += result.written;
  m_counts.failed += result.failed;
  pthread_cond_broadcast(&m_progress);
}

void LogQueue::WriteQueueHere(Clock::time_point deadline) noexcept {
  pthread_mutex_lock(&m_mutex);
  if (m_writerBusy || m_queued == m_handled) {
    pthread_mutex_unlock(&m_mutex);
    return;
  }
  WriteBatchLocked(deadline);
  pthread_cond_signal(&m_wake);  // a writer started meanwhile waits for this
  pthread_mutex_unlock(&m_mutex);
}

bool LogQueue::Flush(std::chrono::milliseconds limit) noexcept {
  const auto deadline = Clock::now() + limit;
  pthread_mutex_lock(&m_mutex);
  const uint64_t target = m_queued;
  if (m_writer == Writer::kNone || m_writer == Writer::kFailedToStart) {
    m_lastStartFailureUs = 0;  // a flush tries again at once
    StartWriterLocked();
  }
  if (m_writer != Writer::kRunning) {
    // No thread to wait for: the caller, who may wait, writes what is queued.
    pthread_mutex_unlock(&m_mutex);
    WriteQueueHere(deadline);
    pthread_mutex_lock(&m_mutex);
  }
  const timespec until = MonotonicDeadline(deadline);
  while (m_handled < target && m_writer == Writer::kRunning) {
    if (pthread_cond_clockwait(&m_progress, &m_mutex, CLOCK_MONOTONIC, &until) == ETIMEDOUT) break;
  }
  const bool done = m_handled >= target;
  pthread_mutex_unlock(&m_mutex);
  return done;
}

void LogQueue::Close(std::chrono::milliseconds limit) noexcept {
  Flush(limit);
  pthread_mutex_lock(&m_mutex);
  const Writer was = m_writer;
  if (was == Writer::kClosed) {
    pthread_mutex_unlock(&m_mutex);
    return;
  }
  m_writer = Writer::kClosed;
  m_stop.store(true, std::memory_order_relaxed);
  pthread_cond_broadcast(&m_wake);
  bool exited = true;
  if (was == Writer::kRunning) {
    // A write in progress gives up at its next slice without room.
    const timespec until = MonotonicDeadline(Clock::now() + limit);
    while (!m_writerExited) {
      if (pthread_cond_clockwait(&m_progress, &m_mutex, CLOCK_MONOTONIC, &until) == ETIMEDOUT) {
        break;
      }
    }
    exited = m_writerExited;
  }
  // What is still queued is not written any more.
  m_counts.failed += m_queued - m_handled;
  m_handled = m_queued;
  m_used = 0;
  pthread_mutex_unlock(&m_mutex);
  if (was == Writer::kRunning) {
    if (exited) {
      pthread_join(m_thread, nullptr);
    } else {
      pthread_detach(m_thread);
    }
  }
}

LogCounts LogQueue::Counts() noexcept {
  pthread_mutex_lock(&m_mutex);
  const LogCounts counts = m_counts;
  pthread_mutex_unlock(&m_mutex);
  return counts;
}

void LogQueue::LockForFork() noexcept { pthread_mutex_lock(&m_mutex); }

void LogQueue::UnlockAfterFork() noexcept { pthread_mutex_unlock(&m_mutex); }

void LogQueue::ResetInChild() noexcept {
  // Only the forking thread exists in the child. The parent's writer writes the parent's
  // lines; the child starts empty and starts no thread (a child of a process with threads
  // should not, and most children soon exec or exit): its lines are written at once as far as
  // the output takes them without waiting, and dropped otherwise. The condition variables may
  // have had the parent's writer as a waiter, so they start afresh.
  m_writer = Writer::kClosed;
  m_writerWaiting = false;
  m_writerBusy = false;
  m_writerExited = false;
  m_stop.store(false, std::memory_order_relaxed);
  m_used = 0;
  m_handled = m_queued;
  m_droppedSinceNote[0] = m_droppedSinceNote[1] = 0;
  pthread_cond_init(&m_wake, nullptr);
  pthread_cond_init(&m_progress, nullptr);
  pthread_mutex_unlock(&m_mutex);
}

namespace {

// Constant-initialised: usable by any thread from the first constructor of the process to the
// last destructor, whatever the order in which the objects around it are made and destroyed.
constinit LogQueue gProcessQueue{STDOUT_FILENO, STDERR_FILENO};

void LockProcessQueueForFork() noexcept { gProcessQueue.LockForFork(); }
void UnlockProcessQueueAfterFork() noexcept { gProcessQueue.UnlockAfterFork(); }
void ResetProcessQueueInChild() noexcept { gProcessQueue.ResetInChild(); }

// Made when the library is loaded. Its destructor gives the queued lines their last chance at
// exit (or when the library is unloaded, whose code the writer must not outlive).
struct ProcessQueueLifetime {
  ProcessQueueLifetime() {
    // Before any part of the library makes a descriptor that could land on 0, 1 or 2.
    GuardStandardDescriptors();
    pthread_atfork(&LockProcessQueueForFork, &UnlockProcessQueueAfterFork,
                   &ResetProcessQueueInChild);
  }
  ProcessQueueLifetime(const ProcessQueueLifetime&) = delete;
  ProcessQueueLifetime& operator=(const ProcessQueueLifetime&) = delete;
  ~ProcessQueueLifetime() { gProcessQueue.Close(kLogExitWait); }
};
ProcessQueueLifetime gProcessQueueLifetime;

}  // namespace

void PrintOut(const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  gProcessQueue.Print(LogQueue::Stream::kOut, format, args);
  va_end(args);
}

void PrintErr(const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  gProcessQueue.Print(LogQueue::Stream::kErr, format, args);
  va_end(args);
}

void WriteOut(std::string_view text) noexcept { gProcessQueue.Write(LogQueue::Stream::kOut, text); }

void WriteErr(std::string_view text) noexcept { gProcessQueue.Write(LogQueue::Stream::kErr, text); }

bool FlushLog(std::chrono::milliseconds limit) noexcept { return gProcessQueue.Flush(limit); }

LogCounts GetLogCounts() noexcept { return gProcessQueue.Counts(); }

}  // namespace pyx::util
