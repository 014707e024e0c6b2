#pragma once

// One WebSocket connection over a TCP stream of the event-loop kit, for either role: the
// HTTP upgrade (answered as a server, requested as a client), frame parsing and writing,
// ping/pong aliveness and the closing handshake. Everything here runs on the loop thread.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pyx/net/uv/Tcp.h"
#include "pyx/net/uv/Timer.h"
#include "pyx/net/websocket/Frame.h"
#include "pyx/net/websocket/HttpHeadParser.h"

namespace wpi::nt::net {

// A received message (text or binary) may not exceed this; longer ones close the connection.
inline constexpr uint64_t kMaxWsMessageBytes = uint64_t{8} << 20;
// Bytes waiting to be written to a peer that does not read; beyond this the connection is
// dropped rather than buffering without bound.
inline constexpr size_t kMaxPendingWriteBytes = size_t{32} << 20;
// The reason given to `closed` then.
inline constexpr std::string_view kPeerDoesNotRead = "peer does not read";
// Bytes waiting to be written to all the connections of one server together: the cap of each
// alone would let a few hundred connections that do not read hold gigabytes. A send that
// would go beyond it drops the connection that holds the most (clients of this process
// last), until the send fits or the sender itself was the one dropped. Four connections at
// their own cap fit.
inline constexpr size_t kMaxQueuedOutputBytes = size_t{128} << 20;
// The reason given to `closed` when a connection is dropped for that.
inline constexpr std::string_view kOutputFull = "output over the server's limit";
// The reason given to `closed` when a frame could not be queued for want of memory.
inline constexpr std::string_view kOutOfMemory = "out of memory";
// A client's text or binary message longer than this goes out in fragments of this size, each
// framed (copied and masked) only once the write before it has completed, so that the loop
// turns between two: a ping that comes meanwhile is read and its pong goes between fragments.
// Masking a message of megabytes at once holds a loaded machine's loop for longer than the
// peer waits for an answer to its ping. Messages sent meanwhile wait behind it, in order;
// control frames go between fragments. A server's frames are copied without a mask, and go
// whole.
inline constexpr size_t kFragmentBytes = size_t{256} << 10;
// What a connection's write buffers keep between messages; the room that a larger message
// needed is given back once it has been written.
inline constexpr size_t kKeptWriteBufferBytes = size_t{64} << 10;
// A message from a client that has begun (its first fragment, or part of its frame) must be
// complete by then, or the connection is dropped: the parts of a message are held until its
// end, and a peer that never ends one would keep them for good. A client's messages are small
// (requests and values), so an honest one sends each within milliseconds.
inline constexpr std::chrono::milliseconds kMessageTimeout{5000};
// The reason given to `closed` when that happens.
inline constexpr std::string_view kMessageTimedOut = "message not complete in time";
// The bytes of unfinished messages that the connections of one server hold together, each
// message up to kMaxWsMessageBytes; a connection whose message takes them beyond this is
// dropped. Eight messages of the largest size fit.
inline constexpr size_t kMaxAssemblyBytes = size_t{64} << 20;
// The reason given to `closed` then.
inline constexpr std::string_view kAssemblyFull = "unfinished messages over the server's limit";

// What the unfinished messages of a server's connections hold (loop thread only).
struct AssemblyBudget {
  size_t limit = kMaxAssemblyBytes;
  size_t used = 0;
};
class WsConnection;

// What the connections of one server have queued to send (loop thread only). It outlives
// every connection that charges it.
class OutputBudget {
 public:
  explicit OutputBudget(size_t limit = kMaxQueuedOutputBytes) : m_limit(limit) {}
  OutputBudget(const OutputBudget&) = delete;
  OutputBudget& operator=(const OutputBudget&) = delete;

  size_t limit() const noexcept { return m_limit; }
  size_t used() const noexcept { return m_used; }

