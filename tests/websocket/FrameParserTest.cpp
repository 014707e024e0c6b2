/*
 * Tests FrameParser, which turns a WebSocket byte stream into events one Next call at a time. Each
 * call takes bytes from the front of the span it is given and answers kNeedMore when the span runs
 * out mid-frame. Valid streams and protocol violations are replayed through ParseInChunks at
 * several chunk sizes, so that every split point is tried. Other tests check size limits, the
 * partial-message state reported by assembling and assembledBytes, zero-copy delivery of whole
 * frames, that errors are final, and how long an event's payload view stays valid.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FrameTestSupport.h"
#include "pyx/net/websocket/Frame.h"

namespace pyx::net::ws {
namespace {

using testing::Bytes;
using testing::Concat;
using testing::Frame;
using testing::ParseInChunks;
using testing::Seen;
using Kind = FrameEvent::Kind;

constexpr MaskKey kKey = {0x37, 0xfa, 0x21, 0x3d};  // the key of RFC 6455's examples
// Chunk size 1 splits every header and payload byte apart. 1 << 20 is 1,048,576, more than the
// largest stream here (65,536 payload bytes plus a 10-byte header), so it feeds each stream whole.
const size_t kChunkSizes[] = {1, 2, 3, 5, 13, 1 << 20};

// Fills n bytes with a through z repeating (byte i is 'a' + i % 26), so a payload cut short or
// reordered no longer compares equal.
std::string Repeat(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// self is the side the parser plays: a server parser requires masked frames and a client parser
// unmasked ones, as the first two bad streams show.
struct GoodStream {
  const char* name;
  Endpoint self;
  Bytes stream;
  std::vector<Seen> expected;
};

std::vector<GoodStream> GoodStreams() {
  const MaskKey* k = &kKey;
  const std::string big256 = Repeat(256), big64k = Repeat(65536);
  // The first cases are RFC 6455's example frames as raw bytes; the rest are built with Frame. The
  // expected events show several behaviours: fragments are joined into one message, control frames
  // are delivered at once even between fragments, and UTF-8 is checked over the whole message
  // rather than per fragment. They also show that nothing is reported after a close, and that a
  // close with an empty payload reports kCloseNoStatus.
  return {
      {"rfc unmasked Hello",
       Endpoint::kClient,
       {0x81, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f},
       {{Kind::kText, "Hello"}}},
      {"rfc masked Hello",
       Endpoint::kServer,
       {0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58},
       {{Kind::kText, "Hello"}}},
      {"rfc fragmented Hel+lo",
       Endpoint::kClient,
       {0x01, 0x03, 0x48, 0x65, 0x6c, 0x80, 0x02, 0x6c, 0x6f},
       {{Kind::kText, "Hello"}}},
      {"rfc unmasked ping",
       Endpoint::kClient,
       {0x89, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f},
       {{Kind::kPing, "Hello"}}},
      {"rfc masked pong",
       Endpoint::kServer,
       {0x8a, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58},
       {{Kind::kPong, "Hello"}}},
      {"rfc 256 bytes, 16-bit length",
       Endpoint::kClient,
       Concat({{0x82, 0x7E, 0x01, 0x00}, Bytes(big256.begin(), big256.end())}),
       {{Kind::kBinary, big256}}},
      {"rfc 64 KiB, 64-bit length",
       Endpoint::kClient,
       Concat({{0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0}, Bytes(big64k.begin(), big64k.end())}),
       {{Kind::kBinary, big64k}}},
      {"several messages back to back",
       Endpoint::kServer,
       Concat({Frame(Opcode::kBinary, "one", k), Frame(Opcode::kText, "two", k),
               Frame(Opcode::kBinary, big256, k)}),
       {{Kind::kBinary, "one"}, {Kind::kText, "two"}, {Kind::kBinary, big256}}},
      {"empty messages and ping",
       Endpoint::kServer,
       Concat({Frame(Opcode::kText, "", k), Frame(Opcode::kBinary, "", k),
               Frame(Opcode::kPing, "", k)}),
       {{Kind::kText, ""}, {Kind::kBinary, ""}, {Kind::kPing, ""}}},
      {"ping between fragments",
       Endpoint::kServer,
       Concat({Frame(Opcode::kBinary, "ab", k, false), Frame(Opcode::kPing, "p", k),
               Frame(Opcode::kContinuation, "", k, false),
               Frame(Opcode::kContinuation, "cd", k, true)}),
       {{Kind::kPing, "p"}, {Kind::kBinary, "abcd"}}},
      {"UTF-8 sequence split across fragments",
       Endpoint::kServer,
       Concat({Frame(Opcode::kText, "x\xE2\x82", k, false),
               Frame(Opcode::kContinuation, "\xAC", k, true)}),
       {{Kind::kText, "x\xE2\x82\xAC"}}},
      {"close with code and reason, then nothing more",
       Endpoint::kServer,
       Concat({Frame(Opcode::kClose,
                     std::string("\x03\xE8"
                                 "bye",
                                 5),
                     k),
               Frame(Opcode::kText, "ignored", k)}),
       {{Kind::kClose, "bye", kCloseNormal}}},
      {"close without a code",
       Endpoint::kClient,
       Frame(Opcode::kClose, "", nullptr),
       {{Kind::kClose, "", kCloseNoStatus}}},
      {"close with a private code",
       Endpoint::kClient,
       Frame(Opcode::kClose, std::string("\x0F\xA0", 2), nullptr),
       {{Kind::kClose, "", 4000}}},
  };
}

// Each stream is parsed by a fresh parser once per chunk size; the events must match exactly and
// leave the parser not failed.
TEST(FrameParser, ParsesValidStreamsWhereverTheyAreSplit) {
  for (const GoodStream& test : GoodStreams()) {
    for (size_t chunk : kChunkSizes) {
      FrameParser parser(test.self);
      EXPECT_EQ(ParseInChunks(parser, test.stream, chunk), test.expected)
          << test.name << ", chunks of " << chunk;
      EXPECT_FALSE(parser.failed()) << test.name;
    }
  }
}

// code is the close code the final kError event must carry.
struct BadStream {
  const char* name;
  Endpoint self;
  Bytes stream;
  uint16_t code;
};

std::vector<BadStream> BadStreams() {
  const MaskKey* k = &kKey;
  const Bytes mask(kKey.begin(), kKey.end());
  // The violations are wrong masking for the side, reserved bits, unknown opcodes, a continuation
  // without a started message, and a new message inside a fragmented one. They also include
  // fragmented or oversized control frames, lengths not in their shortest encoding, invalid UTF-8
  // in text or close reasons, and close payloads of one byte or with refused codes. UTF-8 faults
  // map to kCloseInvalidPayload and all others to kCloseProtocolError.
  return {
      {"unmasked frame to a server", Endpoint::kServer, Frame(Opcode::kText, "hi", nullptr),
       kCloseProtocolError},
      {"masked frame to a client", Endpoint::kClient, Frame(Opcode::kText, "hi", k),
       kCloseProtocolError},
      {"reserved bit", Endpoint::kClient, {0xC1, 0x00}, kCloseProtocolError},
      {"opcode 3", Endpoint::kClient, {0x83, 0x00}, kCloseProtocolError},
      {"opcode 0xB", Endpoint::kClient, {0x8B, 0x00}, kCloseProtocolError},
      {"continuation without a message", Endpoint::kServer, Frame(Opcode::kContinuation, "x", k),
       kCloseProtocolError},
      {"new message inside a fragmented one", Endpoint::kServer,
       Concat({Frame(Opcode::kText, "a", k, false), Frame(Opcode::kText, "b", k)}),
       kCloseProtocolError},
      {"fragmented ping", Endpoint::kClient, {0x09, 0x00}, kCloseProtocolError},
      {"ping over 125 bytes", Endpoint::kClient,
       Concat({{0x89, 0x7E, 0x00, 0x7E}, Bytes(126, 'x')}), kCloseProtocolError},
      {"16-bit length below 126",
       Endpoint::kClient,
       {0x82, 0x7E, 0x00, 0x05, 1, 2, 3, 4, 5},
       kCloseProtocolError},
      {"64-bit length that fits 16 bits",
       Endpoint::kClient,
       {0x82, 0x7F, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF},
       kCloseProtocolError},
      {"64-bit length with the top bit",
       Endpoint::kClient,
       {0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0},
       kCloseProtocolError},
      {"text that is not UTF-8", Endpoint::kServer, Frame(Opcode::kText, "a\xC0\xAF", k),
       kCloseInvalidPayload},
      {"fragmented text ending inside a sequence", Endpoint::kServer,
       Concat({Frame(Opcode::kText, "a", k, false), Frame(Opcode::kContinuation, "\xE2\x82", k)}),
       kCloseInvalidPayload},
      {"close payload of one byte", Endpoint::kServer, Frame(Opcode::kClose, "\x03", k),
       kCloseProtocolError},
      {"close code 1005", Endpoint::kServer, Frame(Opcode::kClose, std::string("\x03\xED", 2), k),
       kCloseProtocolError},
      {"close code 999", Endpoint::kServer, Frame(Opcode::kClose, std::string("\x03\xE7", 2), k),
       kCloseProtocolError},
      {"close code 5000", Endpoint::kServer, Frame(Opcode::kClose, std::string("\x13\x88", 2), k),
       kCloseProtocolError},
      {"close reason not UTF-8", Endpoint::kServer,
       Frame(Opcode::kClose, std::string("\x03\xE8\xFF", 3), k), kCloseInvalidPayload},
  };
}

// ParseInChunks stops at the first error, so the last event seen is the one checked, and failed()
// must stay set afterwards.
TEST(FrameParser, ReportsEachProtocolViolationWithItsCloseCode) {
  for (const BadStream& test : BadStreams()) {
    for (size_t chunk : kChunkSizes) {
      FrameParser parser(test.self);
      const std::vector<Seen> seen = ParseInChunks(parser, test.stream, chunk);
      ASSERT_FALSE(seen.empty()) << test.name;
      EXPECT_EQ(seen.back().kind, Kind::kError) << test.name << ", chunks of " << chunk;
      EXPECT_EQ(seen.back().code, test.code) << test.name;
      EXPECT_TRUE(parser.failed()) << test.name;
    }
  }
}

TEST(FrameParser, EnforcesFrameAndMessageLimits) {
  // With these limits an 8-byte frame passes and a 9-byte one fails. Two 6-byte fragments make 12
  // and pass, while 6 plus 7 makes 13 and fails, so the message limit counts bytes joined across
  // fragments.
  const FrameLimits limits{.maxFrameBytes = 8, .maxMessageBytes = 12};
  struct Case {
    const char* name;
    Bytes stream;
    Kind last;
  };
  const Case cases[] = {
      {"frame at the limit", Frame(Opcode::kBinary, "12345678", &kKey), Kind::kBinary},
      {"frame over the limit", Frame(Opcode::kBinary, "123456789", &kKey), Kind::kError},
      {"fragments at the message limit",
       Concat({Frame(Opcode::kBinary, "123456", &kKey, false),
               Frame(Opcode::kContinuation, "123456", &kKey)}),
       Kind::kBinary},
      {"fragments over the message limit",
       Concat({Frame(Opcode::kBinary, "123456", &kKey, false),
               Frame(Opcode::kContinuation, "1234567", &kKey)}),
       Kind::kError},
  };
  for (const Case& test : cases) {
    FrameParser parser(Endpoint::kServer, limits);
    // Chunks of 3 bytes spread every frame's header and payload over several Next calls, so the
    // limits are checked on input that arrives in pieces.
    const std::vector<Seen> seen = ParseInChunks(parser, test.stream, 3);
    ASSERT_FALSE(seen.empty()) << test.name;
    EXPECT_EQ(seen.back().kind, test.last) << test.name;
    if (test.last == Kind::kError) {
      EXPECT_EQ(seen.back().code, kCloseTooBig) << test.name;
    }
  }
}

// A server times and budgets the messages it holds in part; the parser says when it does.
TEST(FrameParser, TellsWhileAMessageIsHeldInPart) {
  // The frames are unmasked because the parser in this test plays the client.
  const Bytes whole = Frame(Opcode::kText, "Hello", nullptr);
  const Bytes first = Frame(Opcode::kBinary, "Hel", nullptr, false);
  const Bytes last = Frame(Opcode::kContinuation, "lo", nullptr);
  const Bytes ping = Frame(Opcode::kPing, "Hi", nullptr);
  struct Case {
    const char* what;
    Bytes stream;
    bool assembling;
    size_t held;
  };
  // held counts the payload bytes of the message being assembled. A whole unmasked 5-byte frame is
  // 7 bytes with its 2-byte header, so cutting 2 bytes leaves 3 payload bytes held. A partial or
  // interposed ping never counts toward held, and a lone header byte holds nothing yet.
  const Case cases[] = {
      {"nothing yet", {}, false, 0},
      {"a whole message", whole, false, 0},
      {"a first fragment", first, true, 3},
      {"a ping between fragments", Concat({first, ping}), true, 3},
      {"the last fragment", Concat({first, last}), false, 0},
      {"part of a frame's payload", Bytes(whole.begin(), whole.end() - 2), true, 3},
      {"part of a ping", Bytes(ping.begin(), ping.end() - 1), false, 0},
      {"a header only", Bytes(whole.begin(), whole.begin() + 1), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FrameParser parser(Endpoint::kClient);
    // A chunk one byte larger than the stream feeds it all at once; an empty stream never reaches
    // Next.
    ParseInChunks(parser, c.stream, c.stream.size() + 1);
    EXPECT_EQ(parser.assembling(), c.assembling);
    EXPECT_EQ(parser.assembledBytes(), c.held);
  }
}

TEST(FrameParser, HugeAnnouncedLengthFailsBeforeAnyPayloadArrives) {
  FrameParser parser(Endpoint::kClient);
  // This is only a 64-bit length header, with no payload bytes behind it. The announced length
  // exceeds the parser's default limits, so the parser must fail on the header alone with
  // kCloseTooBig.
  Bytes header = {0x82, 0x7F, 0x00, 0x00, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  std::span<uint8_t> input(header);
  const FrameEvent event = parser.Next(input);
  EXPECT_EQ(event.kind, Kind::kError);
  EXPECT_EQ(event.closeCode, kCloseTooBig);
}

TEST(FrameParser, WholeFrameInOneChunkIsUnmaskedInPlaceAndNotCopied) {
  Bytes stream = Frame(Opcode::kBinary, "payload", &kKey);
  FrameParser parser(Endpoint::kServer);
  std::span<uint8_t> input(stream);
  const FrameEvent event = parser.Next(input);
  ASSERT_EQ(event.kind, Kind::kBinary);
  EXPECT_EQ(event.text(), "payload");
  // The payload view points at the stream's own last 7 bytes, which shows the frame was unmasked
  // in place; input was also advanced past the whole frame.
  EXPECT_EQ(event.payload.data(), stream.data() + stream.size() - 7);
  EXPECT_TRUE(input.empty());
}

TEST(FrameParser, ErrorIsFinalAndConsumesNothingMore) {
  // Opcode 3 is refused, so the valid text frame after it must never be parsed.
  Bytes stream = Concat({{0x83, 0x00}, Frame(Opcode::kText, "after", nullptr)});
  FrameParser parser(Endpoint::kClient);
  std::span<uint8_t> input(stream);
  const FrameEvent first = parser.Next(input);
  ASSERT_EQ(first.kind, Kind::kError);
  // Saving the remaining size shows that the repeated call takes no more bytes while still
  // returning the same close code.
  const size_t left = input.size();
  const FrameEvent second = parser.Next(input);
  EXPECT_EQ(second.kind, Kind::kError);
  EXPECT_EQ(second.closeCode, first.closeCode);
  EXPECT_EQ(input.size(), left);
}

TEST(FrameParser, MessageViewStaysValidUntilTheNextCall) {
  // Fragmented, so the payload lives in the parser's buffer; a second message follows in the
  // same chunk and must not disturb the first one's view before Next is called again.
  Bytes stream = Concat({Frame(Opcode::kBinary, "first-", &kKey, false),
                         Frame(Opcode::kContinuation, "message", &kKey),
                         Frame(Opcode::kBinary, "second", &kKey, false),
                         Frame(Opcode::kContinuation, "!", &kKey)});
  FrameParser parser(Endpoint::kServer);
  std::span<uint8_t> input(stream);
  // The first call consumes both fragments of the first message and stops, leaving the second
  // message's frames in input.
  const FrameEvent first = parser.Next(input);
  ASSERT_EQ(first.kind, Kind::kBinary);
  EXPECT_EQ(first.text(), "first-message");
  EXPECT_FALSE(input.empty());
  const FrameEvent second = parser.Next(input);
  ASSERT_EQ(second.kind, Kind::kBinary);
  EXPECT_EQ(second.text(), "second!");
}

}  // namespace
}  // namespace pyx::net::ws
