/*
 * Tests for UdpReplyBuilder. Each test builds a reply from a request header and ReplyInputs, then
 * reads it back with the robot-to-DS parser into a Reply holding the raw bytes, tags by id and tag
 * order. The tests pin the status, trace, flags and battery header bytes, the two CRCs of version
 * 2, the byte layout and order of each tag, and the capacity shortfalls that make Build print one
 * line and return 0. Some tests reuse one builder across builds, which matters where the builder
 * keeps state, as with the high-voltage bit.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include "CapturedOutput.h"
#include "pyx/simserver/ControlDatagram.h"
#include "pyx/simserver/Crc32c.h"
#include "pyx/simserver/UdpPacket.h"
#include "pyx/simserver/UdpReply.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A six-byte version-1 request with control byte 0x04; the reply copies its first two bytes (0x12,
// 0x34).
const Bytes kV1Request = {0x12, 0x34, 1, 0x04, 0, 0};
// A 32-byte version-2 request that is zero after the control byte at index 3.
Bytes V2Request(uint8_t control = 0x04) {
  Bytes header(32, 0);
  header[0] = 0x12;
  header[1] = 0x34;
  header[2] = 2;
  header[3] = control;
  return header;
}

// A built reply, parsed back with the robot-to-driver-station direction of the real parser.
struct Reply {
  Bytes bytes;
  // A map keeps only the last tag for each id and sorts by id, so the emission order is kept
  // separately in order.
  std::map<uint8_t, Bytes> tags;
  std::vector<uint8_t> order;
  // Offsets 3, 4 and 7 hold status, trace and flags in both the v1 and the v2 reply headers.
  uint8_t Status() const { return bytes[3]; }
  uint8_t Trace() const { return bytes[4]; }
  uint8_t Flags() const { return bytes[7]; }
};

// Writes no output tags and reports success, so Build goes ahead.
constexpr auto kNoOutputs = [](pyx::UdpReplyWriter&) { return true; };

// A length of 0 means Build failed; bytes is then empty and nothing is parsed.
Reply Build(pyx::UdpReplyBuilder& builder, const pyx::ReplyInputs& inputs,
            pyx::FunctionRef<bool(pyx::UdpReplyWriter&)> outputs = kNoOutputs) {
  const size_t length = builder.Build(inputs, outputs);
  Reply reply;
  reply.bytes.assign(builder.Data(), builder.Data() + length);
  if (length == 0) return reply;
  const auto parsed = pyx::ParseUdpPacket(pyx::UdpDirection::RobotToDs, reply.bytes);
  EXPECT_TRUE(parsed.has_value());
  if (!parsed) return reply;
  for (const auto& tag : parsed->tags) {
    reply.tags[tag.id] = Bytes(tag.data.begin(), tag.data.end());
    reply.order.push_back(tag.id);
  }
  return reply;
}

// Reads width bytes big-endian; {0x01, 0x02} at offset 0 with width 2 gives 0x0102.
uint64_t Be(const Bytes& b, size_t offset, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value = value << 8 | b[offset + i];
  return value;
}

// Reads four bytes little-endian; the top byte is widened to uint32_t before the 24-bit shift so
// the shift is not done in signed int.
uint32_t Le32(const Bytes& b, size_t offset) {
  return static_cast<uint32_t>(b[offset] | b[offset + 1] << 8 | b[offset + 2] << 16 |
                               static_cast<uint32_t>(b[offset + 3]) << 24);
}

// An enabled, watchdog-active word still gets status 0 when no robot program is reported, and
// flags 0x03.
TEST(UdpReply, Version1EnableWithoutRobotProgram) {
  pyx::UdpReplyBuilder builder;
  const auto reply = Build(builder, {.requestHeader = kV1Request,
                                     .controlWord = pyx::kWordEnabled | pyx::kWordWatchdogActive});
  EXPECT_EQ(reply.bytes, (Bytes{0x12, 0x34, 1, 0x00, 0x00, 0, 0, 0x03}));
}

// The reply is a 24-byte header plus tag 55 of 10 bytes: length, id and the 8-byte offset.
TEST(UdpReply, Version2HeaderCarriesValidCrcsAndTheDelayTag) {
  pyx::UdpReplyBuilder builder;
  const auto request = V2Request();
  const auto reply = Build(builder, {.requestHeader = request,
                                     .controlWord = pyx::kWordEnabled | pyx::kWordWatchdogActive,
                                     .wallClockSet = true,
                                     .programStatus = pyx::kTraceProgramConnected,
                                     .packetTimeOffset = -5});
  ASSERT_EQ(reply.bytes.size(), 24u + 10u);
  EXPECT_EQ(reply.Status(), 0x04);
  EXPECT_EQ(reply.Trace(), 0x40);
  EXPECT_EQ(reply.Flags(), 0x00);
  EXPECT_EQ(reply.order, (std::vector<uint8_t>{55}));
  // Tag 55 holds packetTimeOffset as 8 big-endian two's-complement bytes, so -5 reads back as 2^64
  // - 5.
  EXPECT_EQ(Be(reply.tags.at(55), 0, 8), static_cast<uint64_t>(-5));
  // Bytes 16-19 hold the little-endian CRC32C of everything after the 24-byte header.
  EXPECT_EQ(Le32(reply.bytes, 16), pyx::Crc32c(reply.bytes.data() + 24,
                                               static_cast<uint32_t>(reply.bytes.size() - 24), 0));
  // Bytes 20-23 hold the CRC32C of bytes 0-19, which include the payload CRC, so that CRC must be
  // written first.
  EXPECT_EQ(Le32(reply.bytes, 20), pyx::Crc32c(reply.bytes.data(), 20, 0));
}

TEST(UdpReply, StatusByte) {
  struct Case {
    uint8_t control;
    uint16_t word;
    bool estop;
    bool brownout;
    uint8_t program;
    uint8_t status;
    uint8_t flags;
  };
  using namespace pyx;
  // Row 3 shows brownout adding 0x10 to the echoed 0x04, giving 0x14. Row 4 shows program 0x20
  // dropping the requested 0x04 from 0x05.
  const std::vector<Case> cases = {
      {0x07, kWordEnabled | kWordWatchdogActive, false, false, 0x40, 0x07, 0x01},
      // enabled but watchdog not active (e-stop): the enable bit is withdrawn
      {0x04, kWordEnabled | kWordEstop, true, false, 0x40, 0x80, 0x01},
      // brownout keeps it
      {0x04, kWordEnabled | kWordBrownout, false, true, 0x40, 0x14, 0x01},
      // no robot program: refused, flags bit 1
      {0x05, kWordEnabled | kWordWatchdogActive, false, false, 0x20, 0x01, 0x03},
      {0x01, 0, false, false, 0x00, 0x01, 0x01},
  };
  for (const Case& c : cases) {
    // A fresh builder for each row keeps state from one row out of the next.
    pyx::UdpReplyBuilder builder;
    const auto request = V2Request(c.control);
    const auto reply = Build(builder, {.requestHeader = request,
                                       .controlWord = c.word,
                                       .estopLatched = c.estop,
                                       .brownout = c.brownout,
                                       .programStatus = c.program});
    EXPECT_EQ(reply.Status(), c.status) << int(c.control) << " " << c.word;
    EXPECT_EQ(reply.Flags(), c.flags) << int(c.control) << " " << c.word;
  }
}

TEST(UdpReply, BatteryBytesAndTheHighVoltageRecord) {
  struct Case {
    double volts;
    uint8_t whole;
    uint8_t fraction;
  };
  // The whole byte is the integer volts clamped to 0..255, and the fraction byte is the remainder
  // times 256, truncated: 12.5 gives 12 and 128, and 255.999 gives 255 and 255. Values over 255
  // and infinity give 255 and 0, while negative values and NaN give 0 and 0.
  const std::vector<Case> cases = {{12.5, 12, 128},
                                   {300.0, 255, 0},
                                   {0.0, 0, 0},
                                   {-1.5, 0, 0},
                                   {255.999, 255, 255},
                                   {std::numeric_limits<double>::quiet_NaN(), 0, 0},
                                   {std::numeric_limits<double>::infinity(), 255, 0}};
  for (const Case& c : cases) {
    const auto bytes = pyx::EncodeBatteryVolts(c.volts);
    EXPECT_EQ(bytes[0], c.whole) << c.volts;
    EXPECT_EQ(bytes[1], c.fraction) << c.volts;
  }

  pyx::UdpReplyBuilder builder;
  const auto request = V2Request(0);
  // On this builder, after a 0 V build, 24 V sets status bit 0x20 and it stays set for a later 12
  // V build.
  EXPECT_EQ(Build(builder, {.requestHeader = request, .batteryVolts = 0}).Status() & 0x20, 0);
  auto reply = Build(builder, {.requestHeader = request, .batteryVolts = 24.0});
  EXPECT_EQ(reply.Status() & 0x20, 0x20);
  // Byte 5 holds the whole-volts byte.
  EXPECT_EQ(reply.bytes[5], 24);
  EXPECT_EQ(Build(builder, {.requestHeader = request, .batteryVolts = 12.0}).Status() & 0x20, 0x20);

  pyx::UdpReplyBuilder low;
  // A builder whose first build is at 12 V shows bit 0x20 neither then nor for a following 24 V
  // build.
  EXPECT_EQ(Build(low, {.requestHeader = request, .batteryVolts = 12.0}).Status() & 0x20, 0);
  EXPECT_EQ(Build(low, {.requestHeader = request, .batteryVolts = 24.0}).Status() & 0x20, 0);
}

TEST(UdpReply, OpModeTrace) {
  pyx::UdpReplyBuilder builder;
  const auto v2 = V2Request(0);
  // In version 2, opModeTrace -1 gives trace byte 0x01 and puts the masked value little-endian in
  // bytes 8-15.
  auto reply = Build(builder, {.requestHeader = v2, .opModeTrace = -1});
  EXPECT_EQ(reply.Trace(), 0x01);
  uint64_t trace = 0;
  for (int i = 0; i < 8; ++i) trace |= static_cast<uint64_t>(reply.bytes[8 + i]) << (8 * i);
  EXPECT_EQ(trace, pyx::kOpModeMask);
  // Without an opModeTrace, the trace byte is the program status and bytes 8-15 are zero.
  reply = Build(builder, {.requestHeader = v2, .programStatus = 0x60});
  EXPECT_EQ(reply.Trace(), 0x60);
  EXPECT_EQ(Be(reply.bytes, 8, 8), 0u);

  // Version 1: bit 58 and bits 56-57 select one bit; bit 6 never shows.
  struct Case {
    int64_t value;
    uint8_t trace;
  };
  const std::vector<Case> cases = {{0, 0x21},
                                   {int64_t{1} << 58, 0x22},
                                   {int64_t{5} << 56, 0x24},
                                   {int64_t{6} << 56, 0x22},
                                   {int64_t{7} << 56, 0x28}};
  const Bytes v1 = {0x12, 0x34, 1, 0, 0, 0};
  for (const Case& c : cases) {
    const auto r =
        Build(builder, {.requestHeader = v1, .programStatus = 0x60, .opModeTrace = c.value});
    EXPECT_EQ(r.Trace(), c.trace) << c.value;
    // Version 1 sends the trace only in the trace byte; the reply stays 8 bytes.
    EXPECT_EQ(r.bytes.size(), 8u);
  }
}

TEST(UdpReply, CanUtilizationOnlyWithExactlyTenValues) {
  pyx::UdpReplyBuilder builder;
  const auto request = V2Request();
  const std::vector<double> nine(9, 50.0);
  const std::vector<double> eleven(11, 50.0);
  EXPECT_FALSE(
      Build(builder, {.requestHeader = request, .canUtilization = nine}).tags.contains(53));
  EXPECT_FALSE(
      Build(builder, {.requestHeader = request, .canUtilization = eleven}).tags.contains(53));
  // Tag 53 appears only for exactly 10 values, and only the even-indexed ones are encoded. Each
  // becomes a whole byte clamped to 0..100 plus a 1/256 fraction byte: 150 gives 100 and 0, 12.5
  // gives 0x0C and 0x80, and -3 or NaN give 0 and 0.
  const std::vector<double> ten = {150, 1, -3, 1, 12.5, 1, std::nan(""), 1, 100, 1};
  const auto reply = Build(builder, {.requestHeader = request, .canUtilization = ten});
  EXPECT_EQ(reply.order, (std::vector<uint8_t>{53, 55}));
  EXPECT_EQ(reply.tags.at(53), (Bytes{0x64, 0x00, 0, 0, 0x0C, 0x80, 0, 0, 0x64, 0x00}));
  // Version 1 has neither tag.
  EXPECT_TRUE(Build(builder, {.requestHeader = kV1Request, .canUtilization = ten}).tags.empty());
}

TEST(UdpReply, SystemStatisticsTags) {
  pyx::UdpReplyBuilder builder;
  const pyx::ReplySystemStats stats{
      .freeStorage = 0x0102030405060708, .freeMemory = 0x1122334455667788, .cpuPercent = 150};
  auto reply = Build(builder, {.requestHeader = kV1Request, .newStats = &stats});
  // Version 1 emits tags 4, 6 and 5 in that order. Tag 4 is freeStorage as 8 big-endian bytes, and
  // tag 6 keeps only the low 32 bits of freeMemory.
  EXPECT_EQ(reply.order, (std::vector<uint8_t>{4, 6, 5}));
  EXPECT_EQ(Be(reply.tags.at(4), 0, 8), stats.freeStorage);
  EXPECT_EQ(reply.tags.at(6), (Bytes{0, 0, 0, 0, 0x55, 0x66, 0x77, 0x88}));
  // Tag 5 is a 1 byte, then cpuPercent as a big-endian float clamped to 100, then 12 zero bytes.
  ASSERT_EQ(reply.tags.at(5).size(), 17u);
  EXPECT_EQ(reply.tags.at(5)[0], 1);
  EXPECT_EQ(Be(reply.tags.at(5), 1, 4), std::bit_cast<uint32_t>(100.0f));
  EXPECT_EQ(Bytes(reply.tags.at(5).begin() + 5, reply.tags.at(5).end()), Bytes(12, 0));

  const auto request = V2Request();
  const pyx::ReplySystemStats low{.freeStorage = 7, .freeMemory = 9, .cpuPercent = -1};
  reply = Build(builder, {.requestHeader = request, .newStats = &low});
  // Version 2 puts all stats in tag 52 after tag 55: the float CPU value (-1 clamped to 0), then
  // storage and memory as 8 big-endian bytes each.
  EXPECT_EQ(reply.order, (std::vector<uint8_t>{55, 52}));
  EXPECT_EQ(Be(reply.tags.at(52), 0, 4), std::bit_cast<uint32_t>(0.0f));
  EXPECT_EQ(Be(reply.tags.at(52), 4, 8), 7u);
  EXPECT_EQ(Be(reply.tags.at(52), 12, 8), 9u);
}

TEST(UdpReply, PowerDistributionTags) {
  pyx::UdpReplyBuilder builder;
  pyx::ReplyPowerFrames frames;
  for (size_t f = 0; f < 4; ++f) {
    for (size_t i = 0; i < 8; ++i) frames.frames[f][i] = static_cast<uint8_t>(f * 16 + i);
  }
  // With kPdHubDeviceBit set, one 33-byte tag 17 carries a leading byte and all 32 frame bytes in
  // order, so byte 32 is frames[3][7] = 0x37.
  frames.deviceId = pyx::kPdHubDeviceBit | 0x41;
  auto reply = Build(builder, {.requestHeader = kV1Request, .newPowerFrames = &frames});
  EXPECT_EQ(reply.order, (std::vector<uint8_t>{17}));
  ASSERT_EQ(reply.tags.at(17).size(), 33u);
  EXPECT_EQ(reply.tags.at(17)[0], 0x01);
  EXPECT_EQ(reply.tags.at(17)[32], 0x37);

  // Without the hub bit, tag 8 (25 bytes, ending with frames[2][7] = 0x27) and tag 9 (the device
  // id, then frames[3]) are emitted instead.
  frames.deviceId = 5;
  reply = Build(builder, {.requestHeader = kV1Request, .newPowerFrames = &frames});
  EXPECT_EQ(reply.order, (std::vector<uint8_t>{8, 9}));
  EXPECT_EQ(reply.tags.at(8).size(), 25u);
  EXPECT_EQ(reply.tags.at(8)[24], 0x27);
  EXPECT_EQ(reply.tags.at(9), (Bytes{5, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37}));
}

TEST(UdpReply, TimeSyncAnswerComesLast) {
  pyx::UdpReplyBuilder builder;
  const auto request = V2Request();
  const pyx::ReplySystemStats stats{};
  const auto reply = Build(builder, {.requestHeader = request,
                                     .newStats = &stats,
                                     .timeSync = 0xAABBCCDD00112233,
                                     .acceptedUs = 777});
  // Tag 51 comes after the stats tag: the timeSync value, then acceptedUs, each as 8 big-endian
  // bytes.
  EXPECT_EQ(reply.order, (std::vector<uint8_t>{55, 52, 51}));
  EXPECT_EQ(Be(reply.tags.at(51), 0, 8), 0xAABBCCDD00112233u);
  EXPECT_EQ(Be(reply.tags.at(51), 8, 8), 777u);
}

TEST(UdpReply, JoystickOutputsTag) {
  pyx::UdpReplyBuilder builder;
  std::array<pyx::JoystickOutput, pyx::kMaxJoysticks> outputs{};
  auto write = [&](pyx::UdpReplyWriter& writer) {
    return pyx::AppendJoystickOutputsTag(writer, outputs);
  };
  // With all joystick outputs zero, the callback writes no tag 46.
  EXPECT_TRUE(Build(builder, {.requestHeader = kV1Request}, write).tags.empty());

  outputs[2] = {.ledRed = 1,
                .ledGreen = 2,
                .ledBlue = 3,
                .rumbleLeft = 0x0405,
                .rumbleRight = 0x0607,
                .triggerRumbleLeft = 0x0809,
                .triggerRumbleRight = 0x0A0B};
  auto reply = Build(builder, {.requestHeader = kV1Request}, write);
  // Each joystick takes 11 bytes and the tag covers joysticks 0 through the highest non-zero one,
  // so joystick 2 gives 33 bytes. The bytes are the three LED values, then four 16-bit rumbles
  // big-endian.
  ASSERT_EQ(reply.tags.at(46).size(), 33u);
  EXPECT_EQ(Bytes(reply.tags.at(46).begin() + 22, reply.tags.at(46).end()),
            (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(Bytes(reply.tags.at(46).begin(), reply.tags.at(46).begin() + 22), Bytes(22, 0));

  outputs[0].rumbleLeft = 1;
  outputs[5].ledBlue = 1;
  reply = Build(builder, {.requestHeader = kV1Request}, write);
  // Joystick 5 is now the highest non-zero one, so the tag grows to 6 * 11 = 66 bytes.
  EXPECT_EQ(reply.tags.at(46).size(), 66u);

  // 67 free bytes are too few, whatever the count.
  std::array<uint8_t, 80> small{};
  // At 13 of 80 bytes, 67 are free; the append fails and leaves the length unchanged at 13.
  pyx::UdpReplyWriter tight(small.data(), 13, 80);
  EXPECT_FALSE(pyx::AppendJoystickOutputsTag(tight, outputs));
  EXPECT_EQ(tight.Length(), 13);
  pyx::UdpReplyWriter enough(small.data(), 12, 80);
  EXPECT_TRUE(pyx::AppendJoystickOutputsTag(enough, outputs));
}

TEST(UdpReply, EncodingFailuresPrintTheirLine) {
  struct Case {
    size_t capacity;
    bool version2;
    const char* line;
  };
  const pyx::ReplySystemStats stats{};
  pyx::ReplyPowerFrames hub{.deviceId = pyx::kPdHubDeviceBit};
  const std::vector<double> can(10, 1.0);
  // Each capacity is one byte short of a tag of length byte plus id plus data. For example, 24 +
  // 11 misses the 12-byte CAN tag, and 8 + 9 misses the 10-byte disk tag.
  const std::vector<Case> cases = {
      {24 + 11, true, "Failed to write CAN bus utilization\n"},
      {24 + 12 + 9, true, "Failed to encode computed delay\n"},
      {24 + 12 + 10 + 21, true, "Failed to encode system info\n"},
      {8 + 9, false, "Failed to write disk usage\n"},
      {8 + 10 + 9, false, "Failed to write memory info\n"},
      {8 + 20 + 18, false, "Failed to encode CPU utilization\n"},
      {8 + 20 + 19 + 34, false, "Bad length for pd hub\n"},
      {8 + 20 + 19 + 35 + 17, false, "Failed to encode timesync server\n"},
  };
  const auto v2 = V2Request();
  for (const Case& c : cases) {
    pyx::UdpReplyBuilder builder(c.capacity);
    test::CaptureStdout();
    const auto reply =
        Build(builder, {.requestHeader = c.version2 ? std::span<const uint8_t>(v2)
                                                    : std::span<const uint8_t>(kV1Request),
                        .canUtilization = can,
                        .newStats = &stats,
                        .newPowerFrames = &hub,
                        .timeSync = 1});
    EXPECT_EQ(test::GetCapturedStdout(), c.line);
    // A failed encode yields length 0, never a partial reply.
    EXPECT_TRUE(reply.bytes.empty()) << c.line;
  }
  pyx::UdpReplyBuilder builder(8 + 67);
  test::CaptureStdout();
  // A callback that returns false makes Build print the joystick line and return 0; here 67 bytes
  // are free.
  EXPECT_EQ(builder.Build(
                {.requestHeader = kV1Request},
                [](pyx::UdpReplyWriter& w) { return w.Free() >= pyx::kJoystickOutputsTagRoom; }),
            0u);
  EXPECT_EQ(test::GetCapturedStdout(), "Failed to write joystick tags\n");

  pyx::ReplyPowerFrames panel{.deviceId = 1};
  // Without the hub bit, the status tag needs 27 bytes and the energy tag 11, so each capacity
  // misses one of them by one byte.
  for (const auto& [capacity, line] : std::vector<std::pair<size_t, const char*>>{
           {8 + 26, "Bad length for pd panel status\n"},
           {8 + 27 + 10, "Bad length for pd panel energy\n"}}) {
    pyx::UdpReplyBuilder small(capacity);
    test::CaptureStdout();
    EXPECT_EQ(small.Build({.requestHeader = kV1Request, .newPowerFrames = &panel}, kNoOutputs), 0u);
    EXPECT_EQ(test::GetCapturedStdout(), line);
  }
}

TEST(UdpReply, ErrorReplyOnlyForVersion2) {
  pyx::UdpReplyBuilder builder;
  const auto request = V2Request();
  // A version-2 request gets a 4-byte error reply: its first two bytes, 0xFF as the version, then
  // the error code.
  ASSERT_EQ(builder.BuildError(request, pyx::kUdpErrorHeaderCrc), 4u);
  EXPECT_EQ(Bytes(builder.Data(), builder.Data() + 4), (Bytes{0x12, 0x34, 0xFF, 0x03}));
  // Version-1 and empty requests get no error reply, so the length is 0.
  EXPECT_EQ(builder.BuildError(kV1Request, pyx::kUdpErrorColliding), 0u);
  EXPECT_EQ(builder.BuildError({}, pyx::kUdpErrorColliding), 0u);
}

}  // namespace
