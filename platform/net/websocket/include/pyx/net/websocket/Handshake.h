#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pyx/net/websocket/HttpHeadParser.h"

namespace pyx::net::ws {

// The only protocol version of RFC 6455.
inline constexpr std::string_view kWebSocketVersion = "13";
// A client key is 16 random bytes in base64.
inline constexpr size_t kClientKeyChars = 24;

// Sec-WebSocket-Accept for a client's Sec-WebSocket-Key: base64(SHA-1(key + RFC 6455 GUID)).
std::string ComputeAcceptKey(std::string_view clientKey);

// A fresh Sec-WebSocket-Key from a strong random source.
std::string MakeClientKey();

// Sets up OpenSSL now, which registers its exit-time cleanup now. Called before a
// component registers an exit-time teardown that may still hash, draw random bytes or end
// threads that did, so that OpenSSL is cleaned up after that teardown, not before it.
void InitCryptoForExitTeardown();

// Percent-decoding of a path segment; empty when an escape is broken (a '%' not followed by
// two hexadecimal digits).
std::optional<std::string> PercentDecode(std::string_view text);
// Percent-encoding of a path segment: everything except unreserved characters is escaped.
std::string PercentEncode(std::string_view text);

// --- Server side ---------------------------------------------------------------------------

// What a server answers to an upgrade request.
struct UpgradeAnswer {
  int status = 400;          // 101 when accepted; else 400, 404 or 426
  std::string resource;      // the percent-decoded path after the prefix (e.g. a client name)
  std::string subprotocol;   // the chosen subprotocol
  std::string acceptKey;     // Sec-WebSocket-Accept
  const char* problem = "";  // why the request was refused, for a diagnostic line

  bool accepted() const noexcept { return status == 101; }
};

// Checks a parsed request: GET, HTTP/1.1 or later, the upgrade headers, a well-formed key,
// version 13 (else 426), a path of `pathPrefix` followed by a resource name (else 404), and
// a subprotocol shared with `protocols`, which lists ours in order of preference (else 400).
UpgradeAnswer AnswerUpgrade(const HttpHead& request, std::string_view pathPrefix,
                            std::span<const std::string_view> protocols);

// The HTTP response for an answer: 101 with the accept key and subprotocol, or a refusal
// that closes the connection.
std::string FormatUpgradeResponse(const UpgradeAnswer& answer);

// --- Client side ---------------------------------------------------------------------------

// The upgrade request; `host` is the Host header value (host or [v6 literal], with ":port").
std::string FormatUpgradeRequest(std::string_view host, std::string_view target,
                                 std::span<const std::string_view> protocols,
                                 std::string_view clientKey);

struct UpgradeOutcome {
  bool accepted = false;
  std::string subprotocol;   // the server's choice, one of the offered protocols
  const char* problem = "";  // why the response was not accepted, for a diagnostic line
};

// Checks a server's response: status 101, the upgrade headers, the accept key for our key,
// no extension (we offered none), and one subprotocol that we offered.
UpgradeOutcome CheckUpgradeResponse(const HttpHead& response, std::string_view clientKey,
                                    std::span<const std::string_view> offered);

}  // namespace pyx::net::ws
