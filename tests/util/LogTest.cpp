// The library's output path: lines keep their order, a caller never waits for an output that
// nobody reads, what cannot be written is counted and said once the output flows again, and the
// process's queue survives fork() and exit.

#include "ChildProcess.h"
#include "pyx/platform/Log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using pyx::util::LogQueue;
using Stream = LogQueue::Stream;

// A pipe whose read end the test drains when it chooses.
struct Pipe {
  Pipe() {
    if (pipe2(fds, O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
  }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int in() const { return fds[1]; }

  // Shrinks the pipe and fills it through a description of its own, so that the queue's
  // (blocking) description finds it full.
  bool Fill() {
    if (fcntl(fds[1], F_SETPIPE_SZ, 4096) < 0) return false;
    return test::FillPipe(fds[1]);
  }

  // Everything that arrives until nothing has come for `quiet`.
  std::string ReadUntilQuiet(std::chrono::milliseconds quiet = 300ms) {
    std::string text;
    char chunk[4096];
    pollfd ready{fds[0], POLLIN, 0};
    while (poll(&ready, 1, static_cast<int>(quiet.count())) > 0) {
      const ssize_t n = read(fds[0], chunk, sizeof(chunk));
      if (n <= 0) break;
      text.append(chunk, static_cast<size_t>(n));
    }
    return text;
  }

  int fds[2] = {-1, -1};
};

std::string WithoutFiller(const std::string& text) {
  return text.substr(std::min(text.find_first_not_of('#'), text.size()));
}

void Print(LogQueue& queue, Stream stream, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void Print(LogQueue& queue, Stream stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  queue.Print(stream, format, args);
  va_end(args);
}

TEST(LogQueueTest, LinesOfBothStreamsKeepTheirOrder) {
  // Both streams into one pipe, as when stdout and stderr are the same terminal; several
  // threads, each numbering its lines.
  Pipe out;
  auto queue = std::make_unique<LogQueue>(out.in(), out.in());
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        Print(*queue, i % 2 == 0 ? Stream::kOut : Stream::kErr, "t%d %d\n", t, i);
      }
    });
  }
  std::string text;
  std::thread reader([&] { text = out.ReadUntilQuiet(1000ms); });
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(queue->Flush(5s));
  reader.join();
  std::vector<int> next(kThreads, 0);
  size_t lines = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "a line was split: " << text.substr(at);
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(text.c_str() + at, "t%d %d", &t, &i), 2) << text.substr(at, end - at);
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(i, next[t]) << "thread " << t << " out of order";
    next[t] = i + 1;
    ++lines;
    at = end + 1;
  }
  EXPECT_EQ(lines, size_t{kThreads * kLines});
  EXPECT_EQ(queue->Counts().written, uint64_t{kThreads * kLines});
  queue->Close(1s);
}

TEST(LogQueueTest, ABlockedOutputDropsAndCountsAndTheCountFollowsOnceItFlows) {
  Pipe out;
  Pipe err;
  ASSERT_TRUE(out.Fill());
  constexpr size_t kCapacity = 1024;
  auto queue = std::make_unique<LogQueue>(out.in(), err.in(), kCapacity);
  // The first line goes to the writer, which then waits on the full pipe.
  Print(*queue, Stream::kOut, "line %03d\n", 0);
  ASSERT_TRUE(queue->Flush(200ms) == false);

  // Callers go on while nobody reads: each line is queued or dropped, never waited for.
  constexpr int kLines = 1000;
  auto caller = std::async(std::launch::async, [&] {
    for (int i = 1; i < kLines; ++i) Print(*queue, Stream::kOut, "line %03d\n", i);
    Print(*queue, Stream::kErr, "to stderr\n");
  });
  const bool returned = caller.wait_for(10s) == std::future_status::ready;
  const pyx::util::LogCounts blocked = queue->Counts();
  if (!returned) out.ReadUntilQuiet(100ms);  // let the caller go before failing
  ASSERT_TRUE(returned) << "a caller waited for the output";
  EXPECT_EQ(blocked.written, 0u);
  EXPECT_GT(blocked.dropped, 1u);
  EXPECT_LT(blocked.dropped, uint64_t{kLines}) << "the queue took no line";
  // The stderr line found the queue full too. Line 0 is in the writer's hands; the queue
  // holds lines of 9 bytes and a 3-byte header each, as many as its bound allows.
  const uint64_t outDropped = blocked.dropped - 1;
  const uint64_t queued = kLines - outDropped;
  EXPECT_EQ(queued, 1 + kCapacity / 12);

  // The output flows again: the queued lines in order, then the count of those lost.
  std::string text;
  std::thread reader([&] { text = WithoutFiller(out.ReadUntilQuiet(1000ms)); });
  EXPECT_TRUE(queue->Flush(5s));
  reader.join();
  std::string expected;
  for (uint64_t i = 0; i < queued; ++i) {
    char line[16];
    std::snprintf(line, sizeof(line), "line %03d\n", static_cast<int>(i));
    expected += line;
  }
  expected +=
      std::to_string(outDropped) + " lines not written: the output did not take them\n";
  EXPECT_EQ(text, expected);
  // The queue is one for both streams; the count of the stderr line goes to stderr.
  EXPECT_EQ(err.ReadUntilQuiet(100ms), "1 line not written: the output did not take them\n");

  Print(*queue, Stream::kOut, "after\n");
  EXPECT_TRUE(queue->Flush(5s));
  EXPECT_EQ(out.ReadUntilQuiet(100ms), "after\n") << "the count is said once, not again";
  const pyx::util::LogCounts counts = queue->Counts();
  EXPECT_EQ(counts.written, queued + 1);
  EXPECT_EQ(counts.dropped, blocked.dropped);
  queue->Close(1s);
}

