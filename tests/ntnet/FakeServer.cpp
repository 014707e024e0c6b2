/*
 * A loopback WebSocket server driven by hand from tests: it listens on a kernel-chosen port,
 * accepts one client link at a time, answers the upgrade and returns each text or binary frame the
 * client sends. Bytes received but not yet parsed sit in m_in, shared by ReadHead and Next, so the
 * handshake head must be read before any frame. Drop closes the link and makes a fresh parser, so
 * that the next Accept starts clean. The free helpers build on it: AcceptSpeaking completes the
 * handshake, ReadUntil decodes messages until a condition holds, and the Send helpers frame time
 * answers and values.
 */
#include "FakeServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "NetFixture.h"
#include "pyx/net/websocket/Handshake.h"
#include "pyx/nt/wire/Protocol.h"

namespace ntnet_test {

namespace ws = pyx::net::ws;
namespace wire = pyx::nt::wire;

// The zeroed address leaves port 0, so the kernel picks a free port, and getsockname reads it back
// into `port`.
FakeServer::FakeServer() : m_parser(std::in_place, ws::Endpoint::kServer) {
  m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::listen(m_listen, 4);
  socklen_t len = sizeof(addr);
  ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
}

FakeServer::~FakeServer() {
  if (m_fd >= 0) ::close(m_fd);
  ::close(m_listen);
}

bool FakeServer::Accept() {
  pollfd pfd{m_listen, POLLIN, 0};
  if (::poll(&pfd, 1, static_cast<int>(kWaitTimeout.count() * 1000)) <= 0) return false;
  m_fd = ::accept(m_listen, nullptr, nullptr);
  // Reset so that ReadUntil, which stops once the server is closed, does not take the new link for
  // the old, closed one.
  m_closed = false;
  return m_fd >= 0;
}

std::string FakeServer::ReadHead() {
  std::string head;
  // A read may bring the head together with frame bytes that follow it; those are kept in m_in for
  // Next, so a message sent right after the upgrade is not lost.
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (!Fill(std::chrono::milliseconds(kWaitTimeout))) return head;
    head.append(m_in.begin(), m_in.end());
    m_in.clear();
  }
  const size_t end = head.find("\r\n\r\n") + 4;
  m_in.assign(head.begin() + static_cast<ptrdiff_t>(end), head.end());
  head.resize(end);
  return head;
}

