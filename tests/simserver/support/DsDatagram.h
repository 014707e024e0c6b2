/*
 * Collects a control datagram's fields and its framed tags, then writes them out on demand. The
 * Tag overloads append frames in call order and return the datagram, so calls chain. Bytes reads
 * every field afresh each time it runs.
 */
#pragma once

// Builds driver-station control datagrams as a driver station sends them: the 6-byte version 1
// header or the 32-byte version 2 header with its CRC-32C values, then length-prefixed tags.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "pyx/simserver/Crc32c.h"

namespace pyx::test {

struct DsDatagram {
  uint8_t version = 2;
  uint16_t sequence = 0;
  uint8_t control = 0;
  uint8_t request = 0;
  uint8_t station = 0;
  uint16_t matchTime = 0;       // version 2
  uint64_t opMode = 0;          // version 2
  uint64_t dsTimeUs = 0;        // version 2, 0 = not given
  std::vector<uint8_t> tags{};  // already framed

  // The length byte counts the id together with the data, so 3 data bytes give a length of 4. The
  // empty, list and text overloads all come here.
  DsDatagram& Tag(uint8_t id, std::span<const uint8_t> data) {
    tags.push_back(static_cast<uint8_t>(data.size() + 1));
    tags.push_back(id);
    tags.insert(tags.end(), data.begin(), data.end());
    return *this;
  }
  DsDatagram& Tag(uint8_t id) { return Tag(id, std::span<const uint8_t>()); }
  DsDatagram& Tag(uint8_t id, std::initializer_list<uint8_t> data) {
    return Tag(id, std::span<const uint8_t>(data.begin(), data.size()));
  }
  DsDatagram& Tag(uint8_t id, std::string_view text) {
    return Tag(
        id, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }

  std::vector<uint8_t> Bytes() const {
    // The sequence goes high byte first, so 0x0102 gives 01 02. The version byte sits at offset 2.
    std::vector<uint8_t> out{static_cast<uint8_t>(sequence >> 8),
                             static_cast<uint8_t>(sequence),
                             version,
                             control,
                             request,
                             station};
    // Any version other than 2 gets only the 6-byte header before the tags.
    if (version == 2) {
      // Match time and op mode go low byte first, at offsets 6 and 8.
      out.push_back(static_cast<uint8_t>(matchTime));
      out.push_back(static_cast<uint8_t>(matchTime >> 8));
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(opMode >> (8 * i)));
      // The driver-station time goes high byte first, at offsets 16 to 23, unlike the fields
      // before it.
      for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(dsTimeUs >> (8 * i)));
      // The payload CRC covers the framed tags as they stand when Bytes runs. A tag added later
      // needs a new call.
      const uint32_t payloadCrc = Crc32c(tags.data(), static_cast<uint32_t>(tags.size()), 0);
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(payloadCrc >> (8 * i)));
      // The header CRC covers the first 28 bytes, and those include the payload CRC just written.
      // So it must come last.
      const uint32_t headerCrc = Crc32c(out.data(), 28, 0);
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(headerCrc >> (8 * i)));
    }
    out.insert(out.end(), tags.begin(), tags.end());
    return out;
  }
};

}  // namespace pyx::test
