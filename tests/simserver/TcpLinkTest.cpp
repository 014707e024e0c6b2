// The driver-station TCP framing: the frame reader over every way a stream can be cut into
// chunks, the inbound tag decoders at their limits, and the byte layout and caps of every
// outbound tag.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pyx/net/raw_uv_ostream.h"
#include "pyx/simserver/TcpLink.h"
#include "support/TestDriverStation.h"

using pyx::TcpFrameReader;
using pyx::TcpPayload;
using test::Be16;
using test::Be32;
using test::Be64;
using test::BeFloat;
using test::MakeFrame;

namespace {

// A decoded frame as its tag id and payload bytes; the defaulted equality lets whole lists of
// frames be compared in one EXPECT_EQ. An empty frame is recorded with id 255 and no data, both
// here and in SplitFrames.
struct Frame {
  uint8_t id;
  std::string data;
  bool operator==(const Frame&) const = default;
};

// Copies the payload's full range [0, size()) through AppendTo, so a payload held as two separate
// ranges still comes out as one contiguous string.
std::string PayloadText(const TcpPayload& p) {
  std::string s;
  p.AppendTo(s, 0, p.size());
  return s;
}

// Reinterprets the characters as unsigned bytes without copying, so the span is valid only while
// the viewed string lives.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Feeds the stream in chunks of the given sizes (the last chunk takes the rest).
std::vector<Frame> FeedInChunks(TcpFrameReader& reader, std::string_view stream,
                                const std::vector<size_t>& cuts) {
  std::vector<Frame> frames;
  auto onFrame = [&](uint8_t id, const TcpPayload& p) { frames.push_back({id, PayloadText(p)}); };
  size_t pos = 0;
  for (size_t cut : cuts) {
    // The min clamps a cut that runs past the end, so pos never passes the stream's size; once the
    // stream is used up, any later cuts feed empty spans. Example: 10 bytes with cuts {4, 4, 4}
    // feed 4, 4 and then 2.
    const size_t n = std::min(cut, stream.size() - pos);
    reader.Feed(Bytes(stream.substr(pos, n)), onFrame);
    pos += n;
  }
  // Whatever the cuts left over goes in one final call, so an empty cuts list feeds the whole
  // stream at once.
  if (pos < stream.size()) {
    reader.Feed(Bytes(stream.substr(pos)), onFrame);
  }
  return frames;
}

// The frames of a stream fed in one piece.
std::vector<Frame> FeedWhole(std::string_view stream) {
  // A fresh reader, so no partial frame from an earlier stream can leak into this one.
  TcpFrameReader reader;
  return FeedInChunks(reader, stream, {});
}

// Runs the writer against a raw_uv_ostream whose allocator hands out 4096-byte buffers from
// storage, then joins the used part of each buffer in order. Each inner vector keeps its heap
// block when the outer vector grows, so the buffer pointers stay valid.
std::string Written(const std::function<void(wpi::net::raw_uv_ostream&)>& write) {
  wpi::util::SmallVector<wpi::net::uv::Buffer, 4> bufs;
  std::vector<std::vector<char>> storage;
  wpi::net::raw_uv_ostream out{bufs, [&storage] {
                                 storage.emplace_back(4096);
                                 return wpi::net::uv::Buffer{storage.back().data(), 4096};
                               }};
  write(out);
  std::string bytes;
  for (const auto& b : bufs) {
    bytes.append(b.base, b.len);
  }
  return bytes;
}

// Splits a written stream into frames, checking that the lengths add up exactly.
std::vector<Frame> SplitFrames(std::string_view bytes) {
  std::vector<Frame> frames;
  size_t pos = 0;
  while (pos < bytes.size()) {
    EXPECT_LE(pos + 2, bytes.size());
    const size_t length = Be16(bytes, pos);
    EXPECT_LE(pos + 2 + length, bytes.size());
    if (length == 0) {
      frames.push_back({255, {}});
    } else {
      frames.push_back(
          {static_cast<uint8_t>(bytes[pos + 2]), std::string{bytes.substr(pos + 3, length - 1)}});
    }
    pos += 2 + length;
  }
  return frames;
}

}  // namespace

// ---- Frame reader ----------------------------------------------------------------------------

