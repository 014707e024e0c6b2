/*
 * Each traits record binds an owned value type, a parameter type, a type code, and a function for
 * making a Value and another for reading one. The subscriber, publisher and topic templates reach
 * the data only through these records. Setting builds a Value through the traits and passes it
 * with the handle. Getting fetches the latest Value and compares its type code with the traits'
 * code: on a match the data is read and copied into owned storage, otherwise a copy of the default
 * is returned. Array readers see a span into the fetched Value and copy it into a vector before
 * that Value goes away.
 */
#pragma once

// The typed topics, publishers and subscribers: Boolean, Integer, Float, Double, String, Raw
// and the array forms. One template per role; each type is a small traits record.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pyx/nt/Core.h"
#include "pyx/nt/Topic.h"
#include "pyx/nt/Value.h"

namespace wpi::nt {
namespace detail {

// kMake and kRead are function addresses passed as non-type template arguments, so each call goes
// straight to the named free function.
template <typename V, typename P, NT_Type kTypeCode, auto kMake, auto kRead>
struct PlainTraits {
  using ValueType = V;
  using ParamType = P;
  static constexpr NT_Type kType = kTypeCode;
  static Value Make(ParamType value, int64_t time) { return kMake(value, time); }
  // For strings this turns the string_view read from the Value into a std::string, so the result
  // does not point into the Value.
  static ValueType Read(const Value& value) { return ValueType(kRead(value)); }
  static ValueType Own(ParamType value) { return ValueType(value); }
};

// Arrays are held as a vector of E and passed in as a span of E, so callers can pass any
// contiguous storage.
template <typename E, NT_Type kTypeCode, auto kMake, auto kRead>
struct ArrayTraits {
  using ValueType = std::vector<E>;
  using ParamType = std::span<const E>;
  static constexpr NT_Type kType = kTypeCode;
  static Value Make(ParamType value, int64_t time) { return kMake(value, time); }
  static ValueType Read(const Value& value) {
    auto span = kRead(value);
    // Copying is needed because the span points into the local Value, which is destroyed when Read
    // returns.
    return ValueType(span.begin(), span.end());
  }
  static ValueType Own(ParamType value) { return ValueType(value.begin(), value.end()); }
};

// Named wrappers give each Value factory one plain address that can serve as a kMake argument.
inline Value MakeBooleanValue(bool v, int64_t t) { return Value::MakeBoolean(v, t); }
inline Value MakeIntegerValue(int64_t v, int64_t t) { return Value::MakeInteger(v, t); }
inline Value MakeFloatValue(float v, int64_t t) { return Value::MakeFloat(v, t); }
inline Value MakeDoubleValue(double v, int64_t t) { return Value::MakeDouble(v, t); }
inline Value MakeStringValue(std::string_view v, int64_t t) { return Value::MakeString(v, t); }
inline Value MakeRawValue(std::span<const uint8_t> v, int64_t t) { return Value::MakeRaw(v, t); }
// Boolean arrays use int elements, both when made and when read.
inline Value MakeBooleanArrayValue(std::span<const int> v, int64_t t) {
  return Value::MakeBooleanArray(v, t);
}
inline Value MakeIntegerArrayValue(std::span<const int64_t> v, int64_t t) {
  return Value::MakeIntegerArray(v, t);
}
inline Value MakeFloatArrayValue(std::span<const float> v, int64_t t) {
  return Value::MakeFloatArray(v, t);
}
inline Value MakeDoubleArrayValue(std::span<const double> v, int64_t t) {
  return Value::MakeDoubleArray(v, t);
}
inline Value MakeStringArrayValue(std::span<const std::string> v, int64_t t) {
  return Value::MakeStringArray(v, t);
}

// The readers are called only after the subscriber has matched the value's type code against the
// traits' code.
inline bool ReadBoolean(const Value& v) { return v.GetBoolean(); }
inline int64_t ReadInteger(const Value& v) { return v.GetInteger(); }
inline float ReadFloat(const Value& v) { return v.GetFloat(); }
inline double ReadDouble(const Value& v) { return v.GetDouble(); }
inline std::string_view ReadString(const Value& v) { return v.GetString(); }
inline std::span<const uint8_t> ReadRaw(const Value& v) { return v.GetRaw(); }
inline std::span<const int> ReadBooleanArray(const Value& v) { return v.GetBooleanArray(); }
inline std::span<const int64_t> ReadIntegerArray(const Value& v) { return v.GetIntegerArray(); }
inline std::span<const float> ReadFloatArray(const Value& v) { return v.GetFloatArray(); }
inline std::span<const double> ReadDoubleArray(const Value& v) { return v.GetDoubleArray(); }
inline std::span<const std::string> ReadStringArray(const Value& v) { return v.GetStringArray(); }

using BooleanTraits = PlainTraits<bool, bool, NT_BOOLEAN, &MakeBooleanValue, &ReadBoolean>;
using IntegerTraits = PlainTraits<int64_t, int64_t, NT_INTEGER, &MakeIntegerValue, &ReadInteger>;
using FloatTraits = PlainTraits<float, float, NT_FLOAT, &MakeFloatValue, &ReadFloat>;
using DoubleTraits = PlainTraits<double, double, NT_DOUBLE, &MakeDoubleValue, &ReadDouble>;
using StringTraits =
    PlainTraits<std::string, std::string_view, NT_STRING, &MakeStringValue, &ReadString>;
using RawTraits = ArrayTraits<uint8_t, NT_RAW, &MakeRawValue, &ReadRaw>;
using BooleanArrayTraits =
    ArrayTraits<int, NT_BOOLEAN_ARRAY, &MakeBooleanArrayValue, &ReadBooleanArray>;
using IntegerArrayTraits =
    ArrayTraits<int64_t, NT_INTEGER_ARRAY, &MakeIntegerArrayValue, &ReadIntegerArray>;
using FloatArrayTraits = ArrayTraits<float, NT_FLOAT_ARRAY, &MakeFloatArrayValue, &ReadFloatArray>;
using DoubleArrayTraits =
    ArrayTraits<double, NT_DOUBLE_ARRAY, &MakeDoubleArrayValue, &ReadDoubleArray>;
using StringArrayTraits =
    ArrayTraits<std::string, NT_STRING_ARRAY, &MakeStringArrayValue, &ReadStringArray>;

}  // namespace detail

// Declared ahead so that subscribers and publishers can return their topic from GetTopic.
template <typename Traits>
class TypedTopic;

template <typename Traits>
class TypedSubscriber : public Subscriber {
 public:
  using ValueType = typename Traits::ValueType;
  using ParamType = typename Traits::ParamType;
  using TimestampedValueType = TimestampedValue<ValueType>;

