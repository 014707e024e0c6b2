#pragma once

// A TCP relay between WebSocket clients and a server on loopback, on a thread of its own, that
// can stall a link and cut it on the client's side only: what a server that still holds a
// client's old connection sees while the client has given it up and connected again.
//
// Stalled, the relay stops reading the client (its output fills its socket, then its own
// queues) while the server's frames still reach it, and it sends the server an unsolicited
// pong every 200 ms at a frame boundary of the client's stream, so the server keeps the link
// as alive. Cut, the client's socket closes (the client connects again, through the relay, to
// a new server connection) while the server's end stays open and keeps getting pongs, until
// the test lets the old ends go.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace ntnet_test {

class StallingProxy {
 public:
  explicit StallingProxy(unsigned serverPort);
  ~StallingProxy();
  StallingProxy(const StallingProxy&) = delete;
  StallingProxy& operator=(const StallingProxy&) = delete;

  // The port that clients connect to; 0 when the relay could not listen.
  unsigned port() const noexcept { return m_port; }

  // The links open now stop carrying the client's bytes (see above); Resume carries them again.
  void Stall();
  void Resume();
  // The links open now lose their client's side; their server's side stays open.
  void CutClientSide();
  // The server's sides left by CutClientSide close.
  void ReleaseServerSides();
  // Client connections relayed so far.
  int links() const noexcept { return m_links.load(); }

 private:
  struct Link {
    int client = -1;  // -1 once cut
    int server = -1;
    bool stalled = false;
    bool upgraded = false;         // the client's request head has gone by
    std::vector<uint8_t> pending;  // the client's bytes not yet relayed: a frame's start
    std::chrono::steady_clock::time_point lastPong{};
  };

  void Run();
  void Accept();
  // Relays the whole frames (and the request head) at the front of the link's pending bytes.
  static void RelayClientBytes(Link& link);
  static void Close(int& fd);

  unsigned m_serverPort;
  unsigned m_port = 0;
  int m_listen = -1;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_links{0};
  std::mutex m_mutex;  // guards m_open
  std::vector<Link> m_open;
  std::thread m_thread;
};

}  // namespace ntnet_test
