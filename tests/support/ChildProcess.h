#pragma once

// Helpers of tests that run a case in a child process or hold a pipe full.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace test {

// The child's exit status, or -1 when it was killed or did not end within `limit` (it is then
// killed).
inline int WaitForChild(pid_t child, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0 || std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Fills the pipe whose write end is `writeFd` through a description of its own, so that a
// blocking description of the same pipe finds it full.
inline bool FillPipe(int writeFd) {
  const std::string path = "/proc/self/fd/" + std::to_string(writeFd);
  const int filler = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (filler < 0) return false;
  const std::string block(4096, '#');
  while (::write(filler, block.data(), block.size()) > 0) {
  }
  while (::write(filler, "#", 1) > 0) {
  }
  ::close(filler);
  return true;
}

}  // namespace test