 private:
  friend class WsConnection;
  size_t m_limit;
  size_t m_used = 0;
  std::vector<WsConnection*> m_members;  // the open connections that charge it
};

// Aliveness of version 4.1 connections.
inline constexpr std::chrono::milliseconds kPingInterval{200};
inline constexpr std::chrono::milliseconds kPongTimeout{1000};
// The reason given to `closed` when the peer answered nothing within the timeout.
inline constexpr std::string_view kNoPong = "no pong in time";
// Aliveness of the connections whose protocol does not ask for pings (version 4.0 clients,
// whose time-sync requests keep them alive, and rtt connections): every WebSocket peer answers
// a ping, so the server pings them too, more calmly, and drops one that has sent nothing for
// this long. A dead peer thus gives back its slot of the connection limit.
inline constexpr std::chrono::milliseconds kQuietPingInterval{1000};
inline constexpr std::chrono::milliseconds kQuietTimeout{10000};
// An upgrade that has not completed by then is given up.
inline constexpr std::chrono::milliseconds kHandshakeTimeout{5000};
// A close handshake that the peer does not finish by then ends with a plain close.
inline constexpr std::chrono::milliseconds kCloseLinger{1000};

class WsConnection : public std::enable_shared_from_this<WsConnection> {
 public:
  struct Callbacks {
    // The upgrade succeeded: the chosen subprotocol and (server side) the resource name.
    std::function<void(std::string_view subprotocol, std::string_view resource)> open;
    std::function<void(std::string_view text)> text;
    std::function<void(std::span<const uint8_t> bytes)> binary;
    // Queued output has been written (QueuedBytes says what is left): an owner that holds
    // back what it sends while much is queued goes on.
    std::function<void()> written;
    // The connection is gone (called once, also when the upgrade failed); nothing follows.
    // It comes from the loop, never from inside a call of the owner: a send past a limit, a
    // Close or an Abort only marks the connection finished (IsOpen is false from then on), and
    // the owner hears of it once the stream's close has completed, as libuv delivers a
    // handle's close callback; or at the end of the callback of this connection that is
    // running.
    std::function<void(std::string_view reason)> closed;
  };

  // Answers the upgrade request that arrives on an accepted stream.
  static std::shared_ptr<WsConnection> StartServer(
      std::shared_ptr<wpi::net::uv::Tcp> tcp, std::span<const std::string_view> protocols,
      std::string_view pathPrefix, Callbacks callbacks,
      std::chrono::milliseconds messageTimeout = kMessageTimeout, AssemblyBudget* budget = nullptr,
      size_t maxPendingWriteBytes = kMaxPendingWriteBytes, OutputBudget* output = nullptr);
  // Sends the upgrade request on a connected stream. `host` is the Host header value.
  static std::shared_ptr<WsConnection> StartClient(std::shared_ptr<wpi::net::uv::Tcp> tcp,
                                                   std::string_view host, std::string_view target,
                                                   std::span<const std::string_view> protocols,
                                                   Callbacks callbacks);

  WsConnection(std::shared_ptr<wpi::net::uv::Tcp> tcp, pyx::net::ws::Endpoint self,
               Callbacks callbacks);
  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  void SendText(std::string_view text);
  void SendBinary(std::span<const uint8_t> bytes);
  // Starts sending pings every `interval` and dropping the connection when the peer stays
  // silent for `timeout` after one.
  void EnableAliveness(std::chrono::milliseconds interval = kPingInterval,
                       std::chrono::milliseconds timeout = kPongTimeout);
  // Starts the closing handshake; the stream closes once the close frame is out.
  void Close(uint16_t code, std::string_view reason);
  // Drops the connection at once; `closed` follows later.
  void Abort(std::string_view reason);
  // Stops reading the peer (true) until called with false, so that TCP holds the peer back
  // while the owner catches up. The rest of the read under way is still handed over. Meanwhile
  // the peer is not dropped for silence, and the time to finish a message starts again after.
  void PauseReading(bool paused);
  // Forgets the callbacks: the owner is going away. Safe from inside a callback.
  void Detach();

  bool IsOpen() const noexcept { return m_state == State::kOpen; }
  // Bytes queued to be written.
  size_t QueuedBytes() const noexcept { return m_out.size() + m_writing.size() + m_messageBytes; }
  // The peer is a client of this process: when the output budget is exceeded, the others are
  // dropped before it.
  void SetOwnClient(bool own) noexcept { m_ownClient = own; }

 private:
  enum class State : uint8_t { kHandshake, kOpen, kClosing, kClosed };

  // Marks a stretch in which the owner's callbacks may run. A callback may finish the
  // connection (a send past a limit, a close) or detach its owner; the callback objects must
  // outlive that call, so `closed` and the release of the callbacks wait until the outermost
  // stretch has ended, as libuv delivers a handle's close only after the call that asked it.
  class CallbackScope {
   public:
    explicit CallbackScope(WsConnection& conn);
    ~CallbackScope();
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

   private:
    std::shared_ptr<WsConnection> m_conn;
  };