  TypedSubscriber() = default;
  // Own copies the default into owned storage, so a span or string_view passed here only needs to
  // stay valid during the call.
  TypedSubscriber(NT_Subscriber handle, ParamType defaultValue)
      : Subscriber(handle), m_default(Traits::Own(defaultValue)) {}

  // The latest value, or the subscriber's default when there is none.
  ValueType Get() const { return Get(m_default); }
  ValueType Get(ParamType defaultValue) const {
    Value value = GetEntryValue(m_subHandle);
    // No value reads as NT_UNASSIGNED and fails the match. A value of another type fails too and
    // is not converted: an IntegerSubscriber on a topic holding a double returns its default.
    return value.type() == Traits::kType ? Traits::Read(value) : Traits::Own(defaultValue);
  }
  // The latest value with its time stamps; time 0 and the default when there is none.
  TimestampedValueType GetAtomic() const { return GetAtomic(m_default); }
  TimestampedValueType GetAtomic(ParamType defaultValue) const {
    Value value = GetEntryValue(m_subHandle);
    // On a mismatch both time stamps are 0, which marks that no value was read.
    if (value.type() != Traits::kType) return {0, 0, Traits::Own(defaultValue)};
    return {value.time(), value.server_time(), Traits::Read(value)};
  }
  TypedTopic<Traits> GetTopic() const {
    return TypedTopic<Traits>(GetTopicFromHandle(m_subHandle));
  }

 private:
  // Holds the owned copy of the default that Get() and GetAtomic() fall back to.
  ValueType m_default{};
};

template <typename Traits>
class TypedPublisher : public Publisher {
 public:
  using ValueType = typename Traits::ValueType;
  using ParamType = typename Traits::ParamType;

  TypedPublisher() = default;
  // TypedPublisher declares no moves of its own; its implicit moves pass the handle through
  // Publisher's protected moves and leave the source with handle 0.
  explicit TypedPublisher(NT_Publisher handle) : Publisher(handle) {}

  // Time 0 stamps the value with the kit's current time.
  void Set(ParamType value, int64_t time = 0) const {
    // Set can be const because the publisher's only state is its handle.
    SetEntryValue(m_pubHandle, Traits::Make(value, time));
  }
  // Gives the topic this value (time 0) when it has none yet.
  void SetDefault(ParamType value) const {
    // SetDefault always stamps the value with time 0.
    SetDefaultEntryValue(m_pubHandle, Traits::Make(value, 0));
  }
  TypedTopic<Traits> GetTopic() const {
    return TypedTopic<Traits>(GetTopicFromHandle(m_pubHandle));
  }
};

template <typename Traits>
class TypedTopic : public Topic {
 public:
  using SubscriberType = TypedSubscriber<Traits>;
  using PublisherType = TypedPublisher<Traits>;
  using ParamType = typename Traits::ParamType;

