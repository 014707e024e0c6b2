/*
 * Helpers shared by the C interface's tests: polling waits, running a case in a forked child that
 * is reaped against a deadline, and a loopback NT4 server on the system server's port with a log
 * of the values that reach it. RunInChild turns any gtest failure in the child into exit code 1,
 * and WaitForChild reports that code to the parent's expectation. SystemServer checks that the
 * port is free before it serves. ValueLog subscribes on that server's instance and collects values
 * from a listener into state the listener shares.
 */
#include "ApiTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace api_test {

// Checks `done` before it checks the deadline, so a condition that already holds returns true even
// with a zero timeout; after that it polls every 2 ms.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

int WaitForChild(int pid, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // WNOHANG keeps this a poll, so the deadline below can be checked between tries.
    const int done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFSIGNALED(status))
        std::fprintf(stderr, "process %d ended by signal %d\n", pid, WTERMSIG(status));
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // EINTR is not an error here; the next pass simply calls waitpid again.
    if (done < 0 && errno != EINTR) return -1;
    // A hung child is killed and then reaped, so it leaves no zombie behind, and the case fails
    // with -1.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void RunInChild(const std::function<void()>& body, std::chrono::seconds timeout) {
  // Flushed before the fork, so buffered output is not written twice, once by each process.
  std::fflush(stdout);
  std::fflush(stderr);
  const int pid = ::fork();
  ASSERT_GE(pid, 0) << "fork failed";
  if (pid == 0) {
    body();
    std::fflush(stdout);
    // The child ends here and never returns into the parent's test code; HasFailure also covers
    // non-fatal EXPECT failures inside `body`.
    std::exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  EXPECT_EQ(WaitForChild(pid, timeout), 0)
      << "the child failed (its messages are above), crashed or hung";
}

void ExpectSystemServerPortFree() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // SO_REUSEADDR lets a port that an earlier case's server left in TIME_WAIT count as free, so
  // bind fails only when the port is really held.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(kSystemServerPort);
  const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  // errno is saved before close, which could overwrite it.
  const int error = errno;
  ::close(fd);
  ASSERT_EQ(rc, 0) << "TCP port " << kSystemServerPort
                   << " on 127.0.0.1 is held by another process (" << std::strerror(error)
                   << "); these tests need it for the system server";
}

PYX_String Text(std::string_view text) { return PYX_String{text.data(), text.size()}; }

SystemServer::SystemServer() : m_instance(wpi::nt::NetworkTableInstance::Create()) {
  ExpectSystemServerPortFree();
  // The ASSERT inside the check only returns from that function, so the fatal failure has to be
  // tested for here.
  if (::testing::Test::HasFatalFailure()) {
    // Another process's server would answer in our place: nothing this case sees would mean
    // anything. The child ends here (the message is above).
    std::fflush(stdout);
    // _Exit skips the exit-time destructors and does not flush stdio, which is why stdout is
    // flushed by hand just above.
    std::_Exit(1);
  }
  m_instance.StartServer("", "127.0.0.1", "", kSystemServerPort);
}

SystemServer::~SystemServer() { wpi::nt::NetworkTableInstance::Destroy(m_instance); }

bool SystemServer::WaitForClient() {
  return WaitUntil([&] { return !wpi::nt::GetConnections(m_instance.GetHandle()).empty(); });
}

bool SystemServer::WaitForTopic(std::string_view name) {
  const wpi::nt::NT_Topic topic = m_instance.GetTopic(name).GetHandle();
  return WaitUntil([&] { return wpi::nt::GetTopicExists(topic); });
}

// Owned through a shared_ptr that the listener's lambda also holds, so the storage stays alive for
// a callback that is still running while ValueLog is being destroyed.
struct ValueLog::Shared {
  mutable std::mutex mutex;
  std::vector<wpi::nt::Value> values;
};

ValueLog::ValueLog(wpi::nt::NetworkTableInstance& server, std::string_view topic)
    : m_shared(std::make_shared<Shared>()) {
  wpi::nt::PubSubOptions options;
  // sendAll delivers every value instead of only the latest; kValueRemote logs only values that
  // come from the client, not values set on the server itself.
  options.sendAll = true;
  options.periodic = 0.005;
  m_subscriber =
      wpi::nt::Subscribe(server.GetTopic(topic).GetHandle(), wpi::nt::NT_UNASSIGNED, "", options);
  m_listener = wpi::nt::AddListener(m_subscriber, wpi::nt::EventFlags::kValueRemote,
                                    [shared = m_shared](const wpi::nt::Event& event) {
                                      if (const auto* data = event.GetValueEventData()) {
                                        std::scoped_lock lock(shared->mutex);
                                        shared->values.push_back(data->value);
                                      }
                                    });
}

ValueLog::~ValueLog() {
  wpi::nt::RemoveListener(m_listener);
  wpi::nt::Release(m_subscriber);
}

// Returns a copy taken under the lock, so callers can read it while the listener keeps appending.
std::vector<wpi::nt::Value> ValueLog::Values() const {
  std::scoped_lock lock(m_shared->mutex);
  return m_shared->values;
}

bool ValueLog::WaitForCount(size_t count) const {
  return WaitUntil([&] { return Values().size() >= count; });
}

}  // namespace api_test
