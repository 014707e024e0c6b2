#pragma once

// A hand-driven WebSocket peer on a blocking loopback socket, for feeding a server what a
// well-behaved client never sends.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pyx/net/websocket/Frame.h"

namespace wpi::nt::net {
class OwnClientPort;
}

namespace ntnet_test {

class RawPeer {
 public:
  // A `receiveBufferBytes` other than 0 shrinks the socket's receive buffer, so that a peer
  // that does not read stalls the server's writes soon.
  // `ownClient`: connects from an address recorded as one of this process's clients, so the
  // server treats the peer as the system's own.
  explicit RawPeer(unsigned port, int receiveBufferBytes = 0, bool ownClient = false);
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool connected() const noexcept { return m_fd >= 0; }
  // The server closed the connection (seen by a read).
  bool closed() const noexcept { return m_closed; }
  void SendBytes(std::string_view bytes);
  // Sends an upgrade request and returns the status code of the answer (0: none).
  int Upgrade(std::string_view path, std::string_view protocols);
  // Sends one frame, masked as a client must unless told otherwise; without `fin`, the first
  // or a middle fragment of a message.
  void SendFrame(pyx::net::ws::Opcode opcode, std::span<const uint8_t> payload, bool masked = true,
                 bool fin = true);
  void SendText(std::string_view text) {
    SendFrame(pyx::net::ws::Opcode::kText,
              {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  }
  // Subscribes (as subscription 1) to every value of the topics under `prefix`.
  void SubscribeEveryValue(std::string_view prefix);
  // From now on, each ping that a read finds is answered with a pong, as a live peer does.
  void AnswerPings() noexcept { m_answerPings = true; }
  // From now on, reads take at most `bytes` at a time and pause between them: a peer that
  // reads all it can, on a slow link or a busy machine.
  void ReadSlowly(size_t bytes, std::chrono::milliseconds pause) noexcept {
    m_readBytes = bytes;
    m_readPause = pause;
  }
  // Reads messages until one of this kind arrives; false on a timeout or a close.
  bool WaitForMessage(pyx::net::ws::FrameEvent::Kind kind, std::string* payload,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True once the server has closed the connection (within the timeout).
  bool WaitForClose(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::unique_ptr<wpi::nt::net::OwnClientPort> m_own;  // taken back before m_fd closes
  int m_fd = -1;
  std::vector<uint8_t> m_pending;
  pyx::net::ws::FrameParser m_parser{pyx::net::ws::Endpoint::kClient};
  bool m_closed = false;
  bool m_answerPings = false;
  size_t m_readBytes = 65536;
  std::chrono::milliseconds m_readPause{0};
};

}  // namespace ntnet_test
