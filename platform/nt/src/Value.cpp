/*
 * Implements Value's typed accessors, factory functions and equality. Booleans, integers, floats
 * and doubles sit in the m_scalar union; strings, raw bytes and arrays sit in a Heap object held
 * through a shared_ptr to const and built with std::in_place_type for the chosen alternative. Each
 * accessor checks both m_type and that the heap holds the expected alternative, returning an empty
 * view rather than failing on a mismatch. Equality compares the type first, then the scalar bits
 * or heap contents.
 */
#include "pyx/nt/Value.h"

#include <algorithm>
#include <cstring>

namespace wpi::nt {

std::string_view Value::GetString() const noexcept {
  const auto* s = HeapAs<std::string>();
  // A mismatch gives the same empty view as an empty string, so callers must check the type to
  // tell them apart; the view lives only as long as the heap it points into.
  return (m_type == NT_STRING && s != nullptr) ? std::string_view(*s) : std::string_view();
}

std::span<const uint8_t> Value::GetRaw() const noexcept {
  const auto* v = HeapAs<std::vector<uint8_t>>();
  return (m_type == NT_RAW && v != nullptr) ? std::span<const uint8_t>(*v)
                                            : std::span<const uint8_t>();
}

std::span<const int> Value::GetBooleanArray() const noexcept {
  const auto* v = HeapAs<std::vector<int>>();
  // Boolean arrays are stored as int, one 0 or 1 per element.
  return (m_type == NT_BOOLEAN_ARRAY && v != nullptr) ? std::span<const int>(*v)
                                                      : std::span<const int>();
}

std::span<const int64_t> Value::GetIntegerArray() const noexcept {
  const auto* v = HeapAs<std::vector<int64_t>>();
  return (m_type == NT_INTEGER_ARRAY && v != nullptr) ? std::span<const int64_t>(*v)
                                                      : std::span<const int64_t>();
}

std::span<const float> Value::GetFloatArray() const noexcept {
  const auto* v = HeapAs<std::vector<float>>();
  return (m_type == NT_FLOAT_ARRAY && v != nullptr) ? std::span<const float>(*v)
                                                    : std::span<const float>();
}

std::span<const double> Value::GetDoubleArray() const noexcept {
  const auto* v = HeapAs<std::vector<double>>();
  return (m_type == NT_DOUBLE_ARRAY && v != nullptr) ? std::span<const double>(*v)
                                                     : std::span<const double>();
}

std::span<const std::string> Value::GetStringArray() const noexcept {
  const auto* v = HeapAs<std::vector<std::string>>();
  return (m_type == NT_STRING_ARRAY && v != nullptr) ? std::span<const std::string>(*v)
                                                     : std::span<const std::string>();
}

Value Value::MakeBoolean(bool value, int64_t time) noexcept {
  Value v(NT_BOOLEAN, time);
  v.m_scalar.b = value;
  return v;
}

Value Value::MakeInteger(int64_t value, int64_t time) noexcept {
  Value v(NT_INTEGER, time);
  v.m_scalar.i = value;
  return v;
}

Value Value::MakeFloat(float value, int64_t time) noexcept {
  Value v(NT_FLOAT, time);
  v.m_scalar.f = value;
  return v;
}

Value Value::MakeDouble(double value, int64_t time) noexcept {
  Value v(NT_DOUBLE, time);
  v.m_scalar.d = value;
  return v;
}

Value Value::MakeString(std::string_view value, int64_t time) {
  Value v(NT_STRING, time);
  // The characters are copied into the heap, so the caller's buffer need not outlive the value.
  v.m_heap = std::make_shared<const Heap>(std::in_place_type<std::string>, value);
  return v;
}

Value Value::MakeRaw(std::span<const uint8_t> value, int64_t time) {
  Value v(NT_RAW, time);
  v.m_heap = std::make_shared<const Heap>(std::in_place_type<std::vector<uint8_t>>, value.begin(),
                                          value.end());
  return v;
}

Value Value::MakeBooleanArray(std::span<const int> value, int64_t time) {
  Value v(NT_BOOLEAN_ARRAY, time);
  v.m_heap = std::make_shared<const Heap>(std::in_place_type<std::vector<int>>, value.begin(),
                                          value.end());
  return v;
}

Value Value::MakeBooleanArray(std::span<const bool> value, int64_t time) {
  // This overload exists because the storage is vector<int>, which a span of bool cannot view;
  // each element becomes 1 or 0.
  std::vector<int> ints(value.size());
  std::transform(value.begin(), value.end(), ints.begin(), [](bool b) { return b ? 1 : 0; });
  Value v(NT_BOOLEAN_ARRAY, time);
  v.m_heap = std::make_shared<const Heap>(std::in_place_type<std::vector<int>>, std::move(ints));
  return v;
}

Value Value::MakeIntegerArray(std::span<const int64_t> value, int64_t time) {
  Value v(NT_INTEGER_ARRAY, time);
  v.m_heap = std::make_shared<const Heap>(std::in_place_type<std::vector<int64_t>>, value.begin(),
                                          value.end());
  return v;
}

Value Value::MakeFloatArray(std::span<const float> value, int64_t time) {
  Value v(NT_FLOAT_ARRAY, time);
  v.m_heap = std::make_shared<const Heap>(std::in_place_type<std::vector<float>>, value.begin(),
                                          value.end());
  return v;
}

Value Value::MakeDoubleArray(std::span<const double> value, int64_t time) {
  Value v(NT_DOUBLE_ARRAY, time);
  v.m_heap = std::make_shared<const Heap>(std::in_place_type<std::vector<double>>, value.begin(),
                                          value.end());
  return v;
}

Value Value::MakeStringArray(std::span<const std::string> value, int64_t time) {
  Value v(NT_STRING_ARRAY, time);
  v.m_heap = std::make_shared<const Heap>(std::in_place_type<std::vector<std::string>>,
                                          value.begin(), value.end());
  return v;
}

bool operator==(const Value& a, const Value& b) noexcept {
  // Different types never compare equal, even when the payloads agree, such as integer 1 and
  // double 1.0.
  if (a.m_type != b.m_type) return false;
  switch (a.m_type) {
    case NT_UNASSIGNED:
      return true;
    case NT_BOOLEAN:
      return a.m_scalar.b == b.m_scalar.b;
    case NT_INTEGER:
      return a.m_scalar.i == b.m_scalar.i;
    // Bitwise, so that a NaN repeated is a duplicate like any other repeated value.
    case NT_FLOAT:
      // The same bitwise test makes +0.0 and -0.0 unequal.
      return std::memcmp(&a.m_scalar.f, &b.m_scalar.f, sizeof(float)) == 0;
    case NT_DOUBLE:
      return std::memcmp(&a.m_scalar.d, &b.m_scalar.d, sizeof(double)) == 0;
    default:
      // A shared heap compares equal without looking at contents, which also covers both heaps
      // being null; one null heap against a present one is unequal.
      if (a.m_heap == b.m_heap) return true;
      if (!a.m_heap || !b.m_heap) return false;
      return *a.m_heap == *b.m_heap;
  }
}

}  // namespace wpi::nt
