#pragma once

// Byte layout of the driver-station UDP datagrams: a fixed header whose length follows from
// the direction and the version byte (byte 2), then tags of one length byte L (1-255, counting
// the id and the data), one id byte and L - 1 data bytes, up to the end of the datagram.
// Header fields are little-endian unless marked big-endian; tag contents are big-endian.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "pyx/platform/SmallVector.h"

namespace pyx {

enum class UdpHeaderKind : uint8_t {
  DsV1 = 0,        // driver station to robot, version 1, 6 bytes
  RobotV1 = 1,     // robot to driver station, version 1, 8 bytes
  DsV2 = 2,        // driver station to robot, version 2, 32 bytes
  RobotV2 = 3,     // robot to driver station, version 2, 24 bytes
  RobotError = 4,  // robot to driver station, version 255, 4 bytes
};

enum class UdpDirection : uint8_t {
  DsToRobot = 0,
  RobotToDs = 1,
};

inline constexpr size_t kUdpVersionOffset = 2;
inline constexpr uint8_t kUdpVersion1 = 1;
inline constexpr uint8_t kUdpVersion2 = 2;
inline constexpr uint8_t kUdpVersionError = 255;

inline constexpr size_t kDsV1HeaderSize = 6;
inline constexpr size_t kRobotV1HeaderSize = 8;
inline constexpr size_t kDsV2HeaderSize = 32;
inline constexpr size_t kRobotV2HeaderSize = 24;
inline constexpr size_t kRobotErrorHeaderSize = 4;
inline constexpr size_t kMaxUdpHeaderSize = 32;

// Driver station to robot, version 2: field offsets within the 32-byte header.
inline constexpr size_t kDsV2MatchTimeOffset = 6;    // 16 bits, little-endian
inline constexpr size_t kDsV2OpModeOffset = 8;       // 64 bits, little-endian
inline constexpr size_t kDsV2DsTimeOffset = 16;      // 64 bits, big-endian, microseconds
inline constexpr size_t kDsV2PayloadCrcOffset = 24;  // CRC-32C of the tags
inline constexpr size_t kDsV2HeaderCrcOffset = 28;   // CRC-32C of bytes 0-27
// Robot to driver station, version 2.
inline constexpr size_t kRobotV2OpModeTraceOffset = 8;  // 64 bits, little-endian
inline constexpr size_t kRobotV2PayloadCrcOffset = 16;
inline constexpr size_t kRobotV2HeaderCrcOffset = 20;  // CRC-32C of bytes 0-19

// One tag of a parsed datagram; `data` points into the received buffer.
struct UdpTag {
  std::span<const uint8_t> data;
  uint8_t id = 0;
};

// Tags in datagram order. A control datagram's tags fit inline, so parsing one allocates
// nothing; a datagram may hold more, which then move to the heap.
inline constexpr size_t kUdpInlineTags = 32;
using UdpTagList = util::SmallVector<UdpTag, kUdpInlineTags>;

// A successfully split datagram. Views the received buffer: use it only while that buffer is
// held.
struct ParsedUdpPacket {
  std::span<const uint8_t> payload;  // everything after the header
  std::array<uint8_t, kMaxUdpHeaderSize> header{};
  size_t headerSize = 0;
  UdpTagList tags;
  UdpHeaderKind kind = UdpHeaderKind::DsV1;

  std::span<const uint8_t> HeaderBytes() const noexcept { return {header.data(), headerSize}; }
};

// Splits a datagram into header and tags, or returns the byte position of the first fault:
// 0 for a datagram shorter than 3 bytes or than its header, or for an unknown direction; 2 for
// an unsupported version; the position of the offending length byte for a bad tag. Never reads
// past `datagram` and prints nothing.
std::expected<ParsedUdpPacket, size_t> ParseUdpPacket(UdpDirection direction,
                                                      std::span<const uint8_t> datagram);

// The data of tag `index`; empty when the index is at or past the tag count.
std::span<const uint8_t> GetUdpTag(const ParsedUdpPacket& packet, size_t index) noexcept;

}  // namespace pyx