TEST(TcpFrameReaderTest, RobotRequestInOneChunkAndOneBytePerChunk) {
  // L = 2 covers tag 27 and one data byte; the explicit size 4 is needed because the literal
  // starts with a NUL.
  const std::string stream{"\x00\x02\x1B\x01", 4};
  EXPECT_EQ(FeedWhole(stream), (std::vector<Frame>{{27, "\x01"}}));

  TcpFrameReader reader;
  std::vector<Frame> frames;
  auto onFrame = [&](uint8_t id, const TcpPayload& p) { frames.push_back({id, PayloadText(p)}); };
  // Fed one byte at a time, the reader first holds half the length, then knows L = 2, and after
  // the id byte still has no frame; only the last byte delivers it and returns the reader to
  // waiting for a length.
  reader.Feed(Bytes(stream.substr(0, 1)), onFrame);
  EXPECT_EQ(reader.PendingLength(), TcpFrameReader::kHoldingFirstLengthByte);
  reader.Feed(Bytes(stream.substr(1, 1)), onFrame);
  EXPECT_EQ(reader.PendingLength(), 2);
  reader.Feed(Bytes(stream.substr(2, 1)), onFrame);
  EXPECT_TRUE(frames.empty());
  reader.Feed(Bytes(stream.substr(3, 1)), onFrame);
  EXPECT_EQ(frames, (std::vector<Frame>{{27, "\x01"}}));
  EXPECT_EQ(reader.PendingLength(), TcpFrameReader::kAwaitingLength);
}

TEST(TcpFrameReaderTest, EmptyFrameIsKeepAliveAndReadyTagHasNoData) {
  // L = 0 is reported as id 255 with no data; L = 1 carries only the tag id (254 here) and gives
  // an empty payload.
  EXPECT_EQ(FeedWhole(std::string{"\x00\x00", 2}), (std::vector<Frame>{{255, ""}}));
  EXPECT_EQ(FeedWhole(std::string{"\x00\x01\xFE", 3}), (std::vector<Frame>{{254, ""}}));
}

TEST(TcpFrameReaderTest, EveryCutOfAStreamGivesTheSameFrames) {
  // A mix: empty frame, short frames, one longer than the reader's inline buffer, one that
  // ends a chunk exactly.
  std::string stream;
  stream += std::string{"\x00\x00", 2};
  stream += MakeFrame(27, "\x02");
  // Tag 7 with an eight-byte payload.
  stream += MakeFrame(7, std::string(1, '\x03') + "abc" + std::string{"\x02\x01\x02\x05", 4});
  stream += MakeFrame(14, std::string(300, 'g'));
  stream += MakeFrame(254, "");
  stream += MakeFrame(99, "xyz");
  // The one-piece result is the reference; the checks make sure it really holds six frames and the
  // 300-byte frame came through whole.
  const std::vector<Frame> expected = FeedWhole(stream);
  ASSERT_EQ(expected.size(), 6u);
  EXPECT_EQ(expected[3], (Frame{14, std::string(300, 'g')}));

  // A single cut at every position, which covers cuts between the two length bytes, before the id
  // and inside the data of each frame.
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    TcpFrameReader reader;
    EXPECT_EQ(FeedInChunks(reader, stream, {cut}), expected) << "cut at " << cut;
  }
  for (size_t size = 1; size <= 7; ++size) {
    TcpFrameReader reader;
    // stream.size() / size + 1 cuts always reach past the end; FeedInChunks clamps the last one.
    std::vector<size_t> cuts(stream.size() / size + 1, size);
    EXPECT_EQ(FeedInChunks(reader, stream, cuts), expected) << "chunks of " << size;
  }
}

TEST(TcpFrameReaderTest, ResetDropsAPartialFrame) {
  TcpFrameReader reader;
  // The frame is cut short, so the reader must keep bytes buffered without delivering anything.
  const std::string partial = MakeFrame(14, "abcdef").substr(0, 5);
  EXPECT_TRUE(FeedInChunks(reader, partial, {}).empty());
  EXPECT_GT(reader.BufferedBytes(), 0u);
  // Reset has to drop the held bytes too; otherwise the next frame's length bytes would be read as
  // the rest of the old frame.
  reader.Reset();
  EXPECT_EQ(reader.PendingLength(), TcpFrameReader::kAwaitingLength);
  EXPECT_EQ(FeedInChunks(reader, MakeFrame(27, "\x03"), {}), (std::vector<Frame>{{27, "\x03"}}));
}

