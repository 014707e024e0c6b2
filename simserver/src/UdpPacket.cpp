/*
 * Splits a datagram into its fixed header and its list of tags. The header's size is chosen by
 * direction and version byte. The failure value is the byte offset where parsing stopped: 0 for a
 * datagram too short or an unknown direction, the version offset for an unknown version, or the
 * start of the bad tag. The tags and payload are spans into the caller's datagram, so that buffer
 * must outlive the result; only the header bytes are copied.
 */
#include "pyx/simserver/UdpPacket.h"

#include <algorithm>
#include <optional>

namespace pyx {
namespace {

std::optional<std::pair<UdpHeaderKind, size_t>> HeaderFor(UdpDirection direction, uint8_t version) {
  if (direction == UdpDirection::DsToRobot) {
    if (version == kUdpVersion1) return std::pair{UdpHeaderKind::DsV1, kDsV1HeaderSize};
    if (version == kUdpVersion2) return std::pair{UdpHeaderKind::DsV2, kDsV2HeaderSize};
  } else {
    if (version == kUdpVersion1) return std::pair{UdpHeaderKind::RobotV1, kRobotV1HeaderSize};
    if (version == kUdpVersion2) return std::pair{UdpHeaderKind::RobotV2, kRobotV2HeaderSize};
    if (version == kUdpVersionError) {
      return std::pair{UdpHeaderKind::RobotError, kRobotErrorHeaderSize};
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<ParsedUdpPacket, size_t> ParseUdpPacket(UdpDirection direction,
                                                      std::span<const uint8_t> datagram) {
  // The version byte must exist before HeaderFor can choose a header size.
  constexpr size_t kMinDatagram = kUdpVersionOffset + 1;
  if (datagram.size() < kMinDatagram) {
    return std::unexpected(size_t{0});
  }
  if (direction != UdpDirection::DsToRobot && direction != UdpDirection::RobotToDs) {
    return std::unexpected(size_t{0});
  }
  const auto header = HeaderFor(direction, datagram[kUdpVersionOffset]);
  if (!header) {
    return std::unexpected(kUdpVersionOffset);
  }
  const auto [kind, headerSize] = *header;
  if (datagram.size() < headerSize) {
    return std::unexpected(size_t{0});
  }

  ParsedUdpPacket packet;
  const size_t end = datagram.size();
  // Each tag is a length byte, an id byte and length - 1 data bytes. For example, with p = 10,
  // length = 3 and end = 14, the id is byte 11, the data is bytes 12..13, and the next tag starts
  // at 14.
  for (size_t p = headerSize; p < end;) {
    const size_t length = datagram[p];
    // The tag occupies bytes p .. p + length; the id byte must exist, the data may be empty.
    if (length == 0 || p + length + 1 > end) {
      return std::unexpected(p);
    }
    packet.tags.push_back(UdpTag{datagram.subspan(p + 2, length - 1), datagram[p + 1]});
    p += length + 1;
  }
  std::copy_n(datagram.begin(), headerSize, packet.header.begin());
  packet.headerSize = headerSize;
  packet.payload = datagram.subspan(headerSize);
  packet.kind = kind;
  return packet;
}

std::span<const uint8_t> GetUdpTag(const ParsedUdpPacket& packet, size_t index) noexcept {
  // An index past the last tag gives an empty span.
  if (index >= packet.tags.size()) {
    return {};
  }
  return packet.tags[index].data;
}

}  // namespace pyx
