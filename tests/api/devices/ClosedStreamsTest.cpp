// A program started with some of its standard descriptors closed (a launcher's `<&-`, `>&-`,
// `2>&-`) ends with its own status, is answered by its driver station, and no line meant for a
// closed stream turns up on a stream that is open. Each case runs a child, the closed
// descriptors shut between fork and exec; the open output streams are pipes read here.

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ClosedStreams.h"
#include "DsDatagram.h"
#include "TestDriverStation.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Only a broken library keeps a child this long; a child that runs out of it is killed.
constexpr auto kChildDeadline = 120s;
// The driver station's datagram period, as a real one sends them.
constexpr auto kDatagramPeriod = 20ms;

struct Case {
  const char* name;
  bool closed[3];  // stdin, stdout, stderr
};

constexpr Case kCases[] = {
    {"stdin", {true, false, false}},       {"stdout", {false, true, false}},
    {"stderr", {false, false, true}},      {"stdin_stdout", {true, true, false}},
    {"stdin_stderr", {true, false, true}}, {"stdout_stderr", {false, true, true}},
    {"all", {true, true, true}},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string ClosedList(const Case& c) {
  std::string list;
  for (int fd = 0; fd < 3; ++fd) {
    if (c.closed[fd]) list += static_cast<char>('0' + fd);
  }
  return list;
}

struct ChildRun {
  int status = -1;  // the exit status; -1 when killed by a signal or the deadline
  int signal = 0;
  std::string out;  // what came through the stdout pipe (empty when stdout was closed)
  std::string err;
  bool answered = false;  // the driver station got a reply to its datagrams
};

void Drain(int& fd, std::string& into) {
  if (fd < 0) return;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n > 0) {
      into.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) {
      ::close(fd);
      fd = -1;
    }
    return;
  }
}

// Runs `argv` with the case's descriptors closed; when `driverStation`, sends control
// datagrams to the simulated server while the child runs.
ChildRun RunChild(const Case& c, std::vector<std::string> args, bool driverStation) {
  ChildRun run;
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2";
    return run;
  }
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const pid_t child = ::fork();
  if (child == 0) {
    // Only what is safe between fork and exec.
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    for (int fd = 0; fd < 3; ++fd) {
      if (c.closed[fd]) ::close(fd);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (child < 0) {
    ADD_FAILURE() << "fork";
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return run;
  }
  ::fcntl(outPipe[0], F_SETFL, O_NONBLOCK);
  ::fcntl(errPipe[0], F_SETFL, O_NONBLOCK);

  test::UdpDsSocket udp;
  if (driverStation) {
    EXPECT_TRUE(udp.ok());
  }
  uint16_t sequence = 0;
  const auto deadline = Clock::now() + kChildDeadline;
  int waitStatus = 0;
  bool ended = false;
  while (!ended) {
    Drain(outPipe[0], run.out);
    Drain(errPipe[0], run.err);
    if (::waitpid(child, &waitStatus, WNOHANG) == child) {
      ended = true;
      break;
    }
    if (Clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &waitStatus, 0);
      ADD_FAILURE() << "the child did not end within the deadline";
      break;
    }
    if (driverStation && udp.ok()) {
      pyx::test::DsDatagram datagram{.sequence = sequence++};
      udp.Send(datagram.Bytes());
      if (udp.Receive(kDatagramPeriod)) run.answered = true;
    } else {
      std::this_thread::sleep_for(kDatagramPeriod);
    }
  }
  // What the child wrote last, up to its end.
  for (int fd : {outPipe[0], errPipe[0]}) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, 0);
  }
  while (outPipe[0] >= 0) Drain(outPipe[0], run.out);
  while (errPipe[0] >= 0) Drain(errPipe[0], run.err);
  if (ended && WIFEXITED(waitStatus)) run.status = WEXITSTATUS(waitStatus);
  if (ended && WIFSIGNALED(waitStatus)) run.signal = WTERMSIG(waitStatus);
  return run;
}

bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

void ExpectNoSanitizerReport(const ChildRun& run) {
  for (const char* report : {"Sanitizer", "runtime error:"}) {
    EXPECT_FALSE(Contains(run.err, report)) << run.err;
    EXPECT_FALSE(Contains(run.out, report)) << run.out;
  }
}

class ClosedStreams : public ::testing::TestWithParam<Case> {};

TEST_P(ClosedStreams, RobotProgramIsAnsweredAndEndsWithItsStatus) {
  const Case& c = GetParam();
  ASSERT_EQ(test::WaitForFreeDsPorts(30s), "");
  const ChildRun run = RunChild(c, {CLOSED_STREAMS_PROGRAM}, true);
  EXPECT_EQ(run.signal, 0) << "stdout: " << run.out << "\nstderr: " << run.err;
  EXPECT_EQ(run.status, closed_streams::kAnswered)
      << "stdout: " << run.out << "\nstderr: " << run.err;
  EXPECT_TRUE(run.answered) << "no reply to the driver station's datagrams";
  // An open stream gets its own lines, and never those of the other stream.
  EXPECT_EQ(Contains(run.out, closed_streams::kProgramOutLine), !c.closed[1]) << run.out;
  EXPECT_EQ(Contains(run.err, closed_streams::kProgramErrLine), !c.closed[2]) << run.err;
  EXPECT_FALSE(Contains(run.err, closed_streams::kProgramOutLine)) << run.err;
  EXPECT_FALSE(Contains(run.out, closed_streams::kProgramErrLine)) << run.out;
  // The simulated server's line on stdout when the driver station's word first changes, written by
  // the library's writer.
  EXPECT_EQ(Contains(run.out, "Control Data Changed"), !c.closed[1]) << run.out;
  EXPECT_FALSE(Contains(run.err, "Control Data Changed")) << run.err;
  ExpectNoSanitizerReport(run);
}

TEST_P(ClosedStreams, KitsCountTheLinesOfAClosedStreamAsRefused) {
  const Case& c = GetParam();
  const ChildRun run = RunChild(c, {CLOSED_STREAMS_KIT_PROGRAM, ClosedList(c)}, false);
  EXPECT_EQ(run.signal, 0) << "stdout: " << run.out << "\nstderr: " << run.err;
  EXPECT_EQ(run.status, closed_streams::kAnswered)
      << "stdout: " << run.out << "\nstderr: " << run.err;
  EXPECT_EQ(Contains(run.out, closed_streams::kKitOutLine), !c.closed[1]) << run.out;
  EXPECT_EQ(Contains(run.err, closed_streams::kKitErrLine), !c.closed[2]) << run.err;
  EXPECT_FALSE(Contains(run.err, closed_streams::kKitOutLine)) << run.err;
  EXPECT_FALSE(Contains(run.out, closed_streams::kKitErrLine)) << run.out;
  ExpectNoSanitizerReport(run);
}

INSTANTIATE_TEST_SUITE_P(Closed, ClosedStreams, ::testing::ValuesIn(kCases),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
