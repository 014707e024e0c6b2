// The server's time-synchronisation-only (rtt) connections as a peer uses them: a real server
// instance on loopback, and per input one connection that upgrades with the rtt subprotocol
// and sends frames built from the input (value messages of any shape, raw bytes, text,
// fragments, pings, a close), the upgrade and the first frames in one write when asked.
//
// Input: one byte (bit 0: the upgrade head goes with the first frames), then operations: an
// operation byte (low 3 bits: what; bit 3: keep the bytes for the next write; bits 4-7: a
// parameter) and its arguments.
//
// Checked after each write (a ping of the harness marks its end, and its pong must come):
// every binary frame is answered by one frame echoing, in order, the value of each of its
// time-synchronisation messages stamped with the server's time of that moment (no frame when
// there is none), and nothing else comes back but pongs and a close.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "FuzzInput.h"
#include "pyx/net/websocket/Frame.h"
#include "pyx/net/websocket/HttpHeadParser.h"
#include "pyx/nt/NetworkTableInstance.h"
#include "pyx/nt/wire/BinaryMessages.h"
#include "pyx/nt/wire/WireValue.h"
#include "pyx/platform/ByteBuffer.h"
#include "pyx/platform/Clock.h"

namespace {

namespace ws = pyx::net::ws;
namespace wire = pyx::nt::wire;

// Only a stalled server takes this long to answer one input.
constexpr auto kAnswerDeadline = std::chrono::seconds{5};

[[noreturn]] void Fail(const char* what) { ntnet_fuzz::Fail("rtt", what); }

void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

using ntnet_fuzz::Reader;

// A connect that a signal interrupted goes on in the background: waits for its end.
bool FinishConnect(int fd) {
  pollfd p{fd, POLLOUT, 0};
  for (int slice = 0; slice < 1000; ++slice) {
    if (::poll(&p, 1, 20) > 0) break;
  }
  int error = 0;
  socklen_t length = sizeof(error);
  return (p.revents & POLLOUT) != 0 &&
         ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

int Connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A reset rather than a close: no TIME_WAIT left behind by the many connections of a run.
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  // Each write goes out at once, as from the kit's own peers, and without the pacing of some
  // congestion controls, whose timer a loaded machine can hold back for seconds.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  ::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, "reno", 4);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0 &&
      !(errno == EINTR && FinishConnect(fd))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(addr);
  uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

// The server instance for the whole run.
struct Server {
  wpi::nt::NetworkTableInstance inst = wpi::nt::NetworkTableInstance::Create();
  uint16_t port = 0;

  Server() {
    for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
      const uint16_t candidate = FreePort();
      inst.StartServer("", "127.0.0.1", "", candidate);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{2};
      while (std::chrono::steady_clock::now() < deadline) {
        const int fd = Connect(candidate);
        if (fd >= 0) {
          ::close(fd);
          port = candidate;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
      }
      if (port == 0) inst.StopServer();
    }
    Check(port != 0, "server did not listen");
  }
};

class Session {
 public:
  Session(uint16_t port, bool headWithFrames) : m_fd(Connect(port)) {
    Check(m_fd >= 0, "connect");
    const std::string head =
        "GET /nt/fuzz HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: rtt.networktables.first.wpi.edu\r\n"
        "\r\n";
    m_pending.assign(head.begin(), head.end());
    if (!headWithFrames) Write();
  }

  ~Session() { ::close(m_fd); }

  void Run(Reader& in) {
    while (!in.empty() && !m_gone) {
      const uint8_t op = in.Byte();
      const unsigned param = op >> 4;
      switch (op & 7) {
        case 0: {  // binary frame of raw bytes
          auto bytes = in.Bytes(in.Byte());
          Frame(0x82, {bytes.begin(), bytes.end()});
          break;
        }
        case 1:
          TimeSyncFrame(in, param);
          break;
        case 2: {  // text, not necessarily UTF-8
          auto bytes = in.Bytes(in.Byte());
          Frame(0x81, {bytes.begin(), bytes.end()});
          break;
        }
        case 3: {  // a binary message in two fragments, a ping between them when asked
          auto bytes = in.Bytes(in.Byte());
          const size_t half = bytes.size() / 2;
          Frame(0x02, {bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(half)});
          if ((param & 1) != 0) Frame(0x89, {});
          Frame(0x80, {bytes.begin() + static_cast<ptrdiff_t>(half), bytes.end()});
          break;
        }
        case 4: {
          auto bytes = in.Bytes(in.Byte() % 126);
          Frame(0x89, {bytes.begin(), bytes.end()});
          break;
        }
        case 5:  // close
          Frame(0x88, {0x03, 0xe8});
          break;
        default:
          break;
      }
      if ((op & 8) == 0) Write();
    }
    Write();
  }

 private:
  // Parameter: how many messages; each a type byte, 8 value bytes and an id choice.
  void TimeSyncFrame(Reader& in, unsigned param) {
    pyx::util::SmallByteBuffer<256> frame;
    for (unsigned i = 0; i <= param % 8; ++i) {
      const uint8_t shape = in.Byte();
      const uint64_t bits = in.Word(8);
      const int64_t id = (shape & 0x80) != 0 ? static_cast<int8_t>(in.Byte()) : wire::kTimeSyncId;
      const int64_t values[] = {static_cast<int64_t>(bits), 1};
      wire::WireValue value;
      switch (shape % 5) {
        case 0:
          value = wire::WireValue::Int(static_cast<int64_t>(bits));
          break;
        case 1:
          value = wire::WireValue::Double(static_cast<double>(bits));
          break;
        case 2:
          value = wire::WireValue::Boolean((bits & 1) != 0);
          break;
        case 3:
          value = wire::WireValue::IntArray(values);
          break;
        default:
          value = wire::WireValue::String("t");
          break;
      }
      wire::AppendBinaryMessage(frame, id, bits >> 32, value);
    }
    Frame(0x82, {frame.bytes().begin(), frame.bytes().end()});
  }

  void Frame(uint8_t first, std::vector<uint8_t> payload) {
    const auto opcode = static_cast<ws::Opcode>(first & 0x0f);
    if (m_closeSent) {
      // The server reads nothing after our close.
    } else if (opcode == ws::Opcode::kClose) {
      m_closeSent = true;
    } else if ((opcode == ws::Opcode::kBinary && (first & 0x80) != 0) ||
               (opcode == ws::Opcode::kContinuation && m_fragment)) {
      // A whole binary message: what the server must answer.
      std::vector<uint8_t> message = payload;
      if (opcode == ws::Opcode::kContinuation) {
        message = std::move(m_fragmentBytes);
        message.insert(message.end(), payload.begin(), payload.end());
        m_fragment = false;
      }
      ExpectAnswer(message);
    } else if (opcode == ws::Opcode::kBinary) {
      m_fragment = true;
      m_fragmentBytes = payload;
    }
    uint8_t header[ws::kMaxFrameHeaderBytes];
    const ws::MaskKey key{0x12, 0x34, 0x56, static_cast<uint8_t>(payload.size())};
    const size_t size =
        ws::WriteFrameHeader(header, opcode, payload.size(), &key, (first & 0x80) != 0);
    Check(size != 0, "frame header");
    ws::ApplyMask(payload, key);
    m_pending.insert(m_pending.end(), header, header + size);
    m_pending.insert(m_pending.end(), payload.begin(), payload.end());
  }

  // The time-synchronisation requests of a frame, each value encoded for comparison.
  void ExpectAnswer(std::span<const uint8_t> frame) {
    wire::BinaryDecoder decoder(frame);
    wire::BinaryMessage message;
    std::vector<std::vector<uint8_t>> values;
    for (;;) {
      const wire::BinaryStatus status = decoder.Next(message);
      if (status == wire::BinaryStatus::kEnd || status == wire::BinaryStatus::kStopped) break;
      if (status != wire::BinaryStatus::kMessage || message.id != wire::kTimeSyncId) continue;
      values.push_back(Encode(message.value));
    }
    if (!values.empty()) m_expected.push_back(std::move(values));
  }

  static std::vector<uint8_t> Encode(const wire::WireValue& value) {
    pyx::util::SmallByteBuffer<64> out;
    wire::AppendBinaryMessage(out, 0, 0, value);
    return {out.bytes().begin(), out.bytes().end()};
  }

  // Sends what is pending and a ping that marks its end, then reads until its pong.
  void Write() {
    if (m_pending.empty() || m_gone) {
      m_pending.clear();
      return;
    }
    const uint64_t before = pyx::util::NowMicros();
    const std::string marker = "sync" + std::to_string(++m_syncs);
    // After a close of ours the server's close ends the exchange instead.
    if (!m_closeSent) Frame(0x89, {marker.begin(), marker.end()});
    size_t at = 0;
    while (at < m_pending.size()) {
      const ssize_t n = ::send(m_fd, m_pending.data() + at, m_pending.size() - at, MSG_NOSIGNAL);
      if (n <= 0) {
        m_gone = true;
        break;
      }
      at += static_cast<size_t>(n);
    }
    m_pending.clear();
    ReadUntil(marker, before);
  }

  void ReadUntil(const std::string& marker, uint64_t before) {
    const auto deadline = std::chrono::steady_clock::now() + kAnswerDeadline;
    uint8_t buffer[65536];
    while (!m_gone) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        std::fprintf(stderr, "waiting for %s: head %d, %zu bytes read, %zu answers due\n",
                     marker.c_str(), m_headDone ? 1 : 0, m_read, m_expected.size());
        Fail("no answer in time");
      }
      // Short waits, each ending with a call on the socket: on a loaded machine the kernel
      // was seen to hold a loopback segment back until its socket was next used.
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) {
        (void)::recv(m_fd, buffer, 1, MSG_DONTWAIT | MSG_PEEK);
        continue;
      }
      const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
      if (n <= 0) {
        m_gone = true;
        break;
      }
      m_read += static_cast<size_t>(n);
      std::span<uint8_t> bytes(buffer, static_cast<size_t>(n));
      if (Parse(bytes, marker, before)) return;
    }
  }

  // True once the marker's pong came.
  bool Parse(std::span<uint8_t> bytes, const std::string& marker, uint64_t before) {
    if (!m_headDone) {
      size_t consumed = 0;
      const auto status = m_head.Feed(bytes, consumed);
      Check(status != ws::HttpHeadParser::Status::kError, "bad upgrade response");
      bytes = bytes.subspan(consumed);
      if (status == ws::HttpHeadParser::Status::kNeedMore) return false;
      m_headDone = true;
      if (m_head.head().status != 101) {
        // The server is at its connection limit or refused the head: nothing to check.
        m_gone = true;
        return true;
      }
      const std::string* protocol = m_head.head().Find("Sec-WebSocket-Protocol");
      Check(protocol != nullptr && *protocol == "rtt.networktables.first.wpi.edu",
            "not the rtt subprotocol");
    }
    while (!bytes.empty()) {
      Check(!m_frames.closed(), "bytes after the close frame");
      const ws::FrameEvent event = m_frames.Next(bytes);
      switch (event.kind) {
        case ws::FrameEvent::Kind::kNeedMore:
          break;
        case ws::FrameEvent::Kind::kError:
          Fail("the server wrote a bad frame");
        case ws::FrameEvent::Kind::kText:
          Fail("text on an rtt connection");
        case ws::FrameEvent::Kind::kBinary:
          CheckAnswer(event.payload, before);
          break;
        case ws::FrameEvent::Kind::kPing: {
          // Answered, should the server check that its peer is alive.
          std::vector<uint8_t> pong(event.payload.begin(), event.payload.end());
          std::vector<uint8_t> saved = std::move(m_pending);
          m_pending.clear();
          Frame(0x8a, pong);
          ::send(m_fd, m_pending.data(), m_pending.size(), MSG_NOSIGNAL);
          m_pending = std::move(saved);
          break;
        }
        case ws::FrameEvent::Kind::kPong:
          if (event.text() == marker) {
            Check(m_expected.empty(), "a time-synchronisation request was not answered");
            return true;
          }
          break;
        case ws::FrameEvent::Kind::kClose:
          m_gone = true;
          return true;
      }
    }
    return false;
  }

  void CheckAnswer(std::span<const uint8_t> frame, uint64_t before) {
    Check(!m_expected.empty(), "an answer to no request");
    const std::vector<std::vector<uint8_t>> expected = std::move(m_expected.front());
    m_expected.pop_front();
    const uint64_t after = pyx::util::NowMicros();
    wire::BinaryDecoder decoder(frame);
    wire::BinaryMessage message;
    size_t index = 0;
    for (;;) {
      const wire::BinaryStatus status = decoder.Next(message);
      if (status == wire::BinaryStatus::kEnd) break;
      Check(status == wire::BinaryStatus::kMessage, "an answer that does not decode");
      Check(message.id == wire::kTimeSyncId, "an answer that is not time synchronisation");
      Check(message.timestamp >= before && message.timestamp <= after,
            "an answer not stamped with the server's time");
      Check(index < expected.size() && Encode(message.value) == expected[index],
            "an answer that does not echo its request");
      ++index;
    }
    Check(index == expected.size(), "a request without its answer");
  }

  int m_fd;
  std::vector<uint8_t> m_pending;
  bool m_gone = false;
  bool m_closeSent = false;
  unsigned m_syncs = 0;
  bool m_fragment = false;
  std::vector<uint8_t> m_fragmentBytes;
  std::deque<std::vector<std::vector<uint8_t>>> m_expected;
  ws::HttpHeadParser m_head{ws::HttpHeadParser::Kind::kResponse};
  bool m_headDone = false;
  size_t m_read = 0;
  ws::FrameParser m_frames{ws::Endpoint::kClient};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server* server = new Server;
  if (size == 0) return 0;
  Reader in{data, size};
  Session session(server->port, (in.Byte() & 1) != 0);
  session.Run(in);
  return 0;
}
