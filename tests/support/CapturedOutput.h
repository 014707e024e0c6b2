#pragma once

// Captures of what the library prints, for tests that read it. The library's lines are written
// by a thread of its own (pyx/platform/Log.h): a capture begins once the lines queued before
// it are out, and ends once the lines queued so far are in.
//
// GoogleTest writes a failing assertion's message to standard output, which a capture holds:
// without more, a test that fails inside a capture would fail with no word of why. A listener
// of every binary that includes this header therefore writes each failure also to standard
// output as it was before any capture, at the moment it happens (so that it shows even when
// the test then hangs and is killed), while a capture is active.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "pyx/platform/Log.h"

namespace test {

namespace capture_detail {

// Standard output as the process got it, and how many captures of it are active.
inline int gRealStdout = -1;
inline std::atomic<int> gActiveCaptures{0};

inline void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

class FailureEcho final : public testing::EmptyTestEventListener {
 public:
  void OnTestPartResult(const testing::TestPartResult& result) override {
    if (!result.failed() || gActiveCaptures.load() == 0 || gRealStdout < 0) return;
    std::string text = result.file_name() != nullptr ? result.file_name() : "unknown file";
    if (result.line_number() >= 0) text += ":" + std::to_string(result.line_number());
    text += ": Failure (written while standard output was captured)\n";
    text += result.message();
    text += "\n";
    WriteAll(gRealStdout, text);
  }
};

// Runs before main, when standard output is still the process's own. GoogleTest owns the
// listener from here on.
inline bool InstallFailureEcho() {
  gRealStdout = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  testing::UnitTest::GetInstance()->listeners().Append(new FailureEcho);
  return true;
}
inline const bool gFailureEchoInstalled = InstallFailureEcho();

}  // namespace capture_detail

inline void CaptureStdout() {
  pyx::util::FlushLog();
  testing::internal::CaptureStdout();
  ++capture_detail::gActiveCaptures;
}

inline std::string GetCapturedStdout() {
  pyx::util::FlushLog();
  --capture_detail::gActiveCaptures;
  return testing::internal::GetCapturedStdout();
}

inline void CaptureStderr() {
  pyx::util::FlushLog();
  testing::internal::CaptureStderr();
}

inline std::string GetCapturedStderr() {
  pyx::util::FlushLog();
  return testing::internal::GetCapturedStderr();
}

namespace capture_detail {

// A standard stream sent to a file while the object lives, readable at any time (the daemon,
// the bridge and the clients print from threads of their own). When the test has failed, what
// was captured is shown on the stream once it is restored: it tells what the code said around
// the failure.
class DescriptorCapture {
 public:
  DescriptorCapture(const DescriptorCapture&) = delete;
  DescriptorCapture& operator=(const DescriptorCapture&) = delete;

  std::string Text() const {
    pyx::util::FlushLog();
    std::fflush(m_stream);
    std::string text;
    char chunk[4096];
    off_t offset = 0;
    ssize_t n = 0;
    while ((n = ::pread(::fileno(m_file), chunk, sizeof(chunk), offset)) > 0) {
      text.append(chunk, static_cast<size_t>(n));
      offset += n;
    }
    return text;
  }
  // How often the text occurs in what was printed so far.
  size_t Count(std::string_view needle) const {
    const std::string all = Text();
    size_t n = 0;
    for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }
  // Polls until the text has been printed or the time is up; the limit only costs time when
  // the line never comes.
  bool WaitForText(std::string_view needle,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (Text().find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 protected:
  // `name` names the stream in what a failed test shows.
  DescriptorCapture(int fd, std::FILE* stream, const char* name)
      : m_fd{fd}, m_stream{stream}, m_name{name} {
    pyx::util::FlushLog();
    std::fflush(m_stream);
    m_file = std::tmpfile();
    m_saved = ::dup(m_fd);
    ::dup2(::fileno(m_file), m_fd);
    if (m_fd == STDOUT_FILENO) ++gActiveCaptures;
  }
  ~DescriptorCapture() {
    const std::string captured = Text();
    if (m_fd == STDOUT_FILENO) --gActiveCaptures;
    ::dup2(m_saved, m_fd);
    ::close(m_saved);
    std::fclose(m_file);
    if (testing::Test::HasFailure()) {
      std::fprintf(m_stream, "---- %s captured by the failed test ----\n%s", m_name,
                   captured.c_str());
      std::fprintf(m_stream, "---- end of the captured %s ----\n", m_name);
      std::fflush(m_stream);
    }
  }

 private:
  const int m_fd;
  std::FILE* const m_stream;
  const char* const m_name;
  std::FILE* m_file = nullptr;
  int m_saved = -1;
};

}  // namespace capture_detail

class StdoutCapture final : public capture_detail::DescriptorCapture {
 public:
  StdoutCapture() : DescriptorCapture(STDOUT_FILENO, stdout, "standard output") {}
};

class StderrCapture final : public capture_detail::DescriptorCapture {
 public:
  StderrCapture() : DescriptorCapture(STDERR_FILENO, stderr, "standard error") {}
};

}  // namespace test
