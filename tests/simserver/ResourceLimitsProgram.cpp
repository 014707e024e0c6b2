// What the system does when the process runs short of descriptors, threads or ports, each a
// mode of this program run by CTest in a process of its own (limits are process-wide, and the
// simulated server starts once per process). The program's standard output and error go to a
// file that each mode reads back to check the lines said. Exit status: 0 when the case passes,
// kSkipped when it cannot be set up here, else 1.
//   hub-accept-error     the hub's accept fails with no descriptor left and no spare one for
//                        libuv: the hub's loop goes on serving its clients, says so once and
//                        listens again once descriptors are free;
//   ds-accept-error      the same for a driver-station listener of the transport;
//   hub-reserve          close to the descriptor limit the hub refuses other peers, naming the
//                        cause, while a client of this process still gets in;
//   viewer-reserve       a console viewer refused for the descriptor reserve is told so;
//   hub-port-taken       another process holds port 6810: the simulated server's start fails;
//   tcp-port-taken PORT  the same for TCP 1740 or 1741;
//   thread-limit         the simulated server's start under a limit of 0, 1, 2, ... threads:
//                        it fails with a line naming the thread, or succeeds, never aborts;
//   initialize-thread-limit  PYX_Initialize without a thread for the client, then with one.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "pyx/net/EventLoopRunner.h"
#include "pyx/nt/NetworkTableInstance.h"
#include "pyx/platform/Log.h"
#include "pyx/transport/TcpConnection.h"
#include "pyx/transport/UvDatapath.h"
#include "pyxcomm/pyxcomm.h"

