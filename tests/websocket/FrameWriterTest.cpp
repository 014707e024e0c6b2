/*
 * Tests the frame-writing side: WriteFrame and WriteFrameHeader against RFC 6455's example bytes
 * and against each length encoding. It also covers the cases where the writers return 0, close
 * frames whose reason is trimmed to fit, and round trips through a server FrameParser. Finally it
 * checks the byte-by-byte effect of ApplyMask at any offset and alignment, and that MakeMaskKey
 * varies. The writers fill a caller-given span and return the number of bytes written, with 0
 * meaning they refused.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "FrameTestSupport.h"
#include "pyx/net/websocket/Frame.h"

namespace pyx::net::ws {
namespace {

using testing::Bytes;

// This is the RFC's masked-example key, so the masked Hello bytes can be compared exactly.
constexpr MaskKey kKey = {0x37, 0xfa, 0x21, 0x3d};

// Views the string's bytes without copying, so the string must outlive the returned span.
std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(FrameWriter, WritesRfcExamplesByteForByte) {
  Bytes out(64);
  size_t n = WriteFrame(out, Opcode::kText, AsBytes("Hello"));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), (Bytes{0x81, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}));

  n = WriteFrame(out, Opcode::kText, AsBytes("Hello"), &kKey);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n),
            (Bytes{0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));

  // With fin false the first byte loses its final bit, which marks a first fragment.
  n = WriteFrame(out, Opcode::kText, AsBytes("Hel"), nullptr, false);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), (Bytes{0x01, 0x03, 0x48, 0x65, 0x6c}));
}

TEST(FrameWriter, UsesTheShortestLengthEncoding) {
  struct Case {
    uint64_t payload;
    Bytes header;  // without the first byte
  };
  // These are the boundaries of the three length encodings: up to 125 fits in the length byte
  // itself, 126 through 65535 take two more bytes, and 65536 and up take eight. Each header size
  // must also equal FrameHeaderSize, and a mask key adds 4 bytes and sets the mask bit of the
  // second byte.
  const Case cases[] = {
      {0, {0x00}},
      {125, {0x7D}},
      {126, {0x7E, 0x00, 0x7E}},
      {65535, {0x7E, 0xFF, 0xFF}},
      {65536, {0x7F, 0, 0, 0, 0, 0, 1, 0, 0}},
      {uint64_t{1} << 40, {0x7F, 0, 0, 1, 0, 0, 0, 0, 0}},
  };
  for (const Case& test : cases) {
    Bytes out(kMaxFrameHeaderBytes);
    const size_t n = WriteFrameHeader(out, Opcode::kBinary, test.payload);
    ASSERT_EQ(n, 1 + test.header.size()) << test.payload;
    EXPECT_EQ(n, FrameHeaderSize(test.payload, false));
    EXPECT_EQ(out[0], 0x82);
    EXPECT_EQ(Bytes(out.begin() + 1, out.begin() + n), test.header) << test.payload;
    EXPECT_EQ(WriteFrameHeader(out, Opcode::kBinary, test.payload, &kKey), n + 4);
    EXPECT_EQ(out[1] & 0x80, 0x80);
  }
}

TEST(FrameWriter, RefusesWhatItCannotWriteCorrectly) {
  Bytes out(256);
  const std::string big(126, 'x');
  EXPECT_EQ(WriteFrame(out, Opcode::kPing, AsBytes(big)), 0u) << "control frame over 125";
  EXPECT_EQ(WriteFrame(out, Opcode::kPong, AsBytes("x"), nullptr, false), 0u)
      << "fragmented control frame";
  Bytes small(6);
  // Hello needs 7 bytes (2 of header, 5 of payload), so a 6-byte buffer is refused while the
  // 7-byte span on the next line succeeds.
  EXPECT_EQ(WriteFrame(small, Opcode::kText, AsBytes("Hello")), 0u) << "buffer too small";
  EXPECT_EQ(WriteFrame(std::span<uint8_t>(out.data(), 7), Opcode::kText, AsBytes("Hello")), 7u);
  // A payload length with the top bit set is refused by the header writer.
  EXPECT_EQ(WriteFrameHeader(out, Opcode::kBinary, uint64_t{1} << 63), 0u);
}

TEST(FrameWriter, CloseFrameCutsTheReasonAtACharacterBoundary) {
  // 61 two-byte characters (122 bytes) and one more: the reason may only take 123 bytes.
  std::string reason;
  for (int i = 0; i < 62; ++i) reason += "\xC3\xA9";
  Bytes out(256);
  const size_t n = WriteCloseFrame(out, kCloseGoingAway, reason, &kKey);
  ASSERT_GT(n, 0u);
  out.resize(n);

  // The close frame is masked, so a server-side parser reads it back.
  FrameParser parser(Endpoint::kServer);
  const auto seen = testing::ParseInChunks(parser, out, 1000);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, FrameEvent::Kind::kClose);
  EXPECT_EQ(seen[0].code, kCloseGoingAway);
  EXPECT_EQ(seen[0].payload, reason.substr(0, 122));
}

TEST(FrameWriter, MaskedFramesRoundTripThroughTheServerParser) {
  // These sizes sit on both sides of each length-encoding boundary, and each uses a fresh random
  // key.
  for (size_t size : {0u, 1u, 125u, 126u, 5000u, 70000u}) {
    std::string payload(size, '\0');
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 7);
    const MaskKey key = MakeMaskKey();
    Bytes frame = testing::Frame(Opcode::kBinary, payload, &key);
    FrameParser parser(Endpoint::kServer);
    const auto seen = testing::ParseInChunks(parser, frame, 4096);
    ASSERT_EQ(seen.size(), 1u) << size;
    EXPECT_EQ(seen[0].payload, payload) << size;
  }
}

// Each byte XORed with the key byte of its place in the payload, whatever the length, the
// offset the bytes start at in the payload and their alignment in memory. A round trip alone
// would not tell: masking and unmasking share the function.
TEST(FrameWriter, MaskXorsEveryByteWithTheKeyByteOfItsPlace) {
  for (size_t align = 0; align < 8; ++align) {
    for (uint64_t offset = 0; offset < 8; ++offset) {
      for (size_t size = 0; size <= 41; ++size) {
        Bytes buffer(align + size);
        for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i * 29 + 3);
        const Bytes before = buffer;
        // offset is where the bytes start within the payload, so buffer[i] pairs with key byte
        // (offset + i - align) & 3, and the align bytes before the span must stay untouched.
        ApplyMask({buffer.data() + align, size}, kKey, offset);
        for (size_t i = 0; i < buffer.size(); ++i) {
          const uint8_t expected =
              i < align ? before[i]
                        : static_cast<uint8_t>(before[i] ^ kKey[(offset + i - align) & 3]);
          ASSERT_EQ(buffer[i], expected)
              << "byte " << i << ", align " << align << ", offset " << offset << ", size " << size;
        }
      }
    }
  }
}

TEST(FrameWriter, MaskKeysAreRandom) {
  std::set<MaskKey> keys;
  // Sixteen keys are drawn, and the check fails only if all sixteen are equal.
  for (int i = 0; i < 16; ++i) keys.insert(MakeMaskKey());
  EXPECT_GT(keys.size(), 1u);
}

}  // namespace
}  // namespace pyx::net::ws
