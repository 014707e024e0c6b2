#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace pyx::nt::wire {

// The data types of NT4 value messages, by their numeric id on the wire.
enum class WireType : uint8_t {
  kBoolean = 0,
  kDouble = 1,
  kInt = 2,
  kFloat = 3,
  kString = 4,
  kRaw = 5,
  kBooleanArray = 16,
  kDoubleArray = 17,
  kIntArray = 18,
  kFloatArray = 19,
  kStringArray = 20,
};

// The wire type of a numeric id, or none for an id that names no type.
std::optional<WireType> WireTypeFromId(int64_t id) noexcept;

// The wire type that carries a topic of this type string: "json" travels as a string, and
// "raw", "rpc", "msgpack", "protobuf" and every type string not listed (such as
// "proto:pyx.proto.X" or "struct:Y") as raw bytes.
WireType WireTypeFromTypeString(std::string_view typeString) noexcept;

// The usual type string of a wire type ("boolean", "double[]", ..., "raw" for kRaw).
std::string_view TypeStringOf(WireType type) noexcept;

inline bool IsArray(WireType type) noexcept { return static_cast<uint8_t>(type) >= 16; }

// One value as it travels: a tagged view. Strings, bytes and array elements are not owned:
// they point into a received frame (and the decoder's scratch storage) or into the sender's
// own data, and are valid only as long as those are. Booleans in arrays are ints (0 or 1),
// as in the kit's API.
struct WireValue {
  WireType type = WireType::kBoolean;
  bool boolean = false;
  int64_t integer = 0;
  double number = 0;  // kDouble
  float single = 0;   // kFloat
  std::string_view string;
  std::span<const uint8_t> raw;
  std::span<const int> booleans;
  std::span<const double> doubles;
  std::span<const int64_t> integers;
  std::span<const float> floats;
  std::span<const std::string_view> strings;

  static WireValue Boolean(bool v) noexcept;
  static WireValue Double(double v) noexcept;
  static WireValue Int(int64_t v) noexcept;
  static WireValue Float(float v) noexcept;
  static WireValue String(std::string_view v) noexcept;
  static WireValue Raw(std::span<const uint8_t> v) noexcept;
  static WireValue BooleanArray(std::span<const int> v) noexcept;
  static WireValue DoubleArray(std::span<const double> v) noexcept;
  static WireValue IntArray(std::span<const int64_t> v) noexcept;
  static WireValue FloatArray(std::span<const float> v) noexcept;
  static WireValue StringArray(std::span<const std::string_view> v) noexcept;

  // Same type and same contents (element by element; floating point compared by value).
  bool operator==(const WireValue& other) const noexcept;
};

}  // namespace pyx::nt::wire