  void Begin();
  void OnData(std::span<uint8_t> bytes);
  void OnHead(std::span<uint8_t>& bytes);
  void OnFrames(std::span<uint8_t> bytes);
  void SendFrame(pyx::net::ws::Opcode opcode, std::span<const uint8_t> payload);
  // Queues a message that goes in fragments, or behind one (client side only).
  void QueueMessage(pyx::net::ws::Opcode opcode, std::span<const uint8_t> payload);
  // Frames the next fragment of the first queued message into m_out.
  void FrameFragment();
  // Appends a frame to m_out, masked on the client side, without zeroing its room first (for a
  // frame of megabytes that cost as long as the copy); false when the heap refused, and the
  // connection is then aborted.
  bool AppendFrame(pyx::net::ws::Opcode opcode, std::span<const uint8_t> payload, bool fin);
  void SendRaw(std::string_view bytes);
  void StartWrite();
  void OfferToSocket();
  // Appends to what waits to be written and charges it; false when the heap refused, and the
  // connection is then aborted.
  bool QueueOutput(std::span<const uint8_t> bytes);
  // Brings the output budget up to date with what is queued now.
  void ChargeOutput();
  // Makes room in the output budget for `more` bytes of this connection by dropping the
  // connections that hold the most; false when this one was dropped.
  bool MakeRoomForOutput(size_t more);
  void LeaveOutputBudget();
  void OnPingTimer();
  bool HasUnreadBytes() const;
  // How many of the bytes queued since the start the peer's end has acknowledged.
  uint64_t PeerTaken() const;
  // What a socket queue holds (FIONREAD: unread, SIOCOUTQ: unacknowledged); none when the
  // socket does not say.
  std::optional<uint64_t> SocketQueueBytes(unsigned long request) const;
  // Starts or stops the message timer as a message begins or ends, and charges what it holds
  // to the budget (dropping the connection beyond it).
  void WatchAssembly();
  void Finish(std::string_view reason);
  // Outside every callback: tells the owner that the connection is gone and lets the
  // callbacks go, if that is due.
  void SettleCallbacks();
  // The stream's close has completed: the stream lets the connection go.
  void OnStreamClosed();

  std::shared_ptr<wpi::net::uv::Tcp> m_tcp;
  const pyx::net::ws::Endpoint m_self;
  Callbacks m_callbacks;
  State m_state = State::kHandshake;
  unsigned m_callbackDepth = 0;  // CallbackScopes open
  bool m_detached = false;       // the callbacks are no longer called
  bool m_readPaused = false;     // PauseReading(true)
  // Why the connection finished, kept until the owner has been told.
  std::optional<std::string> m_closedReason;

  // Handshake.
  std::optional<pyx::net::ws::HttpHeadParser> m_head;
  std::vector<std::string_view> m_protocols;
  std::string m_pathPrefix;
  std::string m_clientKey;
  std::shared_ptr<wpi::net::uv::Timer> m_timer;  // handshake timeout, then pings

  pyx::net::ws::FrameParser m_parser;
  // Server side only (0: none): a server's messages to a client on a slow link, such as the
  // announcements of every topic at once, may take their time.
  std::chrono::milliseconds m_messageTimeout{0};
  std::shared_ptr<wpi::net::uv::Timer> m_messageTimer;  // runs while a message is assembled
  bool m_messageEnded = false;         // a message ended since the last WatchAssembly
  AssemblyBudget* m_budget = nullptr;  // outlives the connection's stream
  size_t m_charged = 0;                // of m_budget
  // When the oldest ping that nothing has answered yet was sent, or the peer last took output
  // queued ahead of it; anything the peer sends answers it.
  std::optional<std::chrono::steady_clock::time_point> m_unansweredPing;
  uint64_t m_pingEnd = 0;      // bytes queued up to the end of that ping
  uint64_t m_peerTaken = 0;    // PeerTaken at the last ping timer
  uint64_t m_queuedTotal = 0;  // bytes ever queued for output
  std::chrono::milliseconds m_pongTimeout = kPongTimeout;

  // Writes: frames collect in m_out while m_writing is on the wire (see OfferToSocket).
  size_t m_maxPendingWriteBytes = kMaxPendingWriteBytes;
  OutputBudget* m_output = nullptr;  // null: none
  size_t m_outputCharged = 0;        // of m_output
  bool m_ownClient = false;
  std::vector<uint8_t> m_out;
  std::vector<uint8_t> m_writing;
  // Client side: the messages that go in fragments (see kFragmentBytes) and those sent behind
  // them, not framed yet; they count against the write limit with the rest of the output.
  struct OutgoingMessage {
    pyx::net::ws::Opcode opcode = pyx::net::ws::Opcode::kBinary;
    std::vector<uint8_t> payload;
  };
  std::deque<OutgoingMessage> m_messages;
  size_t m_messageFramed = 0;  // bytes of the first one's payload framed so far
  size_t m_messageBytes = 0;   // bytes of their payloads not framed yet
  bool m_writeActive = false;
  bool m_closeWhenWritten = false;
};

}  // namespace wpi::nt::net
