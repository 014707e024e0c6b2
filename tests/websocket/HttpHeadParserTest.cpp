/*
 * Tests HttpHeadParser by feeding heads through FeedInChunks in chunk sizes from one byte to the
 * whole text, so parsing must not depend on where chunk boundaries fall. The helper sums what each
 * Feed call reports as consumed and stops at the first status other than kNeedMore, so bytes after
 * the head's blank line must stay unconsumed. The limits test checks that every refused input ends
 * in kError with a problem text, and that errors are final.
 */
#include <gtest/gtest.h>

#include <string>

#include "pyx/net/websocket/HttpHeadParser.h"

namespace pyx::net::ws {
namespace {

using Status = HttpHeadParser::Status;

// Feeds `text` in chunks; returns the final status and how many bytes the head took.
std::pair<Status, size_t> FeedInChunks(HttpHeadParser& parser, std::string_view text,
                                       size_t chunk) {
  size_t total = 0;
  for (size_t offset = 0; offset < text.size(); offset += chunk) {
    size_t consumed = 0;
    const Status status = parser.Feed(text.substr(offset, chunk), consumed);
    total += consumed;
    // Stopping at the first final status keeps the total to what the parser took: with chunk 4096
    // the whole stream arrives in one call, yet consumed must equal kRequestHead.size(), not the
    // stream length.
    if (status != Status::kNeedMore) return {status, total};
  }
  return {Status::kNeedMore, total};
}

// Two header names that differ only in case both carry protocols, so ListTokens must merge them in
// order into a, b, c, and HasToken must match "UPGRADE" inside "keep-alive, Upgrade".
const std::string kRequestHead =
    "GET /nt/robot%20one?x=1 HTTP/1.1\r\n"
    "Host: localhost:5810\r\n"
    "Upgrade: websocket\r\n"
    "Connection: keep-alive, Upgrade\r\n"
    "Sec-WebSocket-Protocol: a, b\r\n"
    "sec-websocket-protocol: c\r\n"
    "\r\n";

TEST(HttpHeadParser, StopsExactlyAtTheEndOfTheHeadForAnyChunking) {
  const std::string stream = kRequestHead + "\x81\x85trailing frame";
  for (size_t chunk : {1u, 2u, 7u, 64u, 4096u}) {
    HttpHeadParser parser(HttpHeadParser::Kind::kRequest);
    const auto [status, consumed] = FeedInChunks(parser, stream, chunk);
    ASSERT_EQ(status, Status::kComplete) << chunk;
    EXPECT_EQ(consumed, kRequestHead.size()) << chunk;
    const HttpHead& head = parser.head();
    EXPECT_EQ(head.method, "GET");
    EXPECT_EQ(head.target, "/nt/robot%20one?x=1");
    EXPECT_EQ(head.versionMinor, 1u);
    EXPECT_TRUE(head.HasToken("connection", "UPGRADE"));
    std::vector<std::string_view> protocols;
    head.ListTokens("Sec-WebSocket-Protocol", protocols);
    EXPECT_EQ(protocols, (std::vector<std::string_view>{"a", "b", "c"}));
    ASSERT_NE(head.Find("HOST"), nullptr);
    EXPECT_EQ(*head.Find("HOST"), "localhost:5810");
  }
}

TEST(HttpHeadParser, ReadsAResponseHeadAndLeavesTheFramesAfterIt) {
  // Bare line feeds are tolerated as line ends; the head must still end exactly at its blank line.
  for (const std::string head :
       {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
        "HTTP/1.1 101 Switching Protocols\nUpgrade: websocket\nConnection: Upgrade\n\n"}) {
    const std::string stream = head + "\x81\x02hi";
    for (size_t chunk : {1u, 5u, 4096u}) {
      HttpHeadParser parser(HttpHeadParser::Kind::kResponse);
      const auto [status, consumed] = FeedInChunks(parser, stream, chunk);
      ASSERT_EQ(status, Status::kComplete);
      EXPECT_EQ(consumed, head.size()) << chunk;
      EXPECT_EQ(parser.head().status, 101);
      EXPECT_TRUE(parser.head().HasToken("Upgrade", "websocket"));
    }
  }
}

TEST(HttpHeadParser, RefusesHeadsBeyondItsLimitsAndGarbage) {
  const HttpLimits limits{.maxHeadBytes = 200, .maxHeaderCount = 4, .maxTargetBytes = 32};
  struct Case {
    const char* name;
    std::string text;
  };
  // Each case breaks one limit above: five headers pass maxHeaderCount 4, the 41-byte target
  // passes maxTargetBytes 32, and "endless head" never reaches a blank line but passes 200 bytes.
  const Case cases[] = {
      {"head too large", "GET / HTTP/1.1\r\nX: " + std::string(300, 'a') + "\r\n\r\n"},
      {"endless head", "GET / HTTP/1.1\r\n" + std::string(300, 'a')},
      {"too many headers", "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\n\r\n"},
      {"target too long", "GET /" + std::string(40, 'a') + " HTTP/1.1\r\n\r\n"},
      {"not HTTP", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"},
      {"bad header line", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n"},
  };
  for (const Case& test : cases) {
    for (size_t chunk : {1u, 4096u}) {
      HttpHeadParser parser(HttpHeadParser::Kind::kRequest, limits);
      EXPECT_EQ(FeedInChunks(parser, test.text, chunk).first, Status::kError) << test.name;
      EXPECT_FALSE(parser.problem().empty()) << test.name;
      // Starting at 1 makes the check below show that Feed writes 0 after an error rather than
      // leaving the value untouched.
      size_t consumed = 1;
      EXPECT_EQ(parser.Feed("more", consumed), Status::kError) << "errors are final";
      EXPECT_EQ(consumed, 0u);
    }
  }
}

}  // namespace
}  // namespace pyx::net::ws
