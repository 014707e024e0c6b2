#pragma once

// A hand-driven server of one accepted connection on a blocking loopback socket, read with
// timeouts: for watching exactly what the kit's client sends, and when.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "NetFixture.h"
#include "pyx/net/websocket/Frame.h"
#include "pyx/nt/wire/BinaryMessages.h"
#include "pyx/nt/wire/TextMessages.h"

namespace ntnet_test {

class FakeServer {
 public:
  FakeServer();
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  bool Accept();
  // Reads the request head (and keeps whatever follows it).
  std::string ReadHead();
  void Send(std::string_view bytes);
  void SendBinary(std::span<const uint8_t> payload);
  void SendText(std::string_view text);
  // Cuts the accepted connection without a closing handshake, as a lost link does.
  void Drop();
  // The next text or binary message (and pong, after ReportPongs); false when none arrives
  // within the timeout.
  bool Next(pyx::net::ws::FrameEvent::Kind& kind, std::string& payload,
            std::chrono::milliseconds timeout);
  // From now on, each ping that a read finds is answered with a pong, as a live server does.
  void AnswerPings() noexcept { m_answerPings = true; }
  // From now on, Next returns the client's pongs too, in their place among its messages.
  void ReportPongs() noexcept { m_reportPongs = true; }
  // The client closed the connection (seen by a read: its end of stream or its close frame).
  bool closed() const noexcept { return m_closed; }

  unsigned port = 0;

 private:
  bool Fill(std::chrono::milliseconds timeout);

  int m_listen = -1;
  int m_fd = -1;
  bool m_closed = false;
  bool m_answerPings = false;
  bool m_reportPongs = false;
  std::vector<uint8_t> m_in;
  std::optional<pyx::net::ws::FrameParser> m_parser;
};

// The value of a header of a request head; empty when it has none.
std::string HeaderValue(const std::string& head, std::string_view name);

// Accepts a client's connection and answers its upgrade request, speaking version 4.0 (no
// aliveness pings to answer).
bool AcceptVersion40(FakeServer& server);
// The same speaking version 4.1; `after` is sent in the same write as the answer, so that the
// client finds it in the read that opens the link.
bool AcceptVersion41(FakeServer& server, std::string_view after = {});

// Reads what the client sends until `done` holds or the time is up (returns whether it holds),
// handing each text message to `onText` and each binary message to `onBinary`.
bool ReadUntil(FakeServer& server, const std::function<bool()>& done,
               const std::function<void(const pyx::nt::wire::ClientMessage&)>& onText,
               const std::function<void(const pyx::nt::wire::BinaryMessage&)>& onBinary,
               std::chrono::milliseconds timeout = kWaitTimeout);

// The server's answer to the client's time request `request`, stamped `serverTime`.
void AnswerTimeRequest(FakeServer& server, int64_t request, int64_t serverTime);
// The same with a server time as it goes on the wire: any 64-bit value.
void SendTimeAnswer(FakeServer& server, int64_t request, uint64_t serverTime);

void SendValue(FakeServer& server, int64_t id, uint64_t timestamp, pyx::nt::wire::WireValue value);

}  // namespace ntnet_test
