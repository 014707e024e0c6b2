// The process-id handshake between robot programs in processes of their own and the
// simulated server started here: the first program is granted, a second is refused while the
// first holds the role, and once the first process has exited the next one is granted.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "pyxcomm/pyxcomm.h"
#include "support/TestDriverStation.h"

extern char** environ;

namespace {

// One robot program process: its result line and a pipe that holds it alive.
class RobotProgram {
 public:
  RobotProgram() {
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char path[] = PYX_ROBOT_PROGRAM_CLAIM;
    char* argv[] = {path, nullptr};
    if (posix_spawn(&pid, path, &actions, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    holdFd = in[1];
    resultFile = fdopen(out[0], "r");
  }
  ~RobotProgram() { Exit(); }
  RobotProgram(const RobotProgram&) = delete;
  RobotProgram& operator=(const RobotProgram&) = delete;

  // The result of its claim (it takes up to about 3 s when refused).
  std::optional<int> Result() {
    if (resultFile == nullptr) return std::nullopt;
    int value = 0;
    if (std::fscanf(resultFile, "%d", &value) != 1) return std::nullopt;
    return value;
  }
  // Lets the process end and waits for it.
  void Exit() {
    if (holdFd >= 0) {
      close(holdFd);
      holdFd = -1;
    }
    if (pid > 0) {
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
    if (resultFile != nullptr) {
      std::fclose(resultFile);
      resultFile = nullptr;
    }
  }

 private:
  pid_t pid = -1;
  int holdFd = -1;
  std::FILE* resultFile = nullptr;
};

TEST(SimServerPidTest, FirstProgramGrantedSecondRefusedUntilTheFirstExits) {
  const std::string held = test::WaitForFreeDsPorts();
  ASSERT_TRUE(held.empty()) << held;
  ASSERT_TRUE(test::Eventually([] { return test::TcpPortIsFree(6810); }, std::chrono::seconds{30}))
      << "TCP port 6810 is held by another process; this test needs it free";
  ASSERT_EQ(PYX_SimSystemServer_Initialize(), PYX_OK);

  RobotProgram first;
  EXPECT_EQ(first.Result(), PYX_OK);
  {
    RobotProgram second;
    EXPECT_EQ(second.Result(), PYX_ERR_PID_DENIED) << "granted while the first holds the role";
  }
  first.Exit();
  // The grant is withdrawn when the first program's client is gone from the hub.
  bool granted = false;
  for (int attempt = 0; attempt < 5 && !granted; ++attempt) {
    RobotProgram third;
    granted = third.Result() == PYX_OK;
  }
  EXPECT_TRUE(granted) << "the role was not released when the first program exited";
}

}  // namespace
