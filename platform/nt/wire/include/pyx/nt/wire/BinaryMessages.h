#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "pyx/nt/wire/WireValue.h"
#include "pyx/platform/ByteBuffer.h"

namespace pyx::nt::wire {

// The id of time-synchronisation messages.
inline constexpr int64_t kTimeSyncId = -1;
// Arrays longer than this are not decoded (the message is skipped): a bound on the scratch
// memory that one value can claim, whatever the frame size.
inline constexpr size_t kMaxArrayElements = size_t{1} << 20;

// One value message, [id, timestamp, type, value]: the publisher's pubuid (client to
// server), the server's topic id (server to client) or kTimeSyncId.
struct BinaryMessage {
  int64_t id = 0;
  uint64_t timestamp = 0;  // microseconds, in the server's time base
  WireValue value;
};

enum class BinaryStatus : uint8_t {
  kMessage,  // a message was decoded
  kSkipped,  // a whole message was read but not decoded (bad shape, unknown type, a value
             // that does not match its type); the next one follows
  kEnd,      // the frame is used up
  kStopped,  // the rest of the frame cannot be read (truncated or not MessagePack)
};

// Reads the value messages of one binary frame, in order. Decoded values view the frame and
// this decoder's scratch arrays: they are valid until the next call to Next or Reset. The
// scratch arrays keep their capacity, so a long-lived decoder stops allocating.
class BinaryDecoder {
 public:
  BinaryDecoder() noexcept = default;
  explicit BinaryDecoder(std::span<const uint8_t> frame) noexcept : m_frame(frame) {}

  // Starts on a new frame.
  void Reset(std::span<const uint8_t> frame) noexcept {
    m_frame = frame;
    m_offset = 0;
    m_problem = "";
  }

  BinaryStatus Next(BinaryMessage& out);

  // Why the last message was skipped or the frame stopped, for a diagnostic line.
  const char* problem() const noexcept { return m_problem; }
  // Bytes of the frame read so far.
  size_t offset() const noexcept { return m_offset; }

 private:
  std::span<const uint8_t> m_frame;
  size_t m_offset = 0;
  const char* m_problem = "";
  std::vector<int> m_booleans;
  std::vector<double> m_doubles;
  std::vector<int64_t> m_integers;
  std::vector<float> m_floats;
  std::vector<std::string_view> m_strings;
};

// Appends [id, timestamp, type, value] to `out`. Returns false, appending nothing, when a
// string, byte string or array is too long for MessagePack (2^32 - 1).
bool AppendBinaryMessage(util::ByteBuffer& out, int64_t id, uint64_t timestamp,
                         const WireValue& value);

}  // namespace pyx::nt::wire
