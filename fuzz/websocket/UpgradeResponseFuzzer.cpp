// Parses arbitrary bytes as a server's answer to our upgrade request and checks it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pyx/net/websocket/Handshake.h"
#include "pyx/net/websocket/HttpHeadParser.h"

namespace ws = pyx::net::ws;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr std::string_view kOffered[] = {"v2.telemetry.example", "telemetry.example"};
  ws::HttpHeadParser parser(ws::HttpHeadParser::Kind::kResponse);
  size_t consumed = 0;
  // The whole input is fed at once, and heads that are incomplete or malformed are skipped.
  if (parser.Feed({data, size}, consumed) != ws::HttpHeadParser::Status::kComplete) return 0;
  if (consumed > size) std::abort();
  const ws::UpgradeOutcome outcome =
      ws::CheckUpgradeResponse(parser.head(), "dGhlIHNhbXBsZSBub25jZQ==", kOffered);
  // An accepted answer may only name a subprotocol that was offered.
  if (outcome.accepted && outcome.subprotocol != kOffered[0] &&
      outcome.subprotocol != kOffered[1]) {
    std::abort();
  }
  return 0;
}
