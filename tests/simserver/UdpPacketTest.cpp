/*
 * Table-driven tests for ParseUdpPacket. Each case gives a direction and a datagram, and expects
 * either the byte index the parser reports as the fault, or the header kind, header size and tags
 * it must return. The parameterized test also checks that the header, payload and tag data are
 * views into the caller's datagram, and that GetUdpTag returns empty past the last tag. A second
 * test pushes the tag count across 32 and checks the order after a copy and a move.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pyx/simserver/UdpPacket.h"

namespace {

using pyx::UdpDirection;
using pyx::UdpHeaderKind;
using Bytes = std::vector<uint8_t>;

// One tag the parser must return: its id and the bytes after the id, which may be empty.
struct ExpectedTag {
  uint8_t id;
  Bytes data;
};

// The value of ok decides which fields the test reads: errorIndex when false, and kind, headerSize
// and tags when true.
struct ParseCase {
  const char* name;
  UdpDirection direction;
  Bytes datagram;
  // Either an error index, or a kind with its header size and tags.
  bool ok;
  size_t errorIndex;
  UdpHeaderKind kind;
  size_t headerSize;
  std::vector<ExpectedTag> tags;
};

// Every byte except the version at offset 2 is 0xA5, so no other header byte is zero and the cases
// depend only on length and version; Header(6, 1) is six bytes with 1 at index 2.
Bytes Header(size_t size, uint8_t version) {
  Bytes header(size, 0xA5);
  header[2] = version;
  return header;
}

// a is taken by value so it can be extended in place and returned.
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The kind, size and tag fields are placeholders that the test never reads for failing cases.
ParseCase Error(const char* name, UdpDirection direction, Bytes datagram, size_t index) {
  return {name, direction, std::move(datagram), false, index, UdpHeaderKind::DsV1, 0, {}};
}

ParseCase Ok(const char* name, UdpDirection direction, Bytes datagram, UdpHeaderKind kind,
             size_t headerSize, std::vector<ExpectedTag> tags) {
  return {name, direction, std::move(datagram), true, 0, kind, headerSize, std::move(tags)};
}

constexpr auto kDs = UdpDirection::DsToRobot;
constexpr auto kRobot = UdpDirection::RobotToDs;

// Header sizes used below: DS v1 is 6, DS v2 is 32, robot v1 is 8, robot v2 is 24, and robot
// version 255 (error) is 4. A datagram shorter than its header fails at index 0, and an unknown
// version fails at index 2.
std::vector<ParseCase> Cases() {
  // Each tag is a length byte counting the id plus data, then the id. In ZeroLengthSecondTag,
  // bytes 6-8 form tag {2, 1, 9} and the zero length at byte 9 fails at 9. In
  // SecondTagRunsPastEnd, length 4 at byte 8 needs bytes 9-12 of a 12-byte datagram, so it fails
  // at 8.
  return {
      Error("Empty", kDs, {}, 0),
      Error("TwoBytes", kDs, {1, 2}, 0),
      Ok("DsV1NoTags", kDs, Header(6, 1), UdpHeaderKind::DsV1, 6, {}),
      Error("DsV1ShortHeader", kDs, Header(5, 1), 0),
      Error("DsV2ThirtyOneBytes", kDs, Header(31, 2), 0),
      Ok("DsV2NoTags", kDs, Header(32, 2), UdpHeaderKind::DsV2, 32, {}),
      Error("DsVersion3", kDs, Header(6, 3), 2),
      Error("DsVersion255", kDs, Header(6, 255), 2),
      Error("DsVersion0", kDs, Header(6, 0), 2),
      Ok("RobotV1", kRobot, Concat(Header(8, 1), {2, 9, 0x55}), UdpHeaderKind::RobotV1, 8,
         {{9, {0x55}}}),
      Error("RobotV1Short", kRobot, Header(7, 1), 0),
      Ok("RobotV2", kRobot, Header(24, 2), UdpHeaderKind::RobotV2, 24, {}),
      Error("RobotV2Short", kRobot, Header(23, 2), 0),
      Ok("RobotErrorWithTag", kRobot, Concat(Header(4, 255), {1, 7}), UdpHeaderKind::RobotError, 4,
         {{7, {}}}),
      Error("RobotVersion3", kRobot, Header(8, 3), 2),
      Error("UnknownDirection", static_cast<UdpDirection>(2), Header(32, 2), 0),
      Error("UnknownDirectionShort", static_cast<UdpDirection>(7), {1}, 0),
      Error("ZeroLengthAfterHeader", kDs, Concat(Header(6, 1), {0}), 6),
      Error("ZeroLengthSecondTag", kDs, Concat(Header(6, 1), {2, 1, 9, 0, 5}), 9),
      Error("TagRunsOnePastEnd", kDs, Concat(Header(6, 1), {3, 12, 1}), 6),
      Error("SecondTagRunsPastEnd", kDs, Concat(Header(6, 1), {1, 4, 4, 5, 1, 2}), 8),
      Error("LoneLengthByteAtEnd", kDs, Concat(Header(6, 1), {1, 4, 1}), 8),
      Ok("LengthOneHasNoData", kDs, Concat(Header(6, 1), {1, 45}), UdpHeaderKind::DsV1, 6,
         {{45, {}}}),
      Ok("TagsInOrder", kDs, Concat(Header(32, 2), {3, 7, 1, 2, 1, 45, 2, 67, 'x'}),
         UdpHeaderKind::DsV2, 32, {{7, {1, 2}}, {45, {}}, {67, {'x'}}}),
      Ok("TagFillsToEnd", kDs, Concat(Header(6, 1), {4, 50, 1, 2, 3}), UdpHeaderKind::DsV1, 6,
         {{50, {1, 2, 3}}}),
  };
}

class ParseUdpPacketTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseUdpPacketTest, SplitsOrReportsTheFault) {
  const ParseCase& c = GetParam();
  const auto parsed = pyx::ParseUdpPacket(c.direction, c.datagram);
  if (!c.ok) {
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.errorIndex);
    return;
  }
  // On failure the streamed error index shows where the parser stopped.
  ASSERT_TRUE(parsed.has_value()) << "error index " << parsed.error();
  EXPECT_EQ(parsed->kind, c.kind);
  ASSERT_EQ(parsed->headerSize, c.headerSize);
  EXPECT_EQ(Bytes(parsed->HeaderBytes().begin(), parsed->HeaderBytes().end()),
            Bytes(c.datagram.begin(), c.datagram.begin() + c.headerSize));
  // Comparing pointers, not contents, proves the payload is a view into c.datagram right after the
  // header.
  EXPECT_EQ(parsed->payload.data(), c.datagram.data() + c.headerSize);
  EXPECT_EQ(parsed->payload.size(), c.datagram.size() - c.headerSize);
  ASSERT_EQ(parsed->tags.size(), c.tags.size());
  for (size_t i = 0; i < c.tags.size(); ++i) {
    EXPECT_EQ(parsed->tags[i].id, c.tags[i].id) << "tag " << i;
    const auto data = pyx::GetUdpTag(*parsed, i);
    EXPECT_EQ(Bytes(data.begin(), data.end()), c.tags[i].data) << "tag " << i;
    // The views point into the datagram: no tag data is copied.
    if (!data.empty()) {
      EXPECT_GE(data.data(), c.datagram.data());
      EXPECT_LT(data.data(), c.datagram.data() + c.datagram.size());
    }
  }
  // An index equal to the tag count is one past the end and must give an empty view, not a fault.
  EXPECT_TRUE(pyx::GetUdpTag(*parsed, c.tags.size()).empty());
}

// The case name becomes the test name, so each name must stay unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Datagrams, ParseUdpPacketTest, ::testing::ValuesIn(Cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Up to 32 tags live inside the packet (no heap block); more move to the heap. All of them
// stay in order, also after copying and moving the packet.
TEST(ParseUdpPacket, ManyTagsKeepTheirOrder) {
  // The counts straddle 32 so both the inline and the heap storage are covered, plus a single tag
  // and a large count.
  for (const size_t count : {size_t{1}, size_t{32}, size_t{33}, size_t{40}, size_t{200}}) {
    Bytes datagram = Header(6, 1);
    for (size_t i = 0; i < count; ++i) {
      // Each tag has length 1 and id i, so it carries no data and its id records its position.
      datagram.push_back(1);
      datagram.push_back(static_cast<uint8_t>(i));
    }
    auto parsed = pyx::ParseUdpPacket(UdpDirection::DsToRobot, datagram);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->tags.IsInline(), count <= 32) << count << " tags";
    // The copy is taken before the move, because the move may leave *parsed empty; both results
    // are then checked.
    const pyx::ParsedUdpPacket copy = *parsed;
    const pyx::ParsedUdpPacket moved = std::move(*parsed);
    for (const pyx::ParsedUdpPacket* packet : {&copy, &moved}) {
      ASSERT_EQ(packet->tags.size(), count);
      size_t expected = 0;
      for (const pyx::UdpTag& tag : packet->tags) {
        EXPECT_EQ(tag.id, static_cast<uint8_t>(expected++));
        EXPECT_TRUE(tag.data.empty());
      }
    }
  }
}

}  // namespace
