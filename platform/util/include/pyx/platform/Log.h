#pragma once

// The one path by which the library's lines reach standard output and standard error.
//
// The library prints from its event-loop threads (the driver-station link, the hub, the
// clients). A write to the process's stdout blocks for as long as nobody reads it: a logger
// that stalls, a terminal on hold, a pipe that nobody drains. A loop thread that waited there
// would stop answering the driver station and would keep the watchdog from acting. So a caller
// never writes: it formats its line on its own stack and copies it into a bounded queue, under
// a lock that is only ever held for that copy. One writer thread, started with the first line,
// takes the queue as a whole and writes it with write(2). A line that finds the queue full is
// dropped and counted; once output flows again the writer says how many were lost, on the
// stream they were meant for, where they would have been.
//
// Lines keep the order in which they were queued, across both streams. When the process exits
// (or the library is unloaded), the lines queued so far get a short, bounded time to be
// written; a stdout that nobody reads cannot hold up the exit. Lines printed after that are
// written at once when the output can take them without waiting, and are dropped otherwise.
// A child made by fork() starts with an empty queue and no writer thread: it writes its lines
// at once as far as the output takes them without waiting, and drops the rest.

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pyx::util {

// Bytes of lines (with a 3-byte header each) that wait for the writer. At the bound a line is
// dropped and counted. The writer has a second buffer of this size that it writes from.
inline constexpr size_t kLogQueueBytes = size_t{64} << 10;
// The longest line; a longer one is cut and ends in " ...\n".
inline constexpr size_t kMaxLogLineBytes = 2048;
// How long the process's exit (or the library's unloading) waits for the lines queued so far.
inline constexpr std::chrono::milliseconds kLogExitWait{500};
// The name of the writer thread.
inline constexpr char kLogWriterThreadName[] = "pyx-log";
// The default wait of FlushLog().
inline constexpr std::chrono::milliseconds kLogFlushWait{5000};

// Lines queued for standard output and standard error. Never blocks a caller for longer than
// it takes to copy a line. Prints a line as printf would, with its line end in the format.
[[gnu::format(printf, 1, 2)]] void PrintOut(const char* format, ...) noexcept;
[[gnu::format(printf, 1, 2)]] void PrintErr(const char* format, ...) noexcept;
// The text as it is (fputs).
void WriteOut(std::string_view text) noexcept;
void WriteErr(std::string_view text) noexcept;

// Waits until every line queued before the call has been written (or given up), at most the
// limit; true when they were. For the end of a program and for tests that read what was
// printed; never call it on a loop thread.
bool FlushLog(std::chrono::milliseconds limit = kLogFlushWait) noexcept;

struct LogCounts {
  uint64_t written = 0;  // lines written whole
  uint64_t dropped = 0;  // lines that found the queue full
  // Lines the output refused (closed, an error) or that were given up; also every line for a
  // standard stream the process was started without (pyx/platform/StandardDescriptors.h).
  uint64_t failed = 0;
};
LogCounts GetLogCounts() noexcept;

// The queue behind the functions above, one per process over descriptors 1 and 2. Tests make
// their own over pipes. Constant-initialised and never destroyed, so it serves lines printed
// by any thread at any point of the process's exit: Close() ends its writer instead.
class LogQueue {
 public:
  enum class Stream : uint8_t { kOut = 0, kErr = 1 };

  // `capacity` (at most kLogQueueBytes) is the bound of the queue in bytes.
  constexpr LogQueue(int outFd, int errFd, size_t capacity = kLogQueueBytes) noexcept
      : m_fds{outFd, errFd}, m_capacity{capacity < kLogQueueBytes ? capacity : kLogQueueBytes} {}
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  [[gnu::format(printf, 3, 0)]] void Print(Stream stream, const char* format,
                                           va_list args) noexcept;
  void Write(Stream stream, std::string_view text) noexcept;
  bool Flush(std::chrono::milliseconds limit) noexcept;
  // Flushes (at most `limit`), then ends the writer (waiting at most `limit` more for a write
  // in progress). Later lines are written at once or dropped.
  void Close(std::chrono::milliseconds limit) noexcept;
  LogCounts Counts() noexcept;

  // fork() handlers of the process's queue.
  void LockForFork() noexcept;
  void UnlockAfterFork() noexcept;
  void ResetInChild() noexcept;

 private:
  enum class Writer : uint8_t { kNone, kRunning, kFailedToStart, kClosed };
  struct Written {
    uint64_t written = 0;
    uint64_t failed = 0;
  };

  static void* WriterMain(void* self) noexcept;
  void RunWriter() noexcept;
  // Writes the records of buffer[0, used): runs of one stream in one go each.
  Written WriteRecords(uint8_t* buffer, size_t used,
                       std::chrono::steady_clock::time_point deadline);
  // Writes all bytes unless the output refuses them, or the stop is asked for (or the deadline
  // passes) while the output cannot take them.
  bool WriteAll(int fd, const uint8_t* data, size_t size,
                std::chrono::steady_clock::time_point deadline) noexcept;
  void WriteDropNotes(const uint64_t (&dropped)[2], std::chrono::steady_clock::time_point deadline);
  // Starts the writer unless one runs or a start failed a moment ago. Under m_mutex.
  void StartWriterLocked() noexcept;
  // Without a writer: the queue is written on the calling thread until the deadline.
  void WriteQueueHere(std::chrono::steady_clock::time_point deadline) noexcept;
  // Takes the whole queue and writes it with m_mutex released; called, and returns, with it
  // held.
  void WriteBatchLocked(std::chrono::steady_clock::time_point deadline) noexcept;
  // After Close(): writes one line now if the output can take it, else counts it dropped.
  void WriteNowOrDrop(Stream stream, std::string_view text) noexcept;

  const int m_fds[2];
  const size_t m_capacity;
  pthread_mutex_t m_mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t m_wake = PTHREAD_COND_INITIALIZER;      // the writer waits for lines
  pthread_cond_t m_progress = PTHREAD_COND_INITIALIZER;  // FlushLog waits for the writer
  pthread_t m_thread{};
  Writer m_writer = Writer::kNone;
  bool m_writerWaiting = false;
  bool m_writerBusy = false;  // has a batch out of the lock
  bool m_writerExited = false;
  std::atomic<bool> m_stop{false};
  uint64_t m_lastStartFailureUs = 0;
  // The front buffer takes lines; the writer swaps it with the back one and writes that.
  uint8_t m_buffers[2][kLogQueueBytes]{};
  unsigned m_front = 0;
  size_t m_used = 0;
  uint64_t m_queued = 0;   // records taken into the queue, ever
  uint64_t m_handled = 0;  // of those, records the writer is done with
  uint64_t m_droppedSinceNote[2] = {0, 0};
  LogCounts m_counts{};
};

}  // namespace pyx::util
