// One WebSocket connection of the kit, as a peer drives it: the connection runs on an event
// loop of the harness over a loopback TCP pair, and the input is a script of what the peer
// writes (raw bytes, an upgrade head, frames, coalesced into one write when asked), of what the
// connection's owner does (send, close, abort, detach, aliveness, also from inside its own
// callbacks) and of timer expiries, which the harness fires itself instead of waiting.
//
// Input: one configuration byte (bit 0: client role; bit 1: message timer; bits 2-4: the
// assembly budget, 0 for none; bits 5-7: the first callback behaviour), then operations, each
// an operation byte (low nibble: what; bit 4: keep the bytes for the next write; bits 5-7: a
// parameter) and its arguments.
//
// Checked: what the connection writes parses cleanly (a head, then frames; nothing after its
// close frame), pongs answer the peer's pings in order, `open` comes at most once and before
// any message, `closed` exactly once and last, text is valid UTF-8, the budget never holds
// more than its limit and gets back every byte, and no handle outlives the connection.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "FuzzInput.h"
#include "WsConnection.h"
#include "pyx/net/uv/Loop.h"
#include "pyx/net/uv/Tcp.h"
#include "pyx/net/uv/Timer.h"
#include "pyx/net/websocket/Frame.h"
#include "pyx/net/websocket/Handshake.h"
#include "pyx/net/websocket/HttpHeadParser.h"
#include "pyx/platform/Utf8.h"

namespace {

namespace uv = wpi::net::uv;
namespace ws = pyx::net::ws;
using wpi::nt::net::AssemblyBudget;
using wpi::nt::net::WsConnection;

constexpr std::string_view kProtocols[] = {"v4.1.networktables.first.wpi.edu",
                                           "networktables.first.wpi.edu",
                                           "rtt.networktables.first.wpi.edu"};
constexpr std::string_view kOffered[] = {kProtocols[0], kProtocols[1], kProtocols[2],
                                         "unknown.example", ""};
constexpr std::string_view kPathPrefix = "/nt/";

[[noreturn]] void Fail(const char* what) { ntnet_fuzz::Fail("connection", what); }

void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

using ntnet_fuzz::Reader;

// What the owner does from inside a callback.
enum class Behaviour : uint8_t {
  kNothing,
  kEcho,
  kClose,
  kAbort,
  kDetach,
  kEchoThenClose,
  kCloseThenEcho,
  kAliveness,
};

// A loopback listener for the whole run, and one loop.
struct World {
  std::shared_ptr<uv::Loop> loop = uv::Loop::Create();
  int listener = -1;
  sockaddr_in address{};
  uint32_t connections = 0;

