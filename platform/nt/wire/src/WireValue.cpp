/*
 * Converts between numeric wire type ids, type strings and WireType. It builds WireValue through
 * named constructors and compares values. Each constructor starts from a default value, sets the
 * type, and fills only the payload field for that type. Equality first compares types, then only
 * that payload field.
 */
#include "pyx/nt/wire/WireValue.h"

#include <algorithm>

namespace pyx::nt::wire {

std::optional<WireType> WireTypeFromId(int64_t id) noexcept {
  // Only these ids are accepted; others, including 6 through 15 and negatives, give nullopt. The
  // cast gives the enumerator whose value equals the id.
  switch (id) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 16:
    case 17:
    case 18:
    case 19:
    case 20:
      return static_cast<WireType>(id);
    default:
      return std::nullopt;
  }
}

// Any unrecognised string, including "raw", becomes kRaw. "json" maps to kString, so TypeStringOf
// gives back "string", not "json".
WireType WireTypeFromTypeString(std::string_view s) noexcept {
  if (s == "boolean") return WireType::kBoolean;
  if (s == "double") return WireType::kDouble;
  if (s == "int") return WireType::kInt;
  if (s == "float") return WireType::kFloat;
  if (s == "string" || s == "json") return WireType::kString;
  if (s == "boolean[]") return WireType::kBooleanArray;
  if (s == "double[]") return WireType::kDoubleArray;
  if (s == "int[]") return WireType::kIntArray;
  if (s == "float[]") return WireType::kFloatArray;
  if (s == "string[]") return WireType::kStringArray;
  return WireType::kRaw;
}

// Every enumerator is handled by the switch. The trailing return covers a value cast into the enum
// that matches none of them.
std::string_view TypeStringOf(WireType type) noexcept {
  switch (type) {
    case WireType::kBoolean:
      return "boolean";
    case WireType::kDouble:
      return "double";
    case WireType::kInt:
      return "int";
    case WireType::kFloat:
      return "float";
    case WireType::kString:
      return "string";
    case WireType::kRaw:
      return "raw";
    case WireType::kBooleanArray:
      return "boolean[]";
    case WireType::kDoubleArray:
      return "double[]";
    case WireType::kIntArray:
      return "int[]";
    case WireType::kFloatArray:
      return "float[]";
    case WireType::kStringArray:
      return "string[]";
  }
  return "raw";
}

namespace {
// The other payload fields keep their default values, so only the field the type selects carries
// meaning.
WireValue WithType(WireType type) noexcept {
  WireValue out;
  out.type = type;
  return out;
}
}  // namespace

WireValue WireValue::Boolean(bool v) noexcept {
  WireValue out = WithType(WireType::kBoolean);
  out.boolean = v;
  return out;
}
WireValue WireValue::Double(double v) noexcept {
  WireValue out = WithType(WireType::kDouble);
  out.number = v;
  return out;
}
WireValue WireValue::Int(int64_t v) noexcept {
  WireValue out = WithType(WireType::kInt);
  out.integer = v;
  return out;
}
WireValue WireValue::Float(float v) noexcept {
  WireValue out = WithType(WireType::kFloat);
  out.single = v;
  return out;
}
WireValue WireValue::String(std::string_view v) noexcept {
  WireValue out = WithType(WireType::kString);
  out.string = v;
  return out;
}
WireValue WireValue::Raw(std::span<const uint8_t> v) noexcept {
  WireValue out = WithType(WireType::kRaw);
  out.raw = v;
  return out;
}
WireValue WireValue::BooleanArray(std::span<const int> v) noexcept {
  WireValue out = WithType(WireType::kBooleanArray);
  out.booleans = v;
  return out;
}
WireValue WireValue::DoubleArray(std::span<const double> v) noexcept {
  WireValue out = WithType(WireType::kDoubleArray);
  out.doubles = v;
  return out;
}
WireValue WireValue::IntArray(std::span<const int64_t> v) noexcept {
  WireValue out = WithType(WireType::kIntArray);
  out.integers = v;
  return out;
}
WireValue WireValue::FloatArray(std::span<const float> v) noexcept {
  WireValue out = WithType(WireType::kFloatArray);
  out.floats = v;
  return out;
}
WireValue WireValue::StringArray(std::span<const std::string_view> v) noexcept {
  WireValue out = WithType(WireType::kStringArray);
  out.strings = v;
  return out;
}

namespace {
template <typename T>
bool SameElements(std::span<const T> a, std::span<const T> b) noexcept {
  // The four-iterator std::equal also compares lengths, so arrays that differ only in length are
  // unequal.
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}
}  // namespace

bool WireValue::operator==(const WireValue& o) const noexcept {
  // Values of different types are never equal, even when their payloads match.
  if (type != o.type) return false;
  switch (type) {
    case WireType::kBoolean:
      return boolean == o.boolean;
    case WireType::kDouble:
      // Plain floating comparison: NaN never equals itself, and 0.0 equals -0.0.
      return number == o.number;
    case WireType::kInt:
      return integer == o.integer;
    case WireType::kFloat:
      return single == o.single;
    case WireType::kString:
      return string == o.string;
    case WireType::kRaw:
      return SameElements(raw, o.raw);
    case WireType::kBooleanArray:
      return SameElements(booleans, o.booleans);
    case WireType::kDoubleArray:
      return SameElements(doubles, o.doubles);
    case WireType::kIntArray:
      return SameElements(integers, o.integers);
    case WireType::kFloatArray:
      return SameElements(floats, o.floats);
    case WireType::kStringArray:
      return SameElements(strings, o.strings);
  }
  return false;
}

}  // namespace pyx::nt::wire