  TypedTopic() = default;
  explicit TypedTopic(NT_Topic handle) : Topic(handle) {}
  explicit TypedTopic(Topic topic) : Topic(topic) {}

  // The type string is the plain one of the type ("boolean", "int", "raw", ...).
  SubscriberType Subscribe(ParamType defaultValue, const PubSubOptions& options = {}) const {
    // Subscribe uses the plain type string that TypeToString gives for the traits' type code.
    return SubscribeEx(TypeToString(Traits::kType), defaultValue, options);
  }
  // With a type string of the caller's (a raw topic carrying "struct:IOGet", say).
  SubscriberType SubscribeEx(std::string_view typeString, ParamType defaultValue,
                             const PubSubOptions& options = {}) const {
    // The type code always comes from the traits, so only the type string differs from Subscribe.
    return SubscriberType(::wpi::nt::Subscribe(m_handle, Traits::kType, typeString, options),
                          defaultValue);
  }
  PublisherType Publish(const PubSubOptions& options = {}) const {
    // The topic is published with an empty properties object.
    return PublishEx(TypeToString(Traits::kType), nlohmann::json::object(), options);
  }
  PublisherType PublishEx(std::string_view typeString, const nlohmann::json& properties,
                          const PubSubOptions& options = {}) const {
    // The publisher takes over the new handle and releases it when it is destroyed.
    return PublisherType(
        ::wpi::nt::PublishEx(m_handle, Traits::kType, typeString, properties, options));
  }
};

using BooleanTopic = TypedTopic<detail::BooleanTraits>;
using BooleanPublisher = TypedPublisher<detail::BooleanTraits>;
using BooleanSubscriber = TypedSubscriber<detail::BooleanTraits>;
using IntegerTopic = TypedTopic<detail::IntegerTraits>;
using IntegerPublisher = TypedPublisher<detail::IntegerTraits>;
using IntegerSubscriber = TypedSubscriber<detail::IntegerTraits>;
using FloatTopic = TypedTopic<detail::FloatTraits>;
using FloatPublisher = TypedPublisher<detail::FloatTraits>;
using FloatSubscriber = TypedSubscriber<detail::FloatTraits>;
using DoubleTopic = TypedTopic<detail::DoubleTraits>;
using DoublePublisher = TypedPublisher<detail::DoubleTraits>;
using DoubleSubscriber = TypedSubscriber<detail::DoubleTraits>;
using StringTopic = TypedTopic<detail::StringTraits>;
using StringPublisher = TypedPublisher<detail::StringTraits>;
using StringSubscriber = TypedSubscriber<detail::StringTraits>;
using RawTopic = TypedTopic<detail::RawTraits>;
using RawPublisher = TypedPublisher<detail::RawTraits>;
using RawSubscriber = TypedSubscriber<detail::RawTraits>;
using BooleanArrayTopic = TypedTopic<detail::BooleanArrayTraits>;
using BooleanArrayPublisher = TypedPublisher<detail::BooleanArrayTraits>;
using BooleanArraySubscriber = TypedSubscriber<detail::BooleanArrayTraits>;
using IntegerArrayTopic = TypedTopic<detail::IntegerArrayTraits>;
using IntegerArrayPublisher = TypedPublisher<detail::IntegerArrayTraits>;
using IntegerArraySubscriber = TypedSubscriber<detail::IntegerArrayTraits>;
using FloatArrayTopic = TypedTopic<detail::FloatArrayTraits>;
using FloatArrayPublisher = TypedPublisher<detail::FloatArrayTraits>;
using FloatArraySubscriber = TypedSubscriber<detail::FloatArrayTraits>;
using DoubleArrayTopic = TypedTopic<detail::DoubleArrayTraits>;
using DoubleArrayPublisher = TypedPublisher<detail::DoubleArrayTraits>;
using DoubleArraySubscriber = TypedSubscriber<detail::DoubleArrayTraits>;
using StringArrayTopic = TypedTopic<detail::StringArrayTraits>;
using StringArrayPublisher = TypedPublisher<detail::StringArrayTraits>;
using StringArraySubscriber = TypedSubscriber<detail::StringArrayTraits>;

using TimestampedBoolean = TimestampedValue<bool>;
using TimestampedInteger = TimestampedValue<int64_t>;
using TimestampedDouble = TimestampedValue<double>;
using TimestampedString = TimestampedValue<std::string>;
using TimestampedRaw = TimestampedValue<std::vector<uint8_t>>;

}  // namespace wpi::nt