TEST(TcpFrameReaderTest, LargestFrameSplitAcrossTransportChunks) {
  // 65534 data bytes plus the tag byte give L = 65535, the largest a two-byte length holds. In
  // 4096-byte chunks, its 65537 bytes span 17 chunks and the small frame starts mid-chunk.
  const std::string big(65534, 'z');
  const std::string stream = MakeFrame(14, big) + MakeFrame(27, "\x01");
  TcpFrameReader reader;
  std::vector<size_t> cuts(stream.size() / 4096 + 1, 4096);
  const std::vector<Frame> frames = FeedInChunks(reader, stream, cuts);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].data, big);
  EXPECT_EQ(frames[1], (Frame{27, "\x01"}));
}

// ---- Inbound decoders ------------------------------------------------------------------------

TEST(TcpTagDecodeTest, MatchInfoLimits) {
  // n = 70 and 75 payload bytes: name cut to 64, the rest read after all 70 name bytes.
  std::string data;
  // Byte 0 is the name length n = 70; four bytes follow the name: match type 2, match number
  // 0x012C = 300 as two bytes, and replay 3, so 1 + 70 + 4 = 75 bytes.
  data.push_back(70);
  for (int i = 0; i < 70; ++i) {
    data.push_back(static_cast<char>('A' + i % 26));
  }
  data += std::string{"\x02\x01\x2C\x03", 4};
  ASSERT_EQ(data.size(), 75u);
  auto info = pyx::DecodeMatchInfoTag(TcpPayload{Bytes(data), {}});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->eventName, data.substr(1, 64));
  EXPECT_EQ(info->matchType, 2);
  EXPECT_EQ(info->matchNumber, 300);
  EXPECT_EQ(info->replayNumber, 3);

  // The same payload viewed as two ranges decodes the same.
  for (size_t split : {0u, 1u, 40u, 71u, 74u}) {
    auto again =
        pyx::DecodeMatchInfoTag(TcpPayload{Bytes(data).first(split), Bytes(data).subspan(split)});
    ASSERT_TRUE(again) << split;
    EXPECT_EQ(*again, *info) << split;
  }

  // Too short: 4 bytes, or n = 10 with 14 bytes.
  EXPECT_FALSE(pyx::DecodeMatchInfoTag(TcpPayload{Bytes("\x00\x01\x02\x03"), {}}));
  // n = 10 needs 1 + 10 + 4 = 15 bytes, and this has 14.
  std::string tenName = std::string(1, 10) + std::string(13, 'x');
  EXPECT_FALSE(pyx::DecodeMatchInfoTag(TcpPayload{Bytes(tenName), {}}));
  // Extra bytes are ignored.
  std::string extra = std::string(1, 0) + std::string{"\x01\x00\x07\x00", 4} + "junk";
  auto ok = pyx::DecodeMatchInfoTag(TcpPayload{Bytes(extra), {}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->matchNumber, 7);
  EXPECT_TRUE(ok->eventName.empty());
}

TEST(TcpTagDecodeTest, JoystickDescriptors) {
  // Count 2, then per descriptor: flags (bit 0 marks a gamepad), gamepad type, supported outputs,
  // name length and name. The second descriptor is four zero bytes: no flags and an empty name.
  std::string data{"\x02", 1};
  data += std::string{"\x03\x15\x07\x03", 4} + "Pad";  // flag bits beyond 0 ignored
  data += std::string{"\x00\x00\x00\x00", 4};
  auto d = pyx::DecodeJoystickDescriptorsTag(TcpPayload{Bytes(data), {}});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->count, 2);
  EXPECT_TRUE(d->descriptors[0].isGamepad);
  EXPECT_EQ(d->descriptors[0].gamepadType, 0x15);
  EXPECT_EQ(d->descriptors[0].supportedOutputs, 7);
  EXPECT_EQ(d->descriptors[0].name, "Pad");
  EXPECT_FALSE(d->descriptors[1].isGamepad);
  EXPECT_EQ(d->descriptors[1].name, "");

  // The count of 7 is rejected on its own, even though 28 bytes follow and would hold seven empty
  // descriptors.
  const std::string cases[] = {
      std::string{"\x07", 1} + std::string(7 * 4, '\0'),  // count 7
      std::string{"\x01\x00\x00\x00\x05", 5} + "abc",     // name runs past the end
      std::string{"\x02\x00\x00\x00\x00\x00", 6},         // second descriptor cut short
      std::string{},                                      // nothing at all
  };
  for (const std::string& bad : cases) {
    EXPECT_FALSE(pyx::DecodeJoystickDescriptorsTag(TcpPayload{Bytes(bad), {}}))
        << bad.size() << " bytes";
  }
  // A count of 0 with nothing after it decodes.
  EXPECT_TRUE(pyx::DecodeJoystickDescriptorsTag(TcpPayload{Bytes(std::string(1, '\0')), {}}));
}