  World() {
    Check(loop != nullptr, "loop");
    loop->SetThreadId(std::this_thread::get_id());
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The accepted streams inherit it: no pacing, whose timer a loaded machine can hold back.
    ::setsockopt(listener, IPPROTO_TCP, TCP_CONGESTION, "reno", 4);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    Check(listener >= 0 &&
              ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
              ::listen(listener, 16) == 0 &&
              ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0,
          "loopback listener");
  }
};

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

World& TheWorld() {
  static World* world = new World;
  return *world;
}

class Session {
 public:
  Session(World& world, uint8_t config)
      : m_world(world),
        m_client((config & 1) != 0),
        m_behaviour(static_cast<Behaviour>(config >> 5)) {
    m_peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Each connection from another loopback address: a peer that ended its side first leaves
    // its port in TIME_WAIT, and one address alone would run out of ports in a long run.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f010000u | (++world.connections & 0xffffu));
    ::setsockopt(m_peer, IPPROTO_TCP, TCP_CONGESTION, "reno", 4);
    Check(m_peer >= 0 &&
              ::bind(m_peer, reinterpret_cast<const sockaddr*>(&from), sizeof(from)) == 0 &&
              (::connect(m_peer, reinterpret_cast<const sockaddr*>(&world.address),
                         sizeof(world.address)) == 0 ||
               (errno == EINTR && FinishConnect(m_peer))),
          std::strerror(errno));
    int accepted = -1;
    do {
      accepted = ::accept4(world.listener, nullptr, nullptr, SOCK_CLOEXEC);
    } while (accepted < 0 && errno == EINTR);
    Check(accepted >= 0, "accept");
    ::fcntl(m_peer, F_SETFL, ::fcntl(m_peer, F_GETFL) | O_NONBLOCK);
    // A reset rather than a close: no TIME_WAIT left behind by the many connections of a run.
    const linger reset{1, 0};
    ::setsockopt(m_peer, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    const int on = 1;
    ::setsockopt(m_peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    m_fd = accepted;
    auto tcp = uv::Tcp::Create(*world.loop);
    Check(tcp != nullptr && uv_tcp_open(tcp->GetRaw(), accepted) == 0, "open stream");

    const unsigned budget = (config >> 2) & 7;
    if (budget != 0) m_budget.limit = size_t{16} << budget;
    WsConnection::Callbacks callbacks;
    callbacks.open = [this](std::string_view subprotocol, std::string_view) {
      Session* self = this;
      Check(!self->m_opened && !self->m_closed, "open after open or close");
      self->m_opened = true;
      self->m_subprotocol = subprotocol;
      self->Behave(std::nullopt, {});
    };
    callbacks.text = [this](std::string_view text) {
      Session* self = this;
      self->OnMessage(false, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    };
    callbacks.binary = [this](std::span<const uint8_t> bytes) {
      Session* self = this;
      self->OnMessage(true, bytes);
    };
    callbacks.closed = [this](std::string_view) {
      Session* self = this;
      Check(!self->m_closed, "closed twice");
      self->m_closed = true;
    };
    if (m_client) {
      m_conn = WsConnection::StartClient(std::move(tcp), "127.0.0.1:1", "/nt/fuzz", kProtocols,
                                         std::move(callbacks));
      m_head.emplace(ws::HttpHeadParser::Kind::kRequest);
    } else {
      m_conn = WsConnection::StartServer(
          std::move(tcp), kProtocols, kPathPrefix, std::move(callbacks),
          (config & 2) != 0 ? std::chrono::milliseconds{5000} : std::chrono::milliseconds{0},
          budget != 0 ? &m_budget : nullptr);
      m_head.emplace(ws::HttpHeadParser::Kind::kResponse);
    }
    Pump();
  }

  ~Session() {
    if (m_conn && !m_closed) {
      m_conn->Abort("end of input");
    }
    // A connection tells its owner it is gone from the loop, never inside the owner's call.
    for (int pass = 0; pass < 8 && !m_closed && !m_detached; ++pass) m_world.loop->RunNoWait();
    Check(m_closed || m_detached, "closed not called when the connection was finished");
    m_conn.reset();
    ::close(m_peer);
    m_world.loop->FinishClosing();
    Check(m_budget.used == 0, "assembly budget not given back");
    size_t handles = 0;
    m_world.loop->WalkKitHandles([&](uv::Handle&) { ++handles; });
    Check(handles == 0, "a handle outlived its connection");
  }

  void Run(Reader& in) {
    while (!in.empty()) {
      const uint8_t op = in.Byte();
      const unsigned param = op >> 5;
      switch (op & 0x0f) {
        case 0: {  // raw bytes: pings among them are not tracked
          auto bytes = in.Bytes(in.Byte());
          m_raw = true;
          m_pending.insert(m_pending.end(), bytes.begin(), bytes.end());
          break;
        }
        case 1:
          AppendHead(param);
          break;
        case 2:
          AppendFrame(in, param);
          break;
        case 3:
          FireTimers();
          break;
        case 4:
          Act(in, param);
          break;
        case 5:
          m_behaviour = static_cast<Behaviour>(param);
          break;
        case 6:  // the peer ends its side
          Write();
          ::shutdown(m_peer, SHUT_WR);
          break;
        case 7:  // the peer vanishes
          Write();
          ::close(m_peer);
          m_peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          Pump();
          return;
        default:
          break;
      }
      if ((op & 0x10) == 0) Write();
    }
    Write();
  }

 private:
  // ---- The owner ----

  void OnMessage(bool binary, std::span<const uint8_t> bytes) {
    Check(m_opened && !m_closed, "message outside of an open connection");
    Check(bytes.size() <= wpi::nt::net::kMaxWsMessageBytes, "message over the limit");
    if (!binary) {
      Check(pyx::util::IsValidUtf8({reinterpret_cast<const char*>(bytes.data()), bytes.size()}),
            "text that is not UTF-8");
    }
    Behave(binary, bytes);
  }

  void Behave(std::optional<bool> binary, std::span<const uint8_t> bytes) {
    // Finishing the connection drops its callbacks: only locals are used after that.
    WsConnection* conn = m_conn.get();
    Session* self = this;
    if (conn == nullptr) return;
    auto echo = [&] {
      if (!binary) return;
      if (*binary) {
        conn->SendBinary(bytes);
      } else {
        conn->SendText({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
      }
    };
    switch (m_behaviour) {
      case Behaviour::kNothing:
        break;
      case Behaviour::kEcho:
        echo();
        break;
      case Behaviour::kClose:
        conn->Close(ws::kCloseNormal, "done");
        break;
      case Behaviour::kAbort:
        conn->Abort("done");
        break;
      case Behaviour::kDetach:
        self->m_detached = true;
        conn->Detach();
        break;
      case Behaviour::kEchoThenClose:
        echo();
        conn->Close(ws::kCloseGoingAway, "");
        break;
      case Behaviour::kCloseThenEcho:
        conn->Close(ws::kCloseNormal, "");
        echo();
        break;
      case Behaviour::kAliveness:
        conn->EnableAliveness();
        break;
    }
  }

  void Act(Reader& in, unsigned param) {
    switch (param) {
      case 0: {
        // Text must be UTF-8: the peer's parser checks it.
        std::string text;
        for (uint8_t b : in.Bytes(in.Byte())) text.push_back(static_cast<char>(b & 0x7f));
        m_conn->SendText(text);
        break;
      }
      case 1:
        m_conn->SendBinary(in.Bytes(in.Byte()));
        break;
      case 2: {
        // The owner closes with one of the codes that the kit uses.
        constexpr uint16_t kCodes[] = {ws::kCloseNormal,        ws::kCloseGoingAway,
                                       ws::kCloseProtocolError, ws::kClosePolicyViolation,
                                       ws::kCloseTooBig,        ws::kCloseInternalError};
        m_conn->Close(kCodes[in.Byte() % std::size(kCodes)], "owner closed");
        break;
      }
      case 3:
        m_conn->Abort("owner aborted");
        break;
      case 4:
        m_conn->EnableAliveness();
        break;
      case 5:
        m_detached = true;
        m_conn->Detach();
        break;
      default:
        break;
    }
    Pump();
  }

  void FireTimers() {
    // What the loop would do when their time has come.
    std::vector<std::shared_ptr<uv::Timer>> due;
    m_world.loop->WalkKitHandles([&](uv::Handle& handle) {
      auto timer = std::dynamic_pointer_cast<uv::Timer>(handle.shared_from_this());
      if (timer && timer->IsActive()) due.push_back(std::move(timer));
    });
    for (auto& timer : due) {
      if (timer->IsClosing() || !timer->IsActive()) continue;
      if (timer->GetRepeat().count() == 0) timer->Stop();
      timer->timeout();
    }
    Pump();
  }

  // ---- The peer ----

  void AppendHead(unsigned param) {
    std::string head;
    const std::string_view protocol = kOffered[param % std::size(kOffered)];
    if (m_client) {
      // The answer for the key of the request that the connection sent.
      Pump();
      const std::string* key =
          m_head && m_headDone ? m_head->head().Find("Sec-WebSocket-Key") : nullptr;
      head =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
          ws::ComputeAcceptKey(key != nullptr ? *key : m_requestKey) + "\r\n";
      if (!protocol.empty()) head += "Sec-WebSocket-Protocol: " + std::string(protocol) + "\r\n";
      head += "\r\n";
    } else {
      head =
          "GET /nt/fuzz HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
          "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
          "Sec-WebSocket-Version: 13\r\n";
      if (!protocol.empty()) head += "Sec-WebSocket-Protocol: " + std::string(protocol) + "\r\n";
      head += "\r\n";
    }
    m_pending.insert(m_pending.end(), head.begin(), head.end());
  }

  // Header byte: FIN, RSV and opcode as on the wire. Parameter bit 0 flips the masking that
  // the peer's role requires, bit 1 takes a 16-bit length.
  void AppendFrame(Reader& in, unsigned param) {
    const uint8_t first = in.Byte();
    size_t length = in.Byte();
    if ((param & 2) != 0) length = (length << 8) | in.Byte();
    std::vector<uint8_t> payload;
    auto bytes = in.Bytes(length);
    payload.assign(bytes.begin(), bytes.end());
    const bool masked = m_client == ((param & 1) != 0);
    const auto opcode = static_cast<ws::Opcode>(first & 0x0f);
    if (opcode == ws::Opcode::kPing && (first & 0x80) != 0 && payload.size() <= 125) {
      m_pings.emplace_back(payload.begin(), payload.end());
    }
    uint8_t header[ws::kMaxFrameHeaderBytes];
    size_t at = 0;
    header[at++] = first;
    if (payload.size() < 126) {
      header[at++] = static_cast<uint8_t>(payload.size() | (masked ? 0x80 : 0));
    } else {
      header[at++] = static_cast<uint8_t>(126 | (masked ? 0x80 : 0));
      header[at++] = static_cast<uint8_t>(payload.size() >> 8);
      header[at++] = static_cast<uint8_t>(payload.size());
    }
    if (masked) {
      const ws::MaskKey key{first, 0x5a, static_cast<uint8_t>(length), 0xa5};
      for (uint8_t b : key) header[at++] = b;
      ws::ApplyMask(payload, key);
    }
    m_pending.insert(m_pending.end(), header, header + at);
    m_pending.insert(m_pending.end(), payload.begin(), payload.end());
  }

  void Write() {
    size_t at = 0;
    for (int tries = 0; at < m_pending.size() && tries < 64; ++tries) {
      const ssize_t n = ::send(m_peer, m_pending.data() + at, m_pending.size() - at, MSG_NOSIGNAL);
      if (n <= 0) {
        // Our socket is full (the connection reads while the loop runs) or gone.
        if (n < 0 && errno == EAGAIN && !m_closed) {
          Pump();
          continue;
        }
        break;
      }
      at += static_cast<size_t>(n);
    }
    m_pending.clear();
    Pump();
  }

  // Runs the loop until the connection has read what the peer wrote, and reads its answers.
  void Pump() {
    for (int pass = 0; pass < 64; ++pass) {
      m_world.loop->RunNoWait();
      Read();
      if (m_closed || m_detached || !Unread()) break;
    }
    m_world.loop->RunNoWait();  // write completions
    Read();
    if (!m_closed && m_budget.limit != wpi::nt::net::kMaxAssemblyBytes) {
      Check(m_budget.used <= m_budget.limit, "assembly budget over its limit");
    }
  }

  bool Unread() const {
    int unread = 0;
    return ::ioctl(m_fd, FIONREAD, &unread) == 0 && unread > 0;
  }

  void Read() {
    uint8_t buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(m_peer, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n <= 0) return;
      Parse({buffer, static_cast<size_t>(n)});
    }
  }

  void Parse(std::span<uint8_t> bytes) {
    if (!m_headDone) {
      size_t consumed = 0;
      const auto status = m_head->Feed(bytes, consumed);
      Check(status != ws::HttpHeadParser::Status::kError, "the connection wrote a bad head");
      bytes = bytes.subspan(consumed);
      if (status == ws::HttpHeadParser::Status::kNeedMore) return;
      m_headDone = true;
      if (m_client) {
        if (const std::string* key = m_head->head().Find("Sec-WebSocket-Key")) {
          m_requestKey = *key;
        }
      } else {
        m_refused = m_head->head().status != 101;
      }
    }
    Check(!m_refused || bytes.empty(), "bytes after a refusal");
    while (!bytes.empty()) {
      Check(!m_frames.closed(), "bytes after the close frame");
      const ws::FrameEvent event = m_frames.Next(bytes);
      switch (event.kind) {
        case ws::FrameEvent::Kind::kError:
          Fail(event.problem != nullptr ? event.problem : "the connection wrote a bad frame");
        case ws::FrameEvent::Kind::kPong: {
          // Some ping of ours, in order; pings that crossed a close stay unanswered.
          const std::vector<uint8_t> payload(event.payload.begin(), event.payload.end());
          if (m_raw) break;
          while (!m_pings.empty() && m_pings.front() != payload) m_pings.pop_front();
          Check(!m_pings.empty(), "a pong that answers no ping");
          m_pings.pop_front();
          break;
        }
        default:
          break;
      }
    }
  }

  World& m_world;
  const bool m_client;
  Behaviour m_behaviour;
  int m_peer = -1;
  int m_fd = -1;
  AssemblyBudget m_budget;
  std::shared_ptr<WsConnection> m_conn;
  bool m_opened = false;
  bool m_closed = false;
  bool m_detached = false;
  std::string m_subprotocol;
  std::vector<uint8_t> m_pending;

  // What the peer reads.
  std::optional<ws::HttpHeadParser> m_head;
  bool m_headDone = false;
  bool m_refused = false;
  std::string m_requestKey;
  ws::FrameParser m_frames{m_client ? ws::Endpoint::kServer : ws::Endpoint::kClient};
  std::deque<std::vector<uint8_t>> m_pings;
  bool m_raw = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Reader in{data, size};
  World& world = TheWorld();
  Session session(world, in.Byte());
  session.Run(in);
  return 0;
}