TEST(LogQueueTest, CloseGivesUpOnAStuckOutputAndLaterLinesAreDroppedNotWaitedFor) {
  Pipe out;
  ASSERT_TRUE(out.Fill());
  auto queue = std::make_unique<LogQueue>(out.in(), out.in());
  Print(*queue, Stream::kOut, "stuck\n");
  const auto start = std::chrono::steady_clock::now();
  queue->Close(300ms);
  Print(*queue, Stream::kErr, "after close\n");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 5s) << "close or a later line waited for the output";
  const pyx::util::LogCounts counts = queue->Counts();
  EXPECT_EQ(counts.written, 0u);
  EXPECT_EQ(counts.failed, 1u);
  EXPECT_EQ(counts.dropped, 1u);
  // Once closed, a line the output can take is written at once.
  out.ReadUntilQuiet(100ms);
  Print(*queue, Stream::kOut, "now\n");
  EXPECT_EQ(WithoutFiller(out.ReadUntilQuiet(100ms)), "now\n");
}

TEST(LogQueueTest, ALongLineIsCutAndEndsItsLine) {
  Pipe out;
  auto queue = std::make_unique<LogQueue>(out.in(), out.in());
  const std::string longText(3 * pyx::util::kMaxLogLineBytes, 'x');
  Print(*queue, Stream::kOut, "%s\n", longText.c_str());
  queue->Write(Stream::kOut, longText);
  queue->Write(Stream::kErr, "");  // nothing, not an empty record
  EXPECT_TRUE(queue->Flush(5s));
  const std::string cut =
      std::string(pyx::util::kMaxLogLineBytes - 5, 'x') + " ...\n";
  EXPECT_EQ(out.ReadUntilQuiet(100ms), cut + cut);
  queue->Close(1s);
}

// The process's own queue, on descriptor 1 of a forked child whose stdout is a pipe.
class ProcessLogTest : public testing::Test {
 protected:
  // Runs body in a child with stdout on `out`; the child's exit status, or -1 when it had
  // not ended within the limit (it is killed then).
  static int RunChild(const Pipe& out, void (*body)(), std::chrono::milliseconds limit = 10s) {
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(out.in(), STDOUT_FILENO);
      body();
      std::exit(0);  // the exit path, with its bounded flush
    }
    if (pid < 0) return -1;
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(5ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(ProcessLogTest, AChildWritesItsOwnLinesAndTheParentsAreNotRepeated) {
  // The parent's writer runs when it forks; the child starts none (the thread sanitizer, which
  // ends a child of a process with threads that starts one, checks that too).
  Pipe parentOut;
  const int saved = dup(STDOUT_FILENO);
  dup2(parentOut.in(), STDOUT_FILENO);
  pyx::util::PrintOut("parent line\n");
  const bool parentFlushed = pyx::util::FlushLog(5s);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  ASSERT_TRUE(parentFlushed);
  EXPECT_EQ(parentOut.ReadUntilQuiet(100ms), "parent line\n");

  Pipe out;
  std::string text;
  std::thread reader([&] { text = out.ReadUntilQuiet(2000ms); });
  const int status = RunChild(out, [] {
    for (int i = 0; i < 100; ++i) pyx::util::PrintOut("child %d\n", i);
  });
  reader.join();
  EXPECT_EQ(status, 0);
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += "child " + std::to_string(i) + "\n";
  EXPECT_EQ(text, expected) << "the child's lines were not written";
}

TEST_F(ProcessLogTest, AnExitDoesNotWaitForAStdoutThatNobodyReads) {
  Pipe out;
  ASSERT_TRUE(out.Fill());
  const auto start = std::chrono::steady_clock::now();
  const int status = RunChild(out, [] {
    for (int i = 0; i < 10; ++i) pyx::util::PrintOut("nobody reads this %d\n", i);
  });
  EXPECT_EQ(status, 0) << "the child did not end by itself";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
