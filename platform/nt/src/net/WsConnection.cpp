#include "WsConnection.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <utility>

#include "pyx/net/websocket/Handshake.h"
#include "pyx/platform/Log.h"

namespace wpi::nt::net {

namespace ws = pyx::net::ws;
namespace uv = wpi::net::uv;

namespace {

ws::FrameLimits Limits() {
  ws::FrameLimits limits;
  limits.maxFrameBytes = kMaxWsMessageBytes;
  limits.maxMessageBytes = kMaxWsMessageBytes;
  return limits;
}

std::chrono::steady_clock::time_point Now() { return std::chrono::steady_clock::now(); }

}  // namespace

WsConnection::WsConnection(std::shared_ptr<uv::Tcp> tcp, ws::Endpoint self, Callbacks callbacks)
    : m_tcp(std::move(tcp)),
      m_self(self),
      m_callbacks(std::move(callbacks)),
      m_parser(self, Limits()) {}

WsConnection::~WsConnection() { LeaveOutputBudget(); }

std::shared_ptr<WsConnection> WsConnection::StartServer(
    std::shared_ptr<uv::Tcp> tcp, std::span<const std::string_view> protocols,
    std::string_view pathPrefix, Callbacks callbacks, std::chrono::milliseconds messageTimeout,
    AssemblyBudget* budget, size_t maxPendingWriteBytes, OutputBudget* output) {
  auto conn =
      std::make_shared<WsConnection>(std::move(tcp), ws::Endpoint::kServer, std::move(callbacks));
  conn->m_messageTimeout = messageTimeout;
  conn->m_budget = budget;
  conn->m_maxPendingWriteBytes = maxPendingWriteBytes;
  if (output != nullptr) {
    output->m_members.push_back(conn.get());
    conn->m_output = output;
  }
  conn->m_protocols.assign(protocols.begin(), protocols.end());
  conn->m_pathPrefix = pathPrefix;
  conn->m_head.emplace(ws::HttpHeadParser::Kind::kRequest);
  conn->Begin();
  return conn;
}

std::shared_ptr<WsConnection> WsConnection::StartClient(std::shared_ptr<uv::Tcp> tcp,
                                                        std::string_view host,
                                                        std::string_view target,
                                                        std::span<const std::string_view> protocols,
                                                        Callbacks callbacks) {
  auto conn =
      std::make_shared<WsConnection>(std::move(tcp), ws::Endpoint::kClient, std::move(callbacks));
  conn->m_protocols.assign(protocols.begin(), protocols.end());
  conn->m_clientKey = ws::MakeClientKey();
  conn->m_head.emplace(ws::HttpHeadParser::Kind::kResponse);
  conn->Begin();
  conn->SendRaw(ws::FormatUpgradeRequest(host, target, protocols, conn->m_clientKey));
  return conn;
}

void WsConnection::Begin() {
  // The stream keeps the connection alive until it has closed; the connection's callbacks
  // hold it only weakly.
  m_tcp->SetData(shared_from_this());
  std::weak_ptr<WsConnection> weak = weak_from_this();
  m_tcp->data.connect([weak](uv::Buffer& buf, size_t size) {
    if (auto self = weak.lock()) {
      self->OnData({reinterpret_cast<uint8_t*>(buf.base), size});
    }
  });
  m_tcp->end.connect([weak] {
    if (auto self = weak.lock()) self->Finish("closed by the peer");
  });
  m_tcp->error.connect([weak](uv::Error err) {
    if (auto self = weak.lock()) self->Finish(err.name());
  });
  m_tcp->closed.connect([weak] {
    if (auto self = weak.lock()) self->OnStreamClosed();
  });
  m_tcp->SetNoDelay(true);
  m_timer = uv::Timer::Create(m_tcp->GetLoopRef());
  if (m_timer) {
    m_timer->timeout.connect([weak] {
      if (auto self = weak.lock()) self->Abort("no upgrade in time");
    });
    m_timer->Start(uv::Timer::Time{kHandshakeTimeout.count()});
  }
  m_tcp->StartRead();
}

WsConnection::CallbackScope::CallbackScope(WsConnection& conn) : m_conn(conn.shared_from_this()) {
  ++m_conn->m_callbackDepth;
}

WsConnection::CallbackScope::~CallbackScope() {
  if (--m_conn->m_callbackDepth == 0) m_conn->SettleCallbacks();
}

void WsConnection::OnData(std::span<uint8_t> bytes) {
  // Also holds a reference: a callback may drop the owner's.
  CallbackScope scope(*this);
  if (m_state == State::kHandshake) OnHead(bytes);
  if (!bytes.empty() && (m_state == State::kOpen || m_state == State::kClosing)) OnFrames(bytes);
}

void WsConnection::OnHead(std::span<uint8_t>& bytes) {
  size_t consumed = 0;
  ws::HttpHeadParser::Status status = m_head->Feed(bytes, consumed);
  bytes = bytes.subspan(consumed);
  if (status == ws::HttpHeadParser::Status::kNeedMore) return;
  if (status == ws::HttpHeadParser::Status::kError) {
    if (m_self == ws::Endpoint::kServer) {
      SendRaw("HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
      m_closeWhenWritten = true;
      m_state = State::kClosing;
      StartWrite();
    } else {
      Abort("bad upgrade response");
    }
    bytes = {};
    return;
  }
  std::string subprotocol;
  std::string resource;
  if (m_self == ws::Endpoint::kServer) {
    ws::UpgradeAnswer answer = ws::AnswerUpgrade(m_head->head(), m_pathPrefix, m_protocols);
    SendRaw(ws::FormatUpgradeResponse(answer));
    if (!answer.accepted()) {
      m_closeWhenWritten = true;
      m_state = State::kClosing;
      StartWrite();
      bytes = {};
      return;
    }
    subprotocol = std::move(answer.subprotocol);
    resource = std::move(answer.resource);
  } else {
    ws::UpgradeOutcome outcome = ws::CheckUpgradeResponse(m_head->head(), m_clientKey, m_protocols);
    if (!outcome.accepted) {
      Abort(outcome.problem);
      bytes = {};
      return;
    }
    subprotocol = std::move(outcome.subprotocol);
  }
  m_head.reset();
  m_state = State::kOpen;
  if (m_timer) m_timer->Stop();
  if (!m_detached && m_callbacks.open) m_callbacks.open(subprotocol, resource);
}

void WsConnection::OnFrames(std::span<uint8_t> bytes) {
  m_unansweredPing.reset();
  for (;;) {
    if (m_state == State::kClosed) return;
    ws::FrameEvent event;
    try {
      event = m_parser.Next(bytes);
    } catch (const std::bad_alloc&) {
      // The message being assembled could not grow: this connection goes, not the process.
      Abort(kOutOfMemory);
      return;
    }
    switch (event.kind) {
      case ws::FrameEvent::Kind::kNeedMore:
        WatchAssembly();
        return;
      case ws::FrameEvent::Kind::kText:
        m_messageEnded = true;
        if (m_state == State::kOpen && !m_detached && m_callbacks.text) {
          m_callbacks.text(event.text());
        }
        break;
      case ws::FrameEvent::Kind::kBinary:
        m_messageEnded = true;
        if (m_state == State::kOpen && !m_detached && m_callbacks.binary) {
          m_callbacks.binary(event.payload);
        }
        break;
      case ws::FrameEvent::Kind::kPing:
        if (m_state == State::kOpen) SendFrame(ws::Opcode::kPong, event.payload);
        break;
      case ws::FrameEvent::Kind::kPong:
        break;
      case ws::FrameEvent::Kind::kClose:
        if (m_state == State::kOpen) {
          // Echo the close, then let the stream go.
          uint16_t code =
              event.closeCode == ws::kCloseNoStatus ? ws::kCloseNormal : event.closeCode;
          Close(code, "");
        } else {
          Abort("closed");
        }
        return;
      case ws::FrameEvent::Kind::kError:
        pyx::util::PrintErr("NetworkTables: WebSocket peer error: %s\n",
                            event.problem != nullptr ? event.problem : "protocol violation");
        Close(event.closeCode, event.problem != nullptr ? event.problem : "");
        return;
    }
  }
}

void WsConnection::SendText(std::string_view text) {
  SendFrame(ws::Opcode::kText, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

void WsConnection::SendBinary(std::span<const uint8_t> bytes) {
  SendFrame(ws::Opcode::kBinary, bytes);
}

void WsConnection::SendFrame(ws::Opcode opcode, std::span<const uint8_t> payload) {
  if (m_state != State::kOpen) return;
  const bool masked = m_self == ws::Endpoint::kClient;
  const size_t size = ws::FrameHeaderSize(payload.size(), masked) + payload.size();
  if (QueuedBytes() + size > m_maxPendingWriteBytes) {
    Abort(kPeerDoesNotRead);
    return;
  }
  if (!MakeRoomForOutput(size)) return;
  const bool data = opcode == ws::Opcode::kText || opcode == ws::Opcode::kBinary;
  if (masked && data && (!m_messages.empty() || payload.size() > kFragmentBytes)) {
    QueueMessage(opcode, payload);
    return;
  }
  const size_t at = m_out.size();
  if (!AppendFrame(opcode, payload, true)) return;
  if (at == 0 && m_writeActive && m_self == ws::Endpoint::kClient) OfferToSocket();
  ChargeOutput();
  StartWrite();
}

void WsConnection::QueueMessage(ws::Opcode opcode, std::span<const uint8_t> payload) {
  try {
    m_messages.push_back(OutgoingMessage{opcode, {payload.begin(), payload.end()}});
  } catch (const std::bad_alloc&) {
    Abort(kOutOfMemory);
    return;
  }
  m_messageBytes += payload.size();
  ChargeOutput();
  StartWrite();
}

void WsConnection::FrameFragment() {
  if (m_messages.empty()) return;
  OutgoingMessage& message = m_messages.front();
  const size_t left = message.payload.size() - m_messageFramed;
  const size_t take = std::min(left, kFragmentBytes);
  const bool first = m_messageFramed == 0;
  const bool fin = take == left;
  if (!AppendFrame(first ? message.opcode : ws::Opcode::kContinuation,
                   {message.payload.data() + m_messageFramed, take}, fin)) {
    return;
  }
  m_messageFramed += take;
  m_messageBytes -= take;
  if (fin) {
    m_messages.pop_front();
    m_messageFramed = 0;
  }
  ChargeOutput();
}

bool WsConnection::AppendFrame(ws::Opcode opcode, std::span<const uint8_t> payload, bool fin) {
  const bool masked = m_self == ws::Endpoint::kClient;
  ws::MaskKey key{};
  if (masked) key = ws::MakeMaskKey();
  uint8_t header[ws::kMaxFrameHeaderBytes];
  const size_t headerSize =
      ws::WriteFrameHeader(header, opcode, payload.size(), masked ? &key : nullptr, fin);
  if (headerSize == 0) return true;  // a control frame beyond the rules: nothing goes
  const size_t at = m_out.size();
  try {
    m_out.insert(m_out.end(), header, header + headerSize);
    m_out.insert(m_out.end(), payload.begin(), payload.end());
  } catch (const std::bad_alloc&) {
    m_out.resize(at);
    Abort(kOutOfMemory);
    return false;
  }
  if (masked) ws::ApplyMask({m_out.data() + at + headerSize, payload.size()}, key);
  m_queuedTotal += headerSize + payload.size();
  return true;
}

// libuv writes a request at once when nothing is queued before it, but its callback, which
// hands over the next one, runs on a later loop turn: the frames of one long callback of a
// client's owner (every topic and subscription again after a reconnection, work the program's
// size decides) would all wait for it to return, and the server, hearing nothing, would take
// the client for dead. While the request in flight is already written whole, the frame goes to
// the socket at once. libuv refuses (EAGAIN) while any of its own queue is unwritten, so the
// order stays; what the socket does not take waits for the callback as before, and an error is
// left to that callback. A server's callbacks are cut into short slices, and what their
// answers pile up is what its write limit measures: its frames keep waiting for the callback.
void WsConnection::OfferToSocket() {
  uv::Buffer buf{reinterpret_cast<char*>(m_out.data()), m_out.size()};
  const int taken = m_tcp->TryWrite({&buf, 1});
  if (taken > 0) m_out.erase(m_out.begin(), m_out.begin() + taken);
}

void WsConnection::SendRaw(std::string_view bytes) {
  if (QueueOutput({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()})) StartWrite();
}

bool WsConnection::QueueOutput(std::span<const uint8_t> bytes) {
  try {
    m_out.insert(m_out.end(), bytes.begin(), bytes.end());
  } catch (const std::bad_alloc&) {
    Abort(kOutOfMemory);
    return false;
  }
  m_queuedTotal += bytes.size();
  ChargeOutput();
  return true;
}

void WsConnection::ChargeOutput() {
  if (m_output == nullptr) return;
  const size_t queued = QueuedBytes();
  m_output->m_used = m_output->m_used - m_outputCharged + queued;
  m_outputCharged = queued;
}

bool WsConnection::MakeRoomForOutput(size_t more) {
  if (m_output == nullptr) return true;
  while (m_output->m_used + more > m_output->m_limit) {
    // The connection that holds the most goes first, a stranger before a client of this
    // process: a peer that stops reading cannot make the server drop the system's own clients.
    WsConnection* drop = nullptr;
    size_t dropBytes = 0;
    for (WsConnection* conn : m_output->m_members) {
      const size_t bytes = conn->QueuedBytes() + (conn == this ? more : 0);
      const bool first = drop == nullptr || (drop->m_ownClient && !conn->m_ownClient) ||
                         (drop->m_ownClient == conn->m_ownClient && bytes > dropBytes);
      if (first) {
        drop = conn;
        dropBytes = bytes;
      }
    }
    if (drop == nullptr || drop == this) {
      Abort(kOutputFull);
      return false;
    }
    drop->Abort(kOutputFull);
  }
  return true;
}

void WsConnection::LeaveOutputBudget() {
  if (m_output == nullptr) return;
  m_output->m_used -= m_outputCharged;
  m_outputCharged = 0;
  std::erase(m_output->m_members, this);
  m_output = nullptr;
}

void WsConnection::StartWrite() {
  if (m_writeActive || m_state == State::kClosed) return;
  // One fragment for each write: the loop reads the peer between two.
  if (m_out.size() < kFragmentBytes) FrameFragment();
  if (m_state == State::kClosed) return;
  if (m_out.empty()) {
    if (m_closeWhenWritten) Abort("closed");
    return;
  }
  std::swap(m_out, m_writing);
  m_out.clear();
  m_writeActive = true;
  uv::Buffer buf{reinterpret_cast<char*>(m_writing.data()), m_writing.size()};
  std::weak_ptr<WsConnection> weak = weak_from_this();
  m_tcp->Write({&buf, 1}, [weak](std::span<uv::Buffer>, uv::Error err) {
    auto self = weak.lock();
    if (!self) return;
    CallbackScope scope(*self);
    self->m_writeActive = false;
    self->m_writing.clear();
    if (self->m_writing.capacity() > kKeptWriteBufferBytes) self->m_writing = {};
    self->ChargeOutput();
    if (err) {
      self->Finish(err.name());
      return;
    }
    self->StartWrite();
    if (self->m_state == State::kOpen && !self->m_detached && self->m_callbacks.written) {
      self->m_callbacks.written();
    }
  });
}

void WsConnection::EnableAliveness(std::chrono::milliseconds interval,
                                   std::chrono::milliseconds timeout) {
  if (!m_timer || m_state != State::kOpen) return;
  m_unansweredPing.reset();
  m_pongTimeout = timeout;
  m_timer->timeout.disconnect_all();
  std::weak_ptr<WsConnection> weak = weak_from_this();
  m_timer->timeout.connect([weak] {
    if (auto self = weak.lock()) self->OnPingTimer();
  });
  m_timer->Start(uv::Timer::Time{interval.count()}, uv::Timer::Time{interval.count()});
}

void WsConnection::PauseReading(bool paused) {
  if (paused == m_readPaused || m_state == State::kClosed) return;
  m_readPaused = paused;
  if (paused) {
    m_tcp->StopRead();
    if (m_messageTimer) m_messageTimer->Stop();
    return;
  }
  // Whatever the peer sent meanwhile is read now; the peer's answers count from here.
  m_unansweredPing.reset();
  m_tcp->StartRead();
  if (m_messageTimer && m_messageTimeout.count() != 0 && m_state == State::kOpen &&
      m_parser.assembling()) {
    m_messageTimer->Start(uv::Timer::Time{m_messageTimeout.count()});
  }
}

void WsConnection::OnPingTimer() {
  if (m_state != State::kOpen) return;
  const auto now = Now();
  // Not reading is this side's doing: the peer's answer waits in the socket.
  if (m_readPaused) m_unansweredPing.reset();
  // A ping queued behind much of this side's output (megabytes of values for a subscriber)
  // reaches the peer only once it has taken all that is ahead: while it keeps taking that, it
  // is alive and reading, and the time counts again. A peer that takes nothing is timed from
  // the ping as before.
  const uint64_t taken = PeerTaken();
  if (m_unansweredPing && m_peerTaken < m_pingEnd && taken > m_peerTaken) m_unansweredPing = now;
  m_peerTaken = taken;
  // The timers run before the loop reads its sockets: after this loop was held up, the
  // answer may have come in time and still wait unread. The peer is dead only when nothing
  // has come, and the time counts from a ping it could have answered.
  if (m_unansweredPing && now - *m_unansweredPing > m_pongTimeout && !HasUnreadBytes()) {
    Abort(kNoPong);
    return;
  }
  SendFrame(ws::Opcode::kPing, {});
  if (!m_unansweredPing) {
    m_unansweredPing = now;
    m_pingEnd = m_queuedTotal;
  }
}

void WsConnection::WatchAssembly() {
  const bool ended = std::exchange(m_messageEnded, false);
  const bool assembling = m_state == State::kOpen && m_parser.assembling();
  if (m_budget != nullptr) {
    const size_t held = assembling ? m_parser.assembledBytes() : 0;
    m_budget->used = m_budget->used - m_charged + held;
    m_charged = held;
    if (m_budget->used > m_budget->limit) {
      // Dropped at once, as for the time limit: the parts go now, not after a handshake.
      Abort(kAssemblyFull);
      return;
    }
  }
  // While reads are paused the peer cannot finish its message: PauseReading starts the time
  // again.
  if (!assembling || m_messageTimeout.count() == 0 || m_readPaused) {
    if (m_messageTimer && m_messageTimer->IsActive()) m_messageTimer->Stop();
    return;
  }
  if (!m_messageTimer) {
    m_messageTimer = uv::Timer::Create(m_tcp->GetLoopRef());
    if (!m_messageTimer) return;
    std::weak_ptr<WsConnection> weak = weak_from_this();
    m_messageTimer->timeout.connect([weak] {
      if (auto self = weak.lock()) self->Abort(kMessageTimedOut);
    });
  }
  // The time counts from the start of the message under way: one that began after another
  // ended in the same read starts afresh.
  if (!m_messageTimer->IsActive() || ended) {
    m_messageTimer->Start(uv::Timer::Time{m_messageTimeout.count()});
  }
}

uint64_t WsConnection::PeerTaken() const {
  // Out of our queue and out of libuv's is in the socket; what the socket holds unacknowledged
  // (SIOCOUTQ) has not reached the peer's end.
  const uint64_t inSocket =
      m_queuedTotal - m_out.size() - uv_stream_get_write_queue_size(m_tcp->GetRawStream());
  const uint64_t unacknowledged = SocketQueueBytes(SIOCOUTQ).value_or(0);
  return inSocket - std::min(inSocket, unacknowledged);
}

bool WsConnection::HasUnreadBytes() const { return SocketQueueBytes(FIONREAD).value_or(0) > 0; }

std::optional<uint64_t> WsConnection::SocketQueueBytes(unsigned long request) const {
  uv_os_fd_t fd = -1;
  int bytes = 0;
  if (uv_fileno(m_tcp->GetRawHandle(), &fd) != 0 || ::ioctl(fd, request, &bytes) != 0 ||
      bytes < 0) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(bytes);
}

void WsConnection::Close(uint16_t code, std::string_view reason) {
  if (m_state != State::kOpen) {
    if (m_state == State::kHandshake) Abort(reason);
    return;
  }
  // Nothing follows the close frame: what was sent before it goes first, whole.
  while (!m_messages.empty() && m_state == State::kOpen) FrameFragment();
  if (m_state != State::kOpen) return;
  uint8_t frame[ws::kMaxFrameHeaderBytes + ws::kMaxControlPayloadBytes];
  ws::MaskKey key = ws::MakeMaskKey();
  size_t size =
      ws::WriteCloseFrame(frame, code, reason, m_self == ws::Endpoint::kClient ? &key : nullptr);
  if (!QueueOutput({frame, size})) return;
  m_state = State::kClosing;
  m_closeWhenWritten = true;
  if (m_timer) {
    m_timer->timeout.disconnect_all();
    std::weak_ptr<WsConnection> weak = weak_from_this();
    m_timer->timeout.connect([weak] {
      if (auto self = weak.lock()) self->Abort("close timed out");
    });
    m_timer->Start(uv::Timer::Time{kCloseLinger.count()});
  }
  StartWrite();
}

void WsConnection::Abort(std::string_view reason) { Finish(reason); }

void WsConnection::Detach() {
  m_detached = true;
  if (m_callbackDepth == 0) SettleCallbacks();
}

void WsConnection::Finish(std::string_view reason) {
  if (m_state == State::kClosed) return;
  m_state = State::kClosed;
  auto keep = shared_from_this();
  if (m_timer) m_timer->Close();
  if (m_messageTimer) m_messageTimer->Close();
  if (m_budget != nullptr) m_budget->used -= m_charged;
  m_budget = nullptr;
  m_charged = 0;
  LeaveOutputBudget();
  m_out = {};  // nothing more is written; what is on the wire stays until its write ends
  m_messages = {};
  m_messageFramed = 0;
  m_messageBytes = 0;
  m_closedReason.emplace(reason);
  // The owner may be inside a call of its own (a send that passed a limit, in the middle of a
  // loop over what it sends), so it hears of the end from the loop: when the stream's close
  // has completed (OnStreamClosed), or when the callback under way returns.
  m_tcp->Close();
}

void WsConnection::OnStreamClosed() {
  auto keep = shared_from_this();
  Finish("closed");
  m_tcp->SetData(nullptr);
  if (m_callbackDepth == 0) SettleCallbacks();
}

void WsConnection::SettleCallbacks() {
  if (!m_closedReason && !m_detached) return;
  auto keep = shared_from_this();
  Callbacks callbacks = std::move(m_callbacks);
  m_callbacks = {};
  const bool tell = !m_detached && m_closedReason.has_value();
  m_detached = true;  // nothing is called after `closed`
  if (tell && callbacks.closed) {
    const std::string reason = std::move(*m_closedReason);
    callbacks.closed(reason);
  }
}

}  // namespace wpi::nt::net
