/*
 * Decodes and encodes the binary frames of value messages, each a MessagePack array of four: id,
 * time stamp, type id and value. BinaryDecoder::Next reads one message per call from m_offset
 * onward. It builds a WireValue whose strings and bytes point into the frame and whose array
 * elements point into the decoder's scratch vectors. A message that breaks a rule is skipped whole
 * by walking past its remaining objects, so the next call starts at the following message; a
 * message whose extent cannot be read ends the frame by moving m_offset to its end.
 * AppendBinaryMessage writes the same layout and leaves the buffer as it was when a length does
 * not fit.
 */
#include "pyx/nt/wire/BinaryMessages.h"

#include <cmath>
#include <limits>
#include <optional>

#include "MsgPack.h"

namespace pyx::nt::wire {
namespace {

using msgpack::Family;
using msgpack::Item;
using msgpack::ReadResult;

// The four elements of every message, in order: id, time stamp, type id, value; the decoder checks
// this count and the encoder writes it.
constexpr uint32_t kMessageElements = 4;

bool IsInteger(const Item& item) noexcept {
  return item.family == Family::kInt || item.family == Family::kUint;
}

bool IsNumber(const Item& item) noexcept {
  return IsInteger(item) || item.family == Family::kFloat32 || item.family == Family::kFloat64;
}

// A number that a float can hold (infinities and NaN included); a finite double beyond the
// float range has no float value.
bool FitsFloat(const Item& item) noexcept {
  double value = 0;
  // AsDouble fails for every non-numeric family, so a string, boolean or nil never fits.
  if (!item.AsDouble(value)) return false;
  // The range check keeps the later double-to-float cast defined: 1e39 is finite and above the
  // float maximum (about 3.4e38), so it is refused, while an infinity or NaN passes.
  return !std::isfinite(value) || std::fabs(value) <= std::numeric_limits<float>::max();
}

// Whether a scalar item carries a value of `type`. Numbers are accepted across the numeric
// families where no value is lost by it: encoders of dynamically typed languages write a
// double that happens to be whole (3.0) as an integer.
bool Matches(WireType type, const Item& item) noexcept {
  switch (type) {
    case WireType::kBoolean:
    case WireType::kBooleanArray:
      return item.family == Family::kBool;
    case WireType::kDouble:
    case WireType::kDoubleArray:
      return IsNumber(item);
    case WireType::kFloat:
    case WireType::kFloatArray:
      return FitsFloat(item);
    case WireType::kInt:
    case WireType::kIntArray: {
      // Only whether it converts matters: a kUint above 2^63 - 1 fails, and so does every float,
      // even a whole one such as 3.0.
      int64_t unused;
      return item.AsInt64(unused);
    }
    case WireType::kString:
    case WireType::kStringArray:
      return item.family == Family::kStr;
    case WireType::kRaw:
      return item.family == Family::kBin;
  }
  // Reached only for a type value outside the enumerators, which matches nothing.
  return false;
}

// A view into the frame's bytes, not a copy: it is valid only as long as the frame.
std::string_view AsString(const Item& item) noexcept {
  return {reinterpret_cast<const char*>(item.bytes.data()), item.bytes.size()};
}

}  // namespace

BinaryStatus BinaryDecoder::Next(BinaryMessage& out) {
  // The reader sees only the unread rest of the frame, so reader.offset() is the length consumed
  // by this message, and adding it to m_offset moves past it.
  msgpack::Reader reader(m_frame.subspan(m_offset));
  if (reader.AtEnd()) return BinaryStatus::kEnd;

  // Reads `pending` more objects past the message and reports it skipped; a message that
  // cannot even be skipped stops the frame.
  auto skip = [&](uint64_t pending, const char* problem) {
    const ReadResult r = reader.Skip(pending);
    if (r != ReadResult::kOk) {
      m_problem = r == ReadResult::kTruncated ? "truncated message" : "not MessagePack";
      // After a failed skip the reader stands partway, so no next message has a known start: the
      // rest of the frame is given up.
      m_offset = m_frame.size();
      return BinaryStatus::kStopped;
    }
    m_offset += reader.offset();
    m_problem = problem;
    return BinaryStatus::kSkipped;
  };
  auto read = [&](Item& item) {
    const ReadResult r = reader.Read(item);
    if (r == ReadResult::kOk) return true;
    m_problem = r == ReadResult::kTruncated ? "truncated message" : "not MessagePack";
    m_offset = m_frame.size();
    return false;
  };

  Item item;
  if (!read(item)) return BinaryStatus::kStopped;
  // Skipping the top item's children keeps the frame aligned on the next message, even when that
  // item is a map or other container.
  if (item.family != Family::kArray) return skip(item.Children(), "message is not an array");
  // With a wrong count all `count` elements are skipped, so a 3-element array costs three further
  // objects.
  if (item.count != kMessageElements) return skip(item.count, "message is not 4 elements");

  if (!read(item)) return BinaryStatus::kStopped;
  // The + 3 covers the time stamp, type and value still unread, besides whatever the bad id
  // contains.
  if (!item.AsInt64(out.id)) return skip(item.Children() + 3, "id is not an integer");

  if (!read(item)) return BinaryStatus::kStopped;
  // The reader reports every non-negative integer as unsigned, whatever its encoding.
  if (item.family != Family::kUint) {
    // The + 2 covers the type and value that still follow.
    return skip(item.Children() + 2, "timestamp is not an unsigned integer");
  }
  out.timestamp = item.uinteger;

  if (!read(item)) return BinaryStatus::kStopped;
  int64_t typeId = 0;
  std::optional<WireType> type;
  // A type id that is not an integer and one that names no type both end here; the + 1 skips the
  // value.
  if (item.AsInt64(typeId)) type = WireTypeFromId(typeId);
  if (!type) return skip(item.Children() + 1, "unknown type");

  if (!read(item)) return BinaryStatus::kStopped;
  WireValue& value = out.value;
  // Reset so no field of the previous message remains, such as a span left from an earlier array.
  value = WireValue{};
  value.type = *type;

  if (!IsArray(*type)) {
    if (!Matches(*type, item)) return skip(item.Children(), "value does not match its type");
    switch (*type) {
      case WireType::kBoolean:
        value.boolean = item.boolean;
        break;
      case WireType::kDouble:
        item.AsDouble(value.number);
        break;
      case WireType::kFloat: {
        double d = 0;
        item.AsDouble(d);
        // Matches already applied FitsFloat, so this narrowing never sees a finite double beyond
        // the float range.
        value.single = static_cast<float>(d);
        break;
      }
      case WireType::kInt:
        item.AsInt64(value.integer);
        break;
      case WireType::kString:
        value.string = AsString(item);
        break;
      case WireType::kRaw:
        value.raw = item.bytes;
        break;
      default:
        break;
    }
    m_offset += reader.offset();
    return BinaryStatus::kMessage;
  }

  if (item.family != Family::kArray) {
    return skip(item.Children(), "value does not match its type");
  }
  const uint32_t count = item.count;
  // A count over the limit is skipped without reading any element into the scratch vectors.
  if (count > kMaxArrayElements) return skip(count, "array too long");
  // Each element takes at least one byte, so a count above the bytes left cannot be complete; the
  // frame stops before the scratch vectors are touched.
  if (count > reader.remaining()) {
    m_problem = "truncated message";
    m_offset = m_frame.size();
    return BinaryStatus::kStopped;
  }
  // The scratch vectors are reused across calls: an array value returned by an earlier call loses
  // its elements once these are cleared and refilled.
  m_booleans.clear();
  m_doubles.clear();
  m_integers.clear();
  m_floats.clear();
  m_strings.clear();
  for (uint32_t i = 0; i < count; ++i) {
    if (!read(item)) return BinaryStatus::kStopped;
    if (!Matches(*type, item)) {
      // Skips what is inside this element and the elements after it: with count 5 and a bad
      // element at i = 1, three more elements follow.
      return skip(item.Children() + (count - i - 1), "array element does not match its type");
    }
    switch (*type) {
      case WireType::kBooleanArray:
        m_booleans.push_back(item.boolean ? 1 : 0);
        break;
      case WireType::kDoubleArray: {
        double d = 0;
        item.AsDouble(d);
        m_doubles.push_back(d);
        break;
      }
      case WireType::kFloatArray: {
        double d = 0;
        item.AsDouble(d);
        m_floats.push_back(static_cast<float>(d));
        break;
      }
      case WireType::kIntArray: {
        int64_t v = 0;
        item.AsInt64(v);
        m_integers.push_back(v);
        break;
      }
      case WireType::kStringArray:
        m_strings.push_back(AsString(item));
        break;
      default:
        break;
    }
  }
  // The spans are set only after the loop, since push_back may move a vector's storage while it
  // fills.
  switch (*type) {
    case WireType::kBooleanArray:
      value.booleans = m_booleans;
      break;
    case WireType::kDoubleArray:
      value.doubles = m_doubles;
      break;
    case WireType::kFloatArray:
      value.floats = m_floats;
      break;
    case WireType::kIntArray:
      value.integers = m_integers;
      break;
    case WireType::kStringArray:
      value.strings = m_strings;
      break;
    default:
      break;
  }
  m_offset += reader.offset();
  return BinaryStatus::kMessage;
}

bool AppendBinaryMessage(util::ByteBuffer& out, int64_t id, uint64_t timestamp,
                         const WireValue& value) {
  // The size before writing: fail truncates back to it, so a failed call leaves no partial message
  // in `out`.
  const size_t start = out.size();
  auto fail = [&] {
    out.resize_for_overwrite(start);
    return false;
  };
  // Four always takes the fix-array form, so this header cannot fail.
  msgpack::WriteArrayHeader(out, kMessageElements);
  msgpack::WriteInt(out, id);
  msgpack::WriteUint(out, timestamp);
  // The type's numeric wire id, in the smallest unsigned form.
  msgpack::WriteUint(out, static_cast<uint8_t>(value.type));
  switch (value.type) {
    case WireType::kBoolean:
      msgpack::WriteBool(out, value.boolean);
      break;
    case WireType::kDouble:
      msgpack::WriteFloat64(out, value.number);
      break;
    case WireType::kInt:
      msgpack::WriteInt(out, value.integer);
      break;
    case WireType::kFloat:
      msgpack::WriteFloat32(out, value.single);
      break;
    case WireType::kString:
      // Only lengths beyond 32 bits fail; scalar values always encode.
      if (!msgpack::WriteStr(out, value.string)) return fail();
      break;
    case WireType::kRaw:
      if (!msgpack::WriteBin(out, value.raw)) return fail();
      break;
    case WireType::kBooleanArray:
      if (!msgpack::WriteArrayHeader(out, value.booleans.size())) return fail();
      // Any nonzero int is written as true.
      for (int b : value.booleans) msgpack::WriteBool(out, b != 0);
      break;
    case WireType::kDoubleArray:
      if (!msgpack::WriteArrayHeader(out, value.doubles.size())) return fail();
      for (double d : value.doubles) msgpack::WriteFloat64(out, d);
      break;
    case WireType::kIntArray:
      if (!msgpack::WriteArrayHeader(out, value.integers.size())) return fail();
      for (int64_t v : value.integers) msgpack::WriteInt(out, v);
      break;
    case WireType::kFloatArray:
      if (!msgpack::WriteArrayHeader(out, value.floats.size())) return fail();
      for (float f : value.floats) msgpack::WriteFloat32(out, f);
      break;
    case WireType::kStringArray:
      if (!msgpack::WriteArrayHeader(out, value.strings.size())) return fail();
      for (std::string_view s : value.strings) {
        if (!msgpack::WriteStr(out, s)) return fail();
      }
      break;
  }
  return true;
}

}  // namespace pyx::nt::wire
