/*
 * Drives one raw WebSocket client by hand over a loopback TCP socket. The constructor connects,
 * optionally through an OwnClientPort binding, and Upgrade sends the HTTP handshake. SendFrame and
 * SendText write frames, and WaitForMessage reads them back through a client-side FrameParser.
 * Bytes that were read but not yet consumed are kept in m_pending between WaitForMessage calls.
 * Read pacing, answering pings and the closed flag are set by earlier calls and change how later
 * reads behave.
 */
#include "RawPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "OwnClientPorts.h"

namespace ntnet_test {

namespace ws = pyx::net::ws;

// When the socket cannot be made or cannot connect, m_fd stays at -1. connected() then reports
// false, and every send becomes a no-op.
RawPeer::RawPeer(unsigned port, int receiveBufferBytes, bool ownClient) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (ownClient) {
    m_own = wpi::nt::net::OwnClientPort::BindSocket(reinterpret_cast<const sockaddr&>(addr), m_fd);
  } else {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  }
  if (m_fd < 0) return;
  // The receive buffer is set before connect so that it also applies to the window offered in the
  // TCP handshake.
  if (receiveBufferBytes != 0) {
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof(receiveBufferBytes));
  }
  // If connect fails, the OwnClientPort record is released before the descriptor closes, in the
  // same order as the destructor.
  if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    m_own.reset();
    ::close(m_fd);
    m_fd = -1;
    return;
  }
  // Each frame leaves when it is sent, as the kit's own connections send theirs: a test that
  // orders a frame after some event must not have it held back behind an earlier one.
  const int one = 1;
  ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// The prefix is pasted straight into the JSON text. The options ask for every value (`all`) of
// every topic whose name starts with the prefix.
void RawPeer::SubscribeEveryValue(std::string_view prefix) {
  SendText(R"([{"method":"subscribe","params":{"topics":[")" + std::string(prefix) +
           R"("],"subuid":1,"options":{"all":true,"prefix":true}}}])");
}

RawPeer::~RawPeer() {
  m_own.reset();
  if (m_fd >= 0) ::close(m_fd);
}

// A send may take only part of the bytes, so the loop sends again from where it stopped.
// MSG_NOSIGNAL makes a write to a closed connection fail instead of raising SIGPIPE. On that
// failure the loop just stops.
void RawPeer::SendBytes(std::string_view bytes) {
  while (m_fd >= 0 && !bytes.empty()) {
    ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

int RawPeer::Upgrade(std::string_view path, std::string_view protocols) {
  std::string request = "GET " + std::string(path) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\n";
  if (!protocols.empty()) request += "Sec-WebSocket-Protocol: " + std::string(protocols) + "\r\n";
  request += "\r\n";
  SendBytes(request);
  // The answer is read one byte at a time, so nothing past the blank line ending the head is
  // consumed. Frames sent right after it stay in the socket for WaitForMessage.
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd pfd{m_fd, POLLIN, 0};
    if (::poll(&pfd, 1, 10000) <= 0) return 0;
    char c;
    if (::recv(m_fd, &c, 1, 0) != 1) return 0;
    head.push_back(c);
  }
  if (head.size() < 12) return 0;
  // The status code sits at offsets 9 to 11: for "HTTP/1.1 101 Switching Protocols", substr(9, 3)
  // is "101".
  return std::atoi(head.substr(9, 3).c_str());
}

void RawPeer::SendFrame(ws::Opcode opcode, std::span<const uint8_t> payload, bool masked,
                        bool fin) {
  std::vector<uint8_t> frame(ws::kMaxFrameHeaderBytes + payload.size());
  ws::MaskKey key = ws::MakeMaskKey();
  size_t size = ws::WriteFrame(frame, opcode, payload, masked ? &key : nullptr, fin);
  SendBytes({reinterpret_cast<const char*>(frame.data()), size});
}

// The parser consumes `input` from the front. On a match, only the consumed bytes are erased from
// m_pending, and the rest is parsed first on the next call. Frames of any other kind are skipped.
bool RawPeer::WaitForMessage(ws::FrameEvent::Kind kind, std::string* payload,
                             std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  uint8_t buf[65536];
  for (;;) {
    std::span<uint8_t> input(m_pending);
    for (;;) {
      ws::FrameEvent event = m_parser.Next(input);
      if (event.kind == ws::FrameEvent::Kind::kNeedMore) break;
      if (event.kind == ws::FrameEvent::Kind::kClose ||
          event.kind == ws::FrameEvent::Kind::kError) {
        m_closed = true;
        return false;
      }
      if (event.kind == ws::FrameEvent::Kind::kPing && m_answerPings) {
        SendFrame(ws::Opcode::kPong, event.payload);
      }
      if (event.kind == kind) {
        if (payload != nullptr) payload->assign(event.text());
        m_pending.erase(m_pending.begin(), m_pending.end() - static_cast<ptrdiff_t>(input.size()));
        return true;
      }
    }
    m_pending.clear();
    // The time left is recomputed on every round, so the timeout bounds the whole wait and not
    // each read.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{m_fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
    if (m_readPause.count() > 0) std::this_thread::sleep_for(m_readPause);
    // With ReadSlowly set, each round sleeps once data is ready and then takes at most
    // m_readBytes.
    ssize_t n = ::recv(m_fd, buf, std::min(sizeof(buf), m_readBytes), 0);
    if (n <= 0) {
      m_closed = true;
      return false;
    }
    m_pending.assign(buf, buf + n);
  }
}

// Whatever arrives is read and thrown away, until recv reports end of stream or an error.
bool RawPeer::WaitForClose(std::chrono::milliseconds timeout) {
  if (m_closed) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  uint8_t buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{m_fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = ::recv(m_fd, buf, sizeof(buf), 0);
    if (n <= 0) return true;
  }
}

}  // namespace ntnet_test