TEST(TcpTagDecodeTest, GameDataIsCutByBytes) {
  // The three-byte sequence takes bytes 62 to 64, straddling the limit; the expected result is
  // exactly the first 64 bytes, so game data is cut mid-sequence, unlike console and display text.
  std::string data(62, 'a');
  data += "\xE2\x82\xAC";  // a three-byte sequence across the 64-byte limit
  data += std::string(35, 'b');
  ASSERT_EQ(data.size(), 100u);
  EXPECT_EQ(pyx::DecodeGameDataTcpTag(TcpPayload{Bytes(data), {}}), data.substr(0, 64));
  EXPECT_EQ(pyx::DecodeGameDataTcpTag(TcpPayload{}), "");
}

// ---- Outbound writers ------------------------------------------------------------------------

TEST(TcpTagEncodeTest, ConsoleLineLayoutAndCap) {
  // L = 9: tag 12, a four-byte float 2.5 made from 2'500'000, the 16-bit value 0xBEEF and the two
  // text bytes, giving 2 + 9 = 11 bytes in all.
  const std::string bytes =
      Written([](auto& out) { pyx::EncodeConsoleLineTag(out, "hi", 2'500'000, 0xBEEF); });
  ASSERT_EQ(bytes.size(), 11u);
  EXPECT_EQ(Be16(bytes, 0), 9);
  EXPECT_EQ(static_cast<uint8_t>(bytes[2]), 12);
  EXPECT_FLOAT_EQ(BeFloat(bytes, 3), 2.5F);
  EXPECT_EQ(Be16(bytes, 7), 0xBEEF);
  EXPECT_EQ(bytes.substr(9), "hi");

  // 6 fixed data bytes plus 65528 text bytes plus the tag byte make L = 65535, so 70000 characters
  // are cut to 65528.
  const std::string line(70000, 'x');
  const auto frames =
      SplitFrames(Written([&](auto& out) { pyx::EncodeConsoleLineTag(out, line, 0, 1); }));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data.size(), 6u + 65528u);  // L = 65535

  // The cut does not split a UTF-8 sequence.
  const std::string euro = std::string(65527, 'x') + "\xE2\x82\xAC";
  const auto cut =
      SplitFrames(Written([&](auto& out) { pyx::EncodeConsoleLineTag(out, euro, 0, 1); }));
  EXPECT_EQ(cut[0].data.size(), 6u + 65527u);
}

