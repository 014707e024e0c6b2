// Parses arbitrary bytes as a client's upgrade request, answers it, and checks that an
// accepted answer is one that our own client accepts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pyx/net/websocket/Handshake.h"
#include "pyx/net/websocket/HttpHeadParser.h"

namespace ws = pyx::net::ws;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The server accepts these subprotocols, and the same list is offered when its answer is
  // checked, so both sides choose from one set.
  static constexpr std::string_view kProtocols[] = {"v2.telemetry.example", "telemetry.example",
                                                    "clock.telemetry.example"};
  if (size == 0) return 0;
  // First byte: the chunk size the request arrives in.
  const size_t chunk = size_t{data[0]} + 1;
  std::span<const uint8_t> rest(data + 1, size - 1);

  ws::HttpHeadParser parser(ws::HttpHeadParser::Kind::kRequest);
  ws::HttpHeadParser::Status status = ws::HttpHeadParser::Status::kNeedMore;
  size_t total = 0;
  while (!rest.empty() && status == ws::HttpHeadParser::Status::kNeedMore) {
    const auto piece = rest.first(std::min(chunk, rest.size()));
    size_t consumed = 0;
    status = parser.Feed(piece, consumed);
    if (consumed > piece.size()) std::abort();
    total += consumed;
    // The loop advances by the whole piece, while total counts only what the parser took.
    rest = rest.subspan(piece.size());
  }
  // The bytes taken for a head must stay within the default head limit.
  if (total > ws::kDefaultMaxHeadBytes) std::abort();
  if (status != ws::HttpHeadParser::Status::kComplete) return 0;

  const ws::UpgradeAnswer answer = ws::AnswerUpgrade(parser.head(), "/t/", kProtocols);
  const std::string response = ws::FormatUpgradeResponse(answer);
  // The response is formatted before this test, so refusals are formatted too.
  if (!answer.accepted()) return 0;

  ws::HttpHeadParser reader(ws::HttpHeadParser::Kind::kResponse);
  size_t consumed = 0;
  if (reader.Feed(response, consumed) != ws::HttpHeadParser::Status::kComplete ||
      consumed != response.size()) {
    std::abort();
  }
  const ws::UpgradeOutcome outcome =
      ws::CheckUpgradeResponse(reader.head(), *parser.head().Find("Sec-WebSocket-Key"), kProtocols);
  if (!outcome.accepted || outcome.subprotocol != answer.subprotocol) std::abort();
  return 0;
}