void FakeServer::Send(std::string_view bytes) {
  ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

void FakeServer::SendBinary(std::span<const uint8_t> payload) {
  std::vector<uint8_t> frame(ws::kMaxFrameHeaderBytes + payload.size());
  size_t size = ws::WriteFrame(frame, ws::Opcode::kBinary, payload);
  Send({reinterpret_cast<const char*>(frame.data()), size});
}

void FakeServer::SendText(std::string_view text) {
  std::vector<uint8_t> frame(ws::kMaxFrameHeaderBytes + text.size());
  size_t size = ws::WriteFrame(frame, ws::Opcode::kText,
                               {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  Send({reinterpret_cast<const char*>(frame.data()), size});
}

void FakeServer::Drop() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_in.clear();
  // A new parser, since a frame cut off on the old link would otherwise be parsed with the new
  // link's bytes.
  m_parser.emplace(ws::Endpoint::kServer);
}

bool FakeServer::Next(ws::FrameEvent::Kind& kind, std::string& payload,
                      std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::span<uint8_t> input(m_in);
    for (;;) {
      ws::FrameEvent event = m_parser->Next(input);
      if (event.kind == ws::FrameEvent::Kind::kNeedMore) break;
      if (event.kind == ws::FrameEvent::Kind::kClose ||
          event.kind == ws::FrameEvent::Kind::kError) {
        m_closed = true;
      }
      // Pings are answered here when m_answerPings is set, and pongs are returned only when
      // m_reportPongs is set. Close and error mark the link closed, but parsing goes on.
      if (event.kind == ws::FrameEvent::Kind::kPing && m_answerPings) {
        std::vector<uint8_t> pong(ws::kMaxFrameHeaderBytes + event.payload.size());
        const size_t size = ws::WriteFrame(pong, ws::Opcode::kPong, event.payload);
        Send({reinterpret_cast<const char*>(pong.data()), size});
      }
      if (event.kind == ws::FrameEvent::Kind::kText ||
          event.kind == ws::FrameEvent::Kind::kBinary ||
          (event.kind == ws::FrameEvent::Kind::kPong && m_reportPongs)) {
        kind = event.kind;
        payload.assign(event.text());
        // Only the bytes the parser consumed are erased; the rest stay in m_in for the next call.
        m_in.erase(m_in.begin(), m_in.end() - static_cast<ptrdiff_t>(input.size()));
        return true;
      }
    }
    m_in.clear();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Waits only for the time left; a timeout or the peer closing ends the call with false.
    if (left.count() <= 0 || !Fill(left)) return false;
  }
}

bool FakeServer::Fill(std::chrono::milliseconds timeout) {
  pollfd pfd{m_fd, POLLIN, 0};
  if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return false;
  uint8_t buf[65536];
  ssize_t n = ::recv(m_fd, buf, sizeof(buf), 0);
  // Zero means the peer closed, and a negative result is an error; both mark the link closed.
  if (n <= 0) {
    m_closed = true;
    return false;
  }
  m_in.insert(m_in.end(), buf, buf + n);
  return true;
}

// Matches "Name: " exactly and case-sensitively; a missing header yields an empty string, which
// AcceptSpeaking refuses.
std::string HeaderValue(const std::string& head, std::string_view name) {
  size_t at = head.find(std::string(name) + ": ");
  if (at == std::string::npos) return {};
  at += name.size() + 2;
  return head.substr(at, head.find("\r\n", at) - at);
}

namespace {

bool AcceptSpeaking(FakeServer& server, std::string_view subprotocol, std::string_view after) {
  if (!server.Accept()) return false;
  const std::string head = server.ReadHead();
  const std::string key = HeaderValue(head, "Sec-WebSocket-Key");
  if (key.empty()) return false;
  server.Send(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      ws::ComputeAcceptKey(key) + "\r\nSec-WebSocket-Protocol: " + std::string(subprotocol) +
      "\r\n\r\n" + std::string(after));
  return true;
}

}  // namespace

bool AcceptVersion40(FakeServer& server) {
  return AcceptSpeaking(server, wire::kSubprotocolV40, {});
}

bool AcceptVersion41(FakeServer& server, std::string_view after) {
  return AcceptSpeaking(server, wire::kSubprotocolV41, after);
}

bool ReadUntil(FakeServer& server, const std::function<bool()>& done,
               const std::function<void(const wire::ClientMessage&)>& onText,
               const std::function<void(const wire::BinaryMessage&)>& onBinary,
               std::chrono::milliseconds timeout) {
  ws::FrameEvent::Kind kind;
  std::string payload;
  std::vector<wire::ClientMessage> messages;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Each Next waits at most 50 ms, so `done` and the deadline are checked again even while no
  // frame arrives.
  while (!done() && !server.closed() && std::chrono::steady_clock::now() < deadline) {
    if (!server.Next(kind, payload, std::chrono::milliseconds(50))) continue;
    if (kind == ws::FrameEvent::Kind::kText) {
      messages.clear();
      wire::ParseClientMessages(payload, messages);
      for (const auto& m : messages) onText(m);
      continue;
    }
    // One binary frame may hold several messages; the decoder yields them until it returns
    // anything other than kMessage.
    wire::BinaryDecoder decoder({reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
    wire::BinaryMessage message;
    while (decoder.Next(message) == wire::BinaryStatus::kMessage) onBinary(message);
  }
  return done();
}

void AnswerTimeRequest(FakeServer& server, int64_t request, int64_t serverTime) {
  // The cast keeps the bits, so a negative time arrives as a large unsigned one; tests that need
  // such a value call SendTimeAnswer directly.
  SendTimeAnswer(server, request, static_cast<uint64_t>(serverTime));
}

void SendTimeAnswer(FakeServer& server, int64_t request, uint64_t serverTime) {
  pyx::util::SmallByteBuffer<64> frame;
  // The answer carries the server's time as its stamp and the client's request as its value, which
  // is the value that Link reads into timeRequest.
  wire::AppendBinaryMessage(frame, wire::kTimeSyncId, serverTime, wire::WireValue::Int(request));
  server.SendBinary(frame.bytes());
}

void SendValue(FakeServer& server, int64_t id, uint64_t timestamp, wire::WireValue value) {
  pyx::util::SmallByteBuffer<64> frame;
  wire::AppendBinaryMessage(frame, id, timestamp, value);
  server.SendBinary(frame.bytes());
}

}  // namespace ntnet_test