TEST(TcpTagEncodeTest, ErrorAndCrashReports) {
  // Layout: float time (-1.0 from -1'000'000), 16-bit 3, 16-bit 0, 32-bit error code, one flag
  // byte, then details, location and call stack, each with a two-byte length. L = 20 fixed bytes
  // (tag included) plus 3 + 4 + 2 text bytes.
  pyx::ErrorInfo report;
  report.isError = true;
  report.errorCode = -42;
  report.details = "bad";
  report.location = "here";
  report.callStack = "st";
  const std::string bytes =
      Written([&](auto& out) { EXPECT_TRUE(pyx::EncodeErrorInfoTag(out, report, -1'000'000, 3)); });
  const auto frames = SplitFrames(bytes);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(Be16(bytes, 0), 20 + 3 + 4 + 2);
  const std::string& d = frames[0].data;
  EXPECT_EQ(frames[0].id, 11);
  EXPECT_FLOAT_EQ(BeFloat(d, 0), -1.0F);
  EXPECT_EQ(Be16(d, 4), 3);
  EXPECT_EQ(Be16(d, 6), 0);
  EXPECT_EQ(static_cast<int32_t>(Be32(d, 8)), -42);
  EXPECT_EQ(d[12], 1);
  EXPECT_EQ(Be16(d, 13), 3);
  EXPECT_EQ(d.substr(15, 3), "bad");
  EXPECT_EQ(Be16(d, 18), 4);
  EXPECT_EQ(d.substr(20, 4), "here");
  EXPECT_EQ(Be16(d, 24), 2);
  EXPECT_EQ(d.substr(26), "st");

  // One byte over the frame's cap writes nothing; at the cap it is written.
  report.details.assign(65535 - 20 - 6, 'd');
  EXPECT_EQ(
      Written([&](auto& out) { EXPECT_TRUE(pyx::EncodeErrorInfoTag(out, report, 0, 0)); }).size(),
      2u + 65535u);
  report.details.push_back('d');
  EXPECT_TRUE(Written([&](auto& out) {
                EXPECT_FALSE(pyx::EncodeErrorInfoTag(out, report, 0, 0));
              }).empty());

  // Tag 20: float time 0.5 from 500'000, the details with a two-byte length, then two empty
  // length-prefixed strings as four zero bytes.
  pyx::ProgramCrashInfo crash;
  crash.details = "boom";
  const auto crashFrames = SplitFrames(Written(
      [&](auto& out) { EXPECT_TRUE(pyx::EncodeProgramCrashInfoTag(out, crash, 500'000)); }));
  ASSERT_EQ(crashFrames.size(), 1u);
  EXPECT_EQ(crashFrames[0].id, 20);
  EXPECT_FLOAT_EQ(BeFloat(crashFrames[0].data, 0), 0.5F);
  EXPECT_EQ(crashFrames[0].data.substr(4),
            std::string("\x00\x04", 2) + "boom" + std::string("\x00\x00\x00\x00", 4));
  // 65535 call-stack bytes alone exceed the frame's cap, so the call returns false and writes
  // nothing.
  crash.callStack.assign(65535, 's');
  EXPECT_TRUE(Written([&](auto& out) {
                EXPECT_FALSE(pyx::EncodeProgramCrashInfoTag(out, crash, 0));
              }).empty());
}

TEST(TcpTagEncodeTest, DisplayTextIsSplitIntoFrames) {
  // A frame carries at most 65534 text bytes beside its tag, so 65535 bytes need two frames: 65534
  // and then 1.
  const auto split =
      SplitFrames(Written([](auto& out) { pyx::EncodeDisplayTags(out, std::string(65535, 'a')); }));
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[0].data.size(), 65534u);
  EXPECT_EQ(split[1].data.size(), 1u);

  // Empty text still gives one tag-26 frame with no data.
  const auto empty = SplitFrames(Written([](auto& out) { pyx::EncodeDisplayTags(out, ""); }));
  EXPECT_EQ(empty, (std::vector<Frame>{{26, ""}}));

  // A cut never splits a sequence: the first frame ends before the euro sign.
  const std::string text = std::string(65533, 'a') + "\xE2\x82\xAC" + "b";
  const auto utf8 = SplitFrames(Written([&](auto& out) { pyx::EncodeDisplayTags(out, text); }));
  ASSERT_EQ(utf8.size(), 2u);
  EXPECT_EQ(utf8[0].data.size(), 65533u);
  EXPECT_EQ(utf8[1].data,
            "\xE2\x82\xAC"
            "b");
}

TEST(TcpTagEncodeTest, AlertsUptimeAndVersions) {
  const auto frames = SplitFrames(Written([](auto& out) {
    // Tags written: 25 (alert added: 8-byte id, then key), 23 (alert text: id, then text), 24
    // (alert active: id, then 64-bit value), 22 (removed: id only), 21 (uptime: two floats, 3.0
    // from 3'000'000), 10 (short version), 28 (device version) and an empty keep-alive.
    pyx::EncodeAlertAddedTag(out, 0x0102030405060708ull, "Drive");
    pyx::EncodeAlertTextTag(out, 1, "Low battery");
    pyx::EncodeAlertActiveTag(out, 1, 0xFFFFFFFFFFFFFFFFull);
    pyx::EncodeAlertRemovedTag(out, 9);
    pyx::EncodeUptimeTag(out, 3'000'000, 0);
    pyx::EncodeShortVersionTag(out, "Controller Image", "Simulation");
    pyx::EncodeDeviceVersionTag(out, 31, -2, "Robot Controller", std::string(300, 'v'));
    pyx::EncodeKeepAliveFrame(out);
  }));
  ASSERT_EQ(frames.size(), 8u);
  EXPECT_EQ(frames[0].id, 25);
  EXPECT_EQ(Be64(frames[0].data, 0), 0x0102030405060708ull);
  EXPECT_EQ(frames[0].data.substr(8), "Drive");
  EXPECT_EQ(frames[1].id, 23);
  EXPECT_EQ(frames[1].data.substr(8), "Low battery");
  EXPECT_EQ(frames[2].id, 24);
  EXPECT_EQ(Be64(frames[2].data, 8), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(frames[3], (Frame{22, std::string("\0\0\0\0\0\0\0\x09", 8)}));
  EXPECT_EQ(frames[4].id, 21);
  EXPECT_FLOAT_EQ(BeFloat(frames[4].data, 0), 3.0F);
  EXPECT_EQ(BeFloat(frames[4].data, 4), 0.0F);
  EXPECT_EQ(frames[5].id, 10);
  // Four zero bytes, then the two strings with one-byte lengths: 0x10 = 16 and 0x0A = 10.
  EXPECT_EQ(frames[5].data,
            std::string("\0\0\0\0\x10", 5) + "Controller Image" + "\x0A" + "Simulation");
  EXPECT_EQ(frames[6].id, 28);
  EXPECT_EQ(frames[6].data[0], 31);
  EXPECT_EQ(static_cast<int32_t>(Be32(frames[6].data, 1)), -2);
  // Device version data: type byte, 32-bit id, name with a one-byte length (16), then the version
  // length, which is capped at 255 because a byte holds no more.
  EXPECT_EQ(static_cast<uint8_t>(frames[6].data[5 + 1 + 16]), 255);  // version cut to 255
  EXPECT_EQ(frames[6].data.size(), 5u + 1 + 16 + 1 + 255);
  EXPECT_EQ(frames[7], (Frame{255, ""}));

  // 8 id bytes plus 65526 key bytes plus the tag make L = 65535.
  const std::string longKey(70000, 'k');
  const auto capped =
      SplitFrames(Written([&](auto& out) { pyx::EncodeAlertTextTag(out, 1, longKey); }));
  EXPECT_EQ(capped[0].data.size(), 8u + 65526u);
}

TEST(TcpTagEncodeTest, OpModeListCaps) {
  // 300 modes with 100-byte names exceed both caps: the count byte stops at 255 and each name is
  // cut to 64. The hashes cycle through 16 values near all-ones, so the mask visibly clears their
  // top bits.
  std::vector<pyx::OpMode> modes(300);
  for (size_t i = 0; i < modes.size(); ++i) {
    modes[i].hash = 0xFFFFFFFFFFFFFFF0ull + (i % 16);
    modes[i].name = std::string(100, 'n');
    modes[i].group = "g";
    modes[i].textColor = -1;
    modes[i].backgroundColor = 0x00FF00;
  }
  const auto frames =
      SplitFrames(Written([&](auto& out) { pyx::EncodeOpModeListTag(out, modes); }));
  ASSERT_EQ(frames.size(), 1u);
  const std::string& d = frames[0].data;
  EXPECT_EQ(frames[0].id, 19);
  EXPECT_EQ(static_cast<uint8_t>(d[0]), 255);
  // First entry: name cut to 64, group, empty description, masked hash, colours.
  EXPECT_EQ(static_cast<uint8_t>(d[1]), 64);
  size_t pos = 1 + 1 + 64;
  EXPECT_EQ(d[pos], 1);
  EXPECT_EQ(d.substr(pos + 1, 1), "g");
  pos += 2;
  EXPECT_EQ(d[pos], 0);
  pos += 1;
  EXPECT_EQ(Be64(d, pos), 0xFFFFFFFFFFFFFFF0ull & pyx::kOpModeHashMask);
  EXPECT_EQ(static_cast<int32_t>(Be32(d, pos + 8)), -1);
  EXPECT_EQ(Be32(d, pos + 12), 0x00FF00u);
  // Each entry is 1 + 64 name bytes, 1 + 1 group bytes, 1 for the empty description, 8 for the
  // hash and 4 + 4 for the colours: 84 = 19 + 64 + 1 bytes. One count byte plus 255 entries.
  EXPECT_EQ(d.size(), 1u + 255u * (19u + 64u + 1u));
}
