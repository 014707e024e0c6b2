// Checks on the ThreadSanitizer settings of our test runs (tests/tsan.supp): what they hide and
// what they must keep visible. One scenario per run, named by the argument:
//
//   libuv-closed-fd  libuv closes a socket with a raw system call, which the sanitizer does not
//                    see; another thread then gets the same descriptor number from socket(). The
//                    sanitizer takes the two uses of the number for a race. With our settings
//                    the run reports nothing and exits 0.
//   plain-race       two threads write one int with nothing ordering them: a real race in our
//                    own code, libuv on neither stack. Must be reported.
//   callback-race    a loop callback (libuv on its stack) and another thread write one int:
//                    must be reported too, since only calls made by libuv itself are ignored.
//
// A relaxed atomic flag puts the second thread's step after the first's in time without
// ordering them for the sanitizer (relaxed operations do not synchronise), so every scenario
// gives the same result on every run.
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <netinet/in.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>

namespace {

std::atomic<bool> firstDone{false};

void WaitForFirst() {
  while (!firstDone.load(std::memory_order_relaxed)) {
    std::this_thread::yield();
  }
}

// Returns the descriptor number libuv used, or -1.
int ListenAndCloseWithLibuv() {
  uv_loop_t loop;
  if (uv_loop_init(&loop) != 0) {
    return -1;
  }
  uv_tcp_t server;
  uv_tcp_init(&loop, &server);
  sockaddr_in address{};
  uv_ip4_addr("127.0.0.1", 0, &address);
  int fd = -1;
  if (uv_tcp_bind(&server, reinterpret_cast<const sockaddr*>(&address), 0) == 0 &&
      uv_listen(reinterpret_cast<uv_stream_t*>(&server), 1, [](uv_stream_t*, int) {}) == 0) {
    uv_os_fd_t osFd = -1;
    uv_fileno(reinterpret_cast<uv_handle_t*>(&server), &osFd);
    fd = osFd;
    uv_run(&loop, UV_RUN_NOWAIT);  // registers the socket with epoll_ctl
  }
  uv_close(reinterpret_cast<uv_handle_t*>(&server), nullptr);
  uv_run(&loop, UV_RUN_DEFAULT);
  uv_loop_close(&loop);
  return fd;
}

int LibuvClosedFd() {
  // The lowest free number: libuv's loop takes it first (its epoll descriptor).
  const int lowest = dup(STDIN_FILENO);
  close(lowest);
  int libuvFd = -1;
  int ourFd = -1;
  std::thread loopThread{[&] {
    libuvFd = ListenAndCloseWithLibuv();
    firstDone.store(true, std::memory_order_relaxed);
  }};
  std::thread ours{[&] {
    WaitForFirst();
    ourFd = socket(AF_INET, SOCK_DGRAM, 0);
  }};
  loopThread.join();
  ours.join();
  if (ourFd >= 0) {
    close(ourFd);
  }
  if (libuvFd < 0 || ourFd != lowest) {
    // The scenario needs a number of libuv's to be handed out again; else it shows nothing.
    std::printf("descriptor not reused (libuv's loop from %d, listener %d, ours %d)\n", lowest,
                libuvFd, ourFd);
    return 2;
  }
  std::printf("descriptor %d reused\n", ourFd);
  return 0;
}

// Read once the threads have ended, so that the racing writes are kept.
int shared = 0;

void WriteFirst() {
  shared = 1;
  firstDone.store(true, std::memory_order_relaxed);
}

// Runs `first` (which ends with WriteFirst) on one thread and a second write on another.
int RaceWithSecondWrite(void (*first)()) {
  std::thread firstThread{first};
  std::thread second{[] {
    WaitForFirst();
    shared = 2;
  }};
  firstThread.join();
  second.join();
  return shared == 2 ? 0 : 1;
}

// The first write from a timer callback that uv_run calls.
void WriteFirstFromLoop() {
  uv_loop_t loop;
  uv_loop_init(&loop);
  uv_timer_t timer;
  uv_timer_init(&loop, &timer);
  uv_timer_start(&timer, [](uv_timer_t*) { WriteFirst(); }, 0, 0);
  uv_run(&loop, UV_RUN_DEFAULT);
  uv_close(reinterpret_cast<uv_handle_t*>(&timer), nullptr);
  uv_run(&loop, UV_RUN_DEFAULT);
  uv_loop_close(&loop);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view scenario = argc > 1 ? argv[1] : "";
  if (scenario == "libuv-closed-fd") {
    return LibuvClosedFd();
  }
  if (scenario == "plain-race") {
    return RaceWithSecondWrite(&WriteFirst);
  }
  if (scenario == "callback-race") {
    return RaceWithSecondWrite(&WriteFirstFromLoop);
  }
  std::fprintf(stderr, "usage: %s libuv-closed-fd|plain-race|callback-race\n", argv[0]);
  return 2;
}
