/*
 * Tests the WebSocket opening handshake on both sides. AnswerUpgrade checks a parsed request
 * against a resource prefix and our subprotocols in order of preference. It returns an HTTP status
 * plus either the decoded resource and chosen subprotocol or a problem, and FormatUpgradeResponse
 * turns that answer into response text. On the client side, MakeClientKey and FormatUpgradeRequest
 * build the request, and CheckUpgradeResponse checks the server's answer against the key sent and
 * the protocols offered.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pyx/net/websocket/Handshake.h"
#include "pyx/net/websocket/HttpHeadParser.h"

namespace pyx::net::ws {
namespace {

constexpr std::string_view kV2 = "v2.telemetry.example";
constexpr std::string_view kV1 = "telemetry.example";
// Order matters here: the server picks the first of these that the client offers, so kV2 wins
// whenever both are offered.
constexpr std::string_view kOurs[] = {kV2, kV1};

// Records a failure without stopping the test if the text is not one complete head.
HttpHead Parse(HttpHeadParser::Kind kind, std::string_view text) {
  HttpHeadParser parser(kind);
  size_t consumed = 0;
  EXPECT_EQ(parser.Feed(text, consumed), HttpHeadParser::Status::kComplete) << text;
  return parser.head();
}

TEST(Handshake, AcceptKeyMatchesTheRfcExample) {
  // These are the key and accept value from RFC 6455's example.
  EXPECT_EQ(ComputeAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Handshake, AnswersTheRfcRequest) {
  const HttpHead request = Parse(HttpHeadParser::Kind::kRequest,
                                 "GET /chat HTTP/1.1\r\n"
                                 "Host: server.example.com\r\n"
                                 "Upgrade: websocket\r\n"
                                 "Connection: Upgrade\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                 "Origin: http://example.com\r\n"
                                 "Sec-WebSocket-Protocol: chat, superchat\r\n"
                                 "Sec-WebSocket-Version: 13\r\n\r\n");
  constexpr std::string_view protocols[] = {"superchat", "chat"};
  // With prefix "/" the resource is the path after it, so /chat gives chat.
  const UpgradeAnswer answer = AnswerUpgrade(request, "/", protocols);
  ASSERT_TRUE(answer.accepted()) << answer.problem;
  EXPECT_EQ(answer.resource, "chat");
  EXPECT_EQ(answer.subprotocol, "superchat") << "our preference wins";
  EXPECT_EQ(FormatUpgradeResponse(answer),
            "HTTP/1.1 101 Switching Protocols\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
            "Sec-WebSocket-Protocol: superchat\r\n\r\n");
}

// Builds an upgrade request with every required header, then the extra headers and the blank line
// that ends the head; key and version can be swapped to break one part at a time.
std::string Request(std::string_view target, std::string_view extra,
                    std::string_view key = "dGhlIHNhbXBsZSBub25jZQ==",
                    std::string_view version = "13") {
  std::string out = "GET ";
  out += target;
  out += " HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  out += "Sec-WebSocket-Key: " + std::string(key) + "\r\n";
  out += "Sec-WebSocket-Version: " + std::string(version) + "\r\n";
  out += extra;
  out += "\r\n";
  return out;
}

TEST(Handshake, ServerChecksEveryPartOfTheRequest) {
  const std::string both =
      "Sec-WebSocket-Protocol: telemetry.example, "
      "v2.telemetry.example\r\n";
  const std::string old = "Sec-WebSocket-Protocol: telemetry.example\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string resource = {};
    std::string_view subprotocol = {};
  };
  // Statuses by fault: 101 on success, and 404 when the path lacks the /t/ prefix. 426 covers an
  // unsupported version or no upgrade at all. 400 covers everything else, including no shared
  // subprotocol, a bad escape, a bad or repeated key, POST and HTTP/1.0. On success the resource
  // is percent-decoded and its query dropped.
  const Case cases[] = {
      {"newer version preferred", Request("/t/dash", both), 101, "dash", kV2},
      {"older version as fallback", Request("/t/dash", old), 101, "dash", kV1},
      {"percent-decoded name", Request("/t/my%20robot%40x", both), 101, "my robot@x", kV2},
      {"query ignored", Request("/t/n?a=b", both), 101, "n", kV2},
      {"no shared subprotocol", Request("/t/n", "Sec-WebSocket-Protocol: chat\r\n"), 400},
      {"no subprotocol at all", Request("/t/n", ""), 400},
      {"wrong path", Request("/other/n", both), 404},
      {"broken escape", Request("/t/a%2", both), 400},
      {"version 8", Request("/t/n", both, "dGhlIHNhbXBsZSBub25jZQ==", "8"), 426},
      {"short key", Request("/t/n", both, "dGhlIHNhbXBsZQ=="), 400},
      {"key with bad characters", Request("/t/n", both, "dGhlIHNhbXBsZSBub25j*Q=="), 400},
      {"two keys", Request("/t/n", both + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"), 400},
      {"plain GET", "GET /t/n HTTP/1.1\r\nHost: h\r\n\r\n", 426},
      {"POST",
       "POST /t/n HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Content-Length: 0\r\n\r\n",
       400},
      {"HTTP/1.0", "GET /t/n HTTP/1.0\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", 400},
  };
  for (const Case& test : cases) {
    const HttpHead request = Parse(HttpHeadParser::Kind::kRequest, test.request);
    const UpgradeAnswer answer = AnswerUpgrade(request, "/t/", kOurs);
    EXPECT_EQ(answer.status, test.status) << test.name << ": " << answer.problem;
    if (answer.accepted()) {
      EXPECT_EQ(answer.resource, test.resource) << test.name;
      EXPECT_EQ(answer.subprotocol, test.subprotocol) << test.name;
    } else {
      // A refused answer must name a problem, and its response must start with the status and
      // carry no Sec-WebSocket-Accept header.
      EXPECT_STRNE(answer.problem, "") << test.name;
      const std::string response = FormatUpgradeResponse(answer);
      EXPECT_TRUE(response.starts_with("HTTP/1.1 " + std::to_string(test.status)));
      EXPECT_EQ(response.find("Sec-WebSocket-Accept"), std::string::npos);
    }
  }
}

TEST(Handshake, ClientAndServerAgreeEndToEnd) {
  const std::string key = MakeClientKey();
  EXPECT_EQ(key.size(), kClientKeyChars);
  // Two calls giving different keys shows each key is freshly made.
  EXPECT_NE(key, MakeClientKey());
  const std::string request =
      FormatUpgradeRequest("[::1]:5810", "/t/" + PercentEncode("robot one"), kOurs, key);
  const UpgradeAnswer answer =
      AnswerUpgrade(Parse(HttpHeadParser::Kind::kRequest, request), "/t/", kOurs);
  ASSERT_TRUE(answer.accepted()) << answer.problem;
  EXPECT_EQ(answer.resource, "robot one");

  const HttpHead response = Parse(HttpHeadParser::Kind::kResponse, FormatUpgradeResponse(answer));
  // The client checks the response with the same key it sent; the server chose kV2 because the
  // client offered both.
  const UpgradeOutcome outcome = CheckUpgradeResponse(response, key, kOurs);
  ASSERT_TRUE(outcome.accepted) << outcome.problem;
  EXPECT_EQ(outcome.subprotocol, kV2);
}

TEST(Handshake, ClientRejectsResponsesThatDoNotCompleteTheUpgrade) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string good =
      "Upgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
  auto response = [](std::string_view status, std::string_view headers) {
    return "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(headers) + "\r\n";
  };
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // A response is accepted only with status 101, the upgrade headers, an accept value matching the
  // key, exactly one of the offered subprotocols, and no extension. The reason phrase after 101 is
  // not checked.
  const Case cases[] = {
      {"accepted",
       response("101 OK", good + "Sec-WebSocket-Protocol: " + std::string(kV1) + "\r\n"), true},
      {"refused", response("404 Not Found", "Content-Length: 0\r\n"), false},
      {"no subprotocol", response("101 OK", good), false},
      {"subprotocol not offered", response("101 OK", good + "Sec-WebSocket-Protocol: chat\r\n"),
       false},
      {"two subprotocols",
       response("101 OK", good + "Sec-WebSocket-Protocol: " + std::string(kV1) + ", " +
                              std::string(kV2) + "\r\n"),
       false},
      {"wrong accept",
       response("101 OK",
                "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n"
                "Sec-WebSocket-Protocol: telemetry.example\r\n"),
       false},
      {"no upgrade header",
       response("101 OK",
                "Connection: Upgrade\r\n"
                "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
                "Sec-WebSocket-Protocol: telemetry.example\r\n"),
       false},
      {"extension not offered",
       response("101 OK", good + "Sec-WebSocket-Protocol: telemetry.example\r\n"
                                 "Sec-WebSocket-Extensions: permessage-deflate\r\n"),
       false},
  };
  for (const Case& test : cases) {
    const UpgradeOutcome outcome =
        CheckUpgradeResponse(Parse(HttpHeadParser::Kind::kResponse, test.text), key, kOurs);
    EXPECT_EQ(outcome.accepted, test.accepted) << test.name << ": " << outcome.problem;
  }
}

TEST(Handshake, PercentCodingRoundTripsEveryByte) {
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  const std::string encoded = PercentEncode(all);
  // Of the listed characters, the first one in the output is a '%', so none of space, /, ?, #, CR
  // or LF appears raw before the first escape.
  EXPECT_EQ(encoded.find_first_of(" /?#%\r\n", 0), encoded.find('%'));
  EXPECT_EQ(PercentDecode(encoded), all);
  // Non-hex digits and an escape cut short both give nullopt.
  EXPECT_EQ(PercentDecode("%zz"), std::nullopt);
  EXPECT_EQ(PercentDecode("%4"), std::nullopt);
  EXPECT_EQ(PercentDecode("a%2Fb"), "a/b");
}

}  // namespace
}  // namespace pyx::net::ws
