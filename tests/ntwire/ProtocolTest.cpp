/*
 * Runs the WebSocket upgrade handshake between both ends in memory, with no socket. Negotiate
 * formats a client request and parses it as the server would. It answers that request, then parses
 * and checks the answer as the client would. The tests use it to check which subprotocol the
 * server picks from an offer. They also check that a client name, percent-encoded into the
 * resource path after kResourcePrefix, reaches the server unchanged.
 */
#include <gtest/gtest.h>

#include <string>

#include "pyx/net/websocket/Handshake.h"
#include "pyx/net/websocket/HttpHeadParser.h"
#include "pyx/nt/wire/Protocol.h"

namespace pyx::nt::wire {
namespace {

namespace ws = pyx::net::ws;

// A client offering `offered` connects to a server accepting kServerSubprotocols; returns the
// subprotocol both ends settle on ("" when refused) and the client name the server sees.
std::pair<std::string, std::string> Negotiate(std::span<const std::string_view> offered,
                                              std::string_view name) {
  // The same key goes into the request and into CheckUpgradeResponse, which checks the server's
  // answer against it.
  const std::string key = ws::MakeClientKey();
  const std::string request = ws::FormatUpgradeRequest(
      "localhost:6810", std::string(kResourcePrefix) + ws::PercentEncode(name), offered, key);
  ws::HttpHeadParser server(ws::HttpHeadParser::Kind::kRequest);
  size_t consumed = 0;
  EXPECT_EQ(server.Feed(request, consumed), ws::HttpHeadParser::Status::kComplete);
  const ws::UpgradeAnswer answer =
      ws::AnswerUpgrade(server.head(), kResourcePrefix, kServerSubprotocols);
  ws::HttpHeadParser client(ws::HttpHeadParser::Kind::kResponse);
  EXPECT_EQ(client.Feed(ws::FormatUpgradeResponse(answer), consumed),
            ws::HttpHeadParser::Status::kComplete);
  const ws::UpgradeOutcome outcome = ws::CheckUpgradeResponse(client.head(), key, offered);
  // Both ends must agree on whether the upgrade happened; a refusal is reported as an empty
  // subprotocol and an empty name.
  EXPECT_EQ(outcome.accepted, answer.accepted());
  if (!outcome.accepted) return {"", ""};
  EXPECT_EQ(outcome.subprotocol, answer.subprotocol);
  return {outcome.subprotocol, answer.resource};
}

TEST(Protocol, ServerPrefersTheNewestSubprotocolAClientOffers) {
  EXPECT_EQ(Negotiate(kClientSubprotocols, "dashboard"),
            std::make_pair(std::string(kSubprotocolV41), std::string("dashboard")));
  const std::string_view oldOnly[] = {kSubprotocolV40};
  EXPECT_EQ(Negotiate(oldOnly, "old client").first, kSubprotocolV40);
  const std::string_view rtt[] = {kSubprotocolRtt};
  EXPECT_EQ(Negotiate(rtt, "clock").first, kSubprotocolRtt);
  const std::string_view unknown[] = {"v5.example"};
  // An offer made only of subprotocols the server does not accept is refused outright, which shows
  // here as the empty subprotocol.
  EXPECT_EQ(Negotiate(unknown, "future").first, "");
}

TEST(Protocol, ClientNamesSurviveTheResourcePath) {
  for (std::string_view name : {"robot program", "a/b?c#d", "name@2", "\xC3\xA9t\xC3\xA9", ""}) {
    EXPECT_EQ(Negotiate(kClientSubprotocols, name).second, name);
  }
}

}  // namespace
}  // namespace pyx::nt::wire