namespace {

using namespace std::chrono_literals;

constexpr int kSkipped = 77;
// Ports of the hub in the hub modes: not the system's 6810, which other tests hold.
constexpr unsigned kTestHubPort = 18610;
// An unprivileged user that runs nothing else, for the thread limit (a root process is not
// held to it).
constexpr uid_t kLimitedUser = 54321;

int gReportFd = -1;  // the original standard error, for this program's own verdicts
int gOutputFd = -1;  // the file that standard output and error go to

[[gnu::format(printf, 1, 2)]] void Report(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  if (n > 0) {
    [[maybe_unused]] const ssize_t w =
        ::write(gReportFd, line, std::min<size_t>(static_cast<size_t>(n), sizeof(line) - 1));
  }
}

int Fail(const char* what) {
  Report("resource limits: %s\n", what);
  return EXIT_FAILURE;
}

// Standard output and error into a file; gReportFd keeps the original error stream.
void CaptureOutput() {
  gReportFd = ::dup(2);
  gOutputFd = ::memfd_create("output", MFD_CLOEXEC);
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(gOutputFd, 1);
  ::dup2(gOutputFd, 2);
}

// Everything written so far. The library's lines reach the file from a writer thread of its
// own (the shared library has its own, which no call here can flush), so this waits until the
// file has stopped growing for a moment.
std::string Output() {
  pyx::util::FlushLog();
  std::fflush(stdout);
  std::fflush(stderr);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  struct stat last{};
  ::fstat(gOutputFd, &last);
  for (int steady = 0; steady < 3 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    struct stat now{};
    ::fstat(gOutputFd, &now);
    steady = now.st_size == last.st_size ? steady + 1 : 0;
    last = now;
  }
  std::string text;
  char buffer[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(gOutputFd, buffer, sizeof(buffer), at);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

void SetDescriptorLimit(rlim_t soft) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = soft;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

rlim_t DescriptorLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int TcpSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

bool Connect(int fd, unsigned port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
}

// Whether the peer closed the connection within a second (a refusal closes it at once).
bool ClosedSoon(int fd) {
  timeval wait{.tv_sec = 1, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  char byte = 0;
  return ::recv(fd, &byte, 1, 0) == 0;
}

int Listening(unsigned port) {
  const int fd = TcpSocket();
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A listener gets a connection while the process has no descriptor left, not even the spare
// one libuv keeps for that case: with a limit of 0 descriptors every accept fails at once.
// `responsive` tells whether the listener's loop still serves other work meanwhile.
// A loop that retries a failing accept without pause takes a whole core; a paused one nothing.
constexpr double kMaxCpuWhileExhausted = 0.5;

struct Exhaustion {
  double cpuSeconds = 0;
  bool responsive = false;
};

Exhaustion ExhaustWhileConnecting(unsigned port, const std::function<bool()>& responsive) {
  const int peer = TcpSocket();
  const rlim_t before = DescriptorLimit();
  SetDescriptorLimit(0);
  Connect(peer, port);  // completes in the backlog: the listener is told at once
  const double cpuBefore = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  // The listener's loop has seen the connection before it is asked for other work.
  std::this_thread::sleep_for(100ms);
  Exhaustion result;
  result.responsive = Eventually(responsive, 2s);
  std::this_thread::sleep_until(start + 1s);
  result.cpuSeconds = CpuSeconds() - cpuBefore;
  SetDescriptorLimit(before);
  ::close(peer);
  return result;
}

int HubAcceptError() {
  auto hub = wpi::nt::NetworkTableInstance::Create();
  if (!hub.StartServer({}, "127.0.0.1", {}, kTestHubPort)) return Fail("the hub did not start");
  auto program = wpi::nt::NetworkTableInstance::Create();
  program.SetServer("127.0.0.1", kTestHubPort);
  program.StartClient4("program");
  if (!Eventually([&] { return program.IsConnected(); })) return Fail("no first connection");
  auto subscriber = program.GetIntegerTopic("/value").Subscribe(0);
  auto publisher = hub.GetIntegerTopic("/value").Publish();
  publisher.Set(1);
  if (!Eventually([&] { return subscriber.Get() == 1; })) return Fail("no first value");

  // A peer that comes and goes first, as peers do. (The undefined-behaviour sanitizer checks
  // the type of a connection's handle when the first one goes, with a pipe, which it cannot
  // open without descriptors; after this one it knows the type.)
  const int passer = TcpSocket();
  Connect(passer, kTestHubPort);
  ::close(passer);
  std::this_thread::sleep_for(300ms);

  // The hub's loop must go on serving its connected client while its accept fails.
  publisher.Set(2);
  const Exhaustion exhausted =
      ExhaustWhileConnecting(kTestHubPort, [&] { return subscriber.Get() == 2; });
  Report("hub: %.2f s of CPU in the second without descriptors; client served: %s\n",
         exhausted.cpuSeconds, exhausted.responsive ? "yes" : "no");
  if (!exhausted.responsive) return Fail("the hub's loop stopped serving while its accept failed");
  if (exhausted.cpuSeconds > kMaxCpuWhileExhausted) return Fail("the hub's loop spins");

  // Descriptors are back: the hub listens again and a new client gets in.
  auto later = wpi::nt::NetworkTableInstance::Create();
  later.SetServer("127.0.0.1", kTestHubPort);
  later.StartClient4("later");
  const bool back = Eventually([&] { return later.IsConnected(); });
  const std::string out = Output();
  if (!back) return Fail("the hub does not take connections again");
  if (Count(out, "cannot accept a connection on port 18610") != 1) {
    Report("%s", out.c_str());
    return Fail("the pause is not said exactly once");
  }
  if (Count(out, "listening again on 127.0.0.1 port 18610") != 1) {
    Report("%s", out.c_str());
    return Fail("listening again is not said once");
  }
  wpi::nt::NetworkTableInstance::Destroy(later);
  wpi::nt::NetworkTableInstance::Destroy(program);
  wpi::nt::NetworkTableInstance::Destroy(hub);
  return EXIT_SUCCESS;
}

int DsAcceptError() {
  wpi::net::EventLoopRunner runner;
  ncl::UvDatapath datapath;
  if (datapath.Init(runner) != ncl::CommStatus::Ok) return Fail("no datapath");
  std::atomic<int> accepted{0};
  ncl::TcpListener listener;
  if (listener.InitAndStartListening(datapath, 0, "127.0.0.1", {[&](ncl::TcpNewConnectionContext&) {
                                       ++accepted;
                                     }}) != ncl::CommStatus::Ok) {
    return Fail("the listener did not start");
  }
  const unsigned port = listener.LocalPort();
  std::atomic<bool> ran{false};
  bool posted = false;
  const Exhaustion exhausted = ExhaustWhileConnecting(port, [&] {
    if (!posted) datapath.RunAsync([&](wpi::net::uv::Loop&) { ran = true; });
    posted = true;
    return ran.load();
  });
  Report("listener: %.2f s of CPU in the second without descriptors; loop served: %s\n",
         exhausted.cpuSeconds, exhausted.responsive ? "yes" : "no");
  if (!exhausted.responsive) return Fail("the loop stopped serving while the accept failed");
  if (exhausted.cpuSeconds > kMaxCpuWhileExhausted) return Fail("the listener's loop spins");

  const bool back = Eventually([&] {
    const int fd = TcpSocket();
    Connect(fd, port);
    ::close(fd);
    std::this_thread::sleep_for(50ms);
    return accepted.load() > 0;
  });
  const std::string out = Output();
  if (!back) return Fail("the listener does not take connections again");
  const std::string port_text = "TCP port " + std::to_string(port);
  if (Count(out, port_text + ": cannot accept a connection") != 1 ||
      Count(out, port_text + ": listening again") != 1) {
    Report("%s", out.c_str());
    return Fail("the pause and its end are not said once each");
  }
  listener.StopListening();
  return EXIT_SUCCESS;
}

// The descriptor limit that leaves the next descriptor just inside the reserve.
void LimitJustInsideTheReserve() {
  const int probe = TcpSocket();
  ::close(probe);
  SetDescriptorLimit(static_cast<rlim_t>(probe) + 64);
}

int HubReserve() {
  auto hub = wpi::nt::NetworkTableInstance::Create();
  if (!hub.StartServer({}, "127.0.0.1", {}, kTestHubPort)) return Fail("the hub did not start");
  auto program = wpi::nt::NetworkTableInstance::Create();
  program.SetServer("127.0.0.1", kTestHubPort);
  const rlim_t before = DescriptorLimit();
  LimitJustInsideTheReserve();
  const int stranger = TcpSocket();
  const bool strangerConnected = Connect(stranger, kTestHubPort);
  program.StartClient4("program");  // a client of this process: kept a place
  const bool programIn = Eventually([&] { return program.IsConnected(); });
  const bool strangerClosed = strangerConnected && ClosedSoon(stranger);
  SetDescriptorLimit(before);
  ::close(stranger);
  const std::string out = Output();
  if (!programIn) return Fail("the process's own client was refused");
  if (!strangerClosed) return Fail("another peer took a reserved descriptor");
  if (Count(out, "refused: fewer than 64 descriptors would stay free") != 1) {
    Report("%s", out.c_str());
    return Fail("the refusal does not name its cause");
  }
  wpi::nt::NetworkTableInstance::Destroy(program);
  wpi::nt::NetworkTableInstance::Destroy(hub);
  return EXIT_SUCCESS;
}

int ViewerReserve() {
  if (PYX_SimSystemServer_Initialize() != PYX_OK) return Fail("the server did not start");
  const rlim_t before = DescriptorLimit();
  LimitJustInsideTheReserve();
  const int viewer = TcpSocket();
  Connect(viewer, 1741);
  const bool closed = ClosedSoon(viewer);
  SetDescriptorLimit(before);
  ::close(viewer);
  const std::string out = Output();
  if (!closed) return Fail("the viewer was admitted");
  if (Count(out, "refused: fewer than 64 descriptors would stay free") != 1 ||
      Count(out, "viewers (at most") != 0) {
    Report("%s", out.c_str());
    return Fail("the refusal does not name its cause");
  }
  return EXIT_SUCCESS;
}

int PortTaken(unsigned port) {
  const int holder = Listening(port);
  if (holder < 0) return kSkipped;
  const int32_t first = PYX_SimSystemServer_Initialize();
  const int32_t second = PYX_SimSystemServer_Initialize();
  ::close(holder);
  const std::string out = Output();
  if (first != -3 || second != -3) return Fail("the start did not fail");
  const std::string named = std::to_string(port);
  if (Count(out, "port " + named) == 0) {
    Report("%s", out.c_str());
    return Fail("no line names the port");
  }
  return EXIT_SUCCESS;
}

// Runs `body` in a child held to `threads` new threads, as an unprivileged user; its exit
// status, or -1 when it did not exit by itself.
int UnderThreadLimit(rlim_t threads, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NPROC, &limit);
    const rlim_t hard = limit.rlim_cur;
    limit.rlim_cur = threads + 1;  // the process itself counts
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0 || ::setgid(kLimitedUser) != 0 ||
        ::setuid(kLimitedUser) != 0) {
      ::_exit(kSkipped);
    }
    const int status = body();
    // Threads for the sanitizers' exit-time work.
    limit.rlim_cur = hard;
    ::setrlimit(RLIMIT_NPROC, &limit);
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

constexpr int kStarted = 10;
constexpr int kFailedWithLine = 11;

int ThreadLimit() {
  if (::geteuid() != 0) return kSkipped;
  bool sawFailure = false;
  bool sawStart = false;
  for (rlim_t threads = 0; threads <= 24 && !sawStart; ++threads) {
    const int result = UnderThreadLimit(threads, [] {
      // Children before this one wrote to the same file.
      const size_t before = Count(Output(), "cannot start");
      const int32_t status = PYX_SimSystemServer_Initialize();
      if (status == PYX_OK) return kStarted;
      const size_t lines = Count(Output(), "cannot start") - before;
      return status == -3 && lines == 1 ? kFailedWithLine : EXIT_FAILURE;
    });
    Report("thread limit %llu: %s\n", static_cast<unsigned long long>(threads),
           result == kStarted          ? "started"
           : result == kFailedWithLine ? "failed with a line"
                                       : "wrong");
    if (result == kSkipped) return kSkipped;
    if (result != kStarted && result != kFailedWithLine) {
      Report("%s", Output().c_str());
      return Fail("the start aborted, or failed without saying why");
    }
    sawFailure |= result == kFailedWithLine;
    sawStart |= result == kStarted;
  }
  if (!sawFailure || !sawStart) return Fail("the limits tried did not cover both outcomes");
  return EXIT_SUCCESS;
}

int InitializeThreadLimit() {
  if (::geteuid() != 0) return kSkipped;
  const int result = UnderThreadLimit(0, [] {
    const PYX_String identity{"limited", 7};
    if (PYX_Initialize(&identity) != PYX_ERR_STATE) return 2;
    if (Count(Output(), "cannot start a thread") != 1) return 3;
    rlimit limit{};
    ::getrlimit(RLIMIT_NPROC, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NPROC, &limit);
    // Nothing was kept: another identity is no conflict, and the client starts now.
    const PYX_String other{"other", 5};
    return PYX_Initialize(&other) == PYX_OK ? EXIT_SUCCESS : 4;
  });
  if (result == kSkipped) return kSkipped;
  if (result != EXIT_SUCCESS) {
    Report("%s", Output().c_str());
    return Fail(result == 2   ? "no failure status without a thread"
                : result == 3 ? "the failure is not said once"
                : result == 4 ? "no start once a thread is there"
                              : "the child did not end normally");
  }
  return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Fail("usage: resource_limits_program MODE [PORT]");
  CaptureOutput();
  const std::string_view mode = argv[1];
  int status = EXIT_FAILURE;
  if (mode == "hub-accept-error") {
    status = HubAcceptError();
  } else if (mode == "ds-accept-error") {
    status = DsAcceptError();
  } else if (mode == "hub-reserve") {
    status = HubReserve();
  } else if (mode == "viewer-reserve") {
    status = ViewerReserve();
  } else if (mode == "hub-port-taken") {
    status = PortTaken(6810);
  } else if (mode == "tcp-port-taken" && argc > 2) {
    status = PortTaken(static_cast<unsigned>(std::atoi(argv[2])));
  } else if (mode == "thread-limit") {
    status = ThreadLimit();
  } else if (mode == "initialize-thread-limit") {
    status = InitializeThreadLimit();
  } else {
    status = Fail("unknown mode");
  }
  // Exit-time lines (the sanitizers' reports among them) go where CTest sees them.
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(gReportFd, 1);
  ::dup2(gReportFd, 2);
  return status;
}
