// The captures of standard output that tests use (CapturedOutput.h): a failing assertion inside
// one still shows its message on the test's own output, also when the test then never ends on
// its own (the test runner kills a test that hangs, and only what was written by then is seen).

#include "CapturedOutput.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "ChildProcess.h"

extern char** environ;

namespace {

// The cases that fail on purpose. They are disabled, so that they run only in a child process
// of this binary that the tests below start and read.
TEST(CapturedOutputChild, DISABLED_FailsInsideACaptureObject) {
  test::StdoutCapture out;
  std::printf("a line the code printed\n");
  ADD_FAILURE() << "failure inside a capture object";
}

TEST(CapturedOutputChild, DISABLED_FailsInsideAnErrorCapture) {
  test::StderrCapture err;
  pyx::util::WriteErr("a line the code wrote to standard error\n");
  ADD_FAILURE() << "failure inside an error capture";
}

TEST(CapturedOutputChild, DISABLED_FailsInsideAStreamCapture) {
  test::CaptureStdout();
  ADD_FAILURE() << "failure inside a stream capture";
  (void)test::GetCapturedStdout();
}

TEST(CapturedOutputChild, DISABLED_FailsAndEndsInsideACapture) {
  test::StdoutCapture out;
  ADD_FAILURE() << "failure before the process ends";
  std::_Exit(3);  // as a test killed for hanging: no destructor runs
}

// Runs one case of CapturedOutputChild in a child process; what it wrote to standard output
// and standard error, and its exit status (-1 when it did not end).
std::string RunChild(const std::string& name, int& status) {
  status = -1;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  std::string self = "/proc/self/exe";
  std::string all = "--gtest_also_run_disabled_tests";
  std::string filter = "--gtest_filter=CapturedOutputChild." + name;
  char* argv[] = {self.data(), all.data(), filter.data(), nullptr};
  pid_t child = -1;
  const int spawned = ::posix_spawn(&child, self.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  if (spawned == 0) {
    char chunk[4096];
    ssize_t n = 0;
    while ((n = ::read(out[0], chunk, sizeof(chunk))) > 0) text.append(chunk, static_cast<size_t>(n));
    // It has closed its output: it is ending, and a minute only costs time when it does not.
    status = test::WaitForChild(child, std::chrono::minutes(1));
  }
  ::close(out[0]);
  return text;
}

struct FailureCase {
  const char* name;
  const char* message;   // the failure's message
  int status;            // the child's exit status
  const char* captured;  // what the code printed that is shown too (null: nothing)
};

TEST(CapturedOutputTest, AFailureInsideACaptureShowsItsMessage) {
  const FailureCase cases[] = {
      {"DISABLED_FailsInsideACaptureObject", "failure inside a capture object", 1,
       "a line the code printed"},
      {"DISABLED_FailsInsideAnErrorCapture", "failure inside an error capture", 1,
       "a line the code wrote to standard error"},
      {"DISABLED_FailsInsideAStreamCapture", "failure inside a stream capture", 1, nullptr},
      {"DISABLED_FailsAndEndsInsideACapture", "failure before the process ends", 3, nullptr},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    int status = 0;
    const std::string text = RunChild(c.name, status);
    EXPECT_EQ(status, c.status) << text;
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    if (c.captured != nullptr) {
      EXPECT_NE(text.find(c.captured), std::string::npos) << text;
    }
  }
}

// What a capture of type Capture holds of two lines that another thread wrote, one to each
// stream, and whether it saw `awaited`.
template <typename Capture>
std::pair<bool, std::string> LinesOfAnotherThread(std::string_view awaited) {
  Capture capture;
  std::thread writer{[] {
    pyx::util::WriteErr("a line on standard error\n");
    pyx::util::WriteOut("a line on standard output\n");
  }};
  writer.join();
  const bool seen = capture.WaitForText(awaited);
  return {seen, capture.Text()};
}

TEST(CapturedOutputTest, ACaptureHoldsTheLinesOfItsOwnStreamOnly) {
  struct Case {
    const char* name;
    std::pair<bool, std::string> (*capture)(std::string_view);
    const char* own;
  };
  const Case cases[] = {
      {"standard output", &LinesOfAnotherThread<test::StdoutCapture>,
       "a line on standard output\n"},
      {"standard error", &LinesOfAnotherThread<test::StderrCapture>, "a line on standard error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [seen, text] = c.capture(c.own);
    EXPECT_TRUE(seen) << text;
    // The other line was queued before the capture read: it would be here if it were taken.
    EXPECT_EQ(text, c.own);
  }
}

}  // namespace
