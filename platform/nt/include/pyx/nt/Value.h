#pragma once

// A NetworkTables value: its type, its payload and its two time stamps (local monotonic
// microseconds and the server's time base), as NT4 carries them.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pyx/nt/NtTypes.h"

namespace wpi::nt {

class Value {
 public:
  // A value of type NT_UNASSIGNED: "no value".
  Value() noexcept = default;

  NT_Type type() const noexcept { return m_type; }
  bool IsValid() const noexcept { return m_type != NT_UNASSIGNED; }
  // Local time stamp in microseconds (the kit's monotonic clock); 0 for a default value.
  int64_t time() const noexcept { return m_time; }
  // Time stamp in the server's time base, microseconds.
  int64_t server_time() const noexcept { return m_serverTime; }
  void SetTime(int64_t time) noexcept { m_time = time; }
  void SetServerTime(int64_t time) noexcept { m_serverTime = time; }

  bool IsBoolean() const noexcept { return m_type == NT_BOOLEAN; }
  bool IsInteger() const noexcept { return m_type == NT_INTEGER; }
  bool IsFloat() const noexcept { return m_type == NT_FLOAT; }
  bool IsDouble() const noexcept { return m_type == NT_DOUBLE; }
  bool IsString() const noexcept { return m_type == NT_STRING; }
  bool IsRaw() const noexcept { return m_type == NT_RAW; }

  // Accessors return the payload of the matching type and a zero/empty payload otherwise.
  bool GetBoolean() const noexcept { return m_type == NT_BOOLEAN && m_scalar.b; }
  int64_t GetInteger() const noexcept { return m_type == NT_INTEGER ? m_scalar.i : 0; }
  float GetFloat() const noexcept { return m_type == NT_FLOAT ? m_scalar.f : 0.0f; }
  double GetDouble() const noexcept { return m_type == NT_DOUBLE ? m_scalar.d : 0.0; }
  std::string_view GetString() const noexcept;
  std::span<const uint8_t> GetRaw() const noexcept;
  // Boolean arrays hold one int per element (0 false, anything else true).
  std::span<const int> GetBooleanArray() const noexcept;
  std::span<const int64_t> GetIntegerArray() const noexcept;
  std::span<const float> GetFloatArray() const noexcept;
  std::span<const double> GetDoubleArray() const noexcept;
  std::span<const std::string> GetStringArray() const noexcept;

  static Value MakeBoolean(bool value, int64_t time = 0) noexcept;
  static Value MakeInteger(int64_t value, int64_t time = 0) noexcept;
  static Value MakeFloat(float value, int64_t time = 0) noexcept;
  static Value MakeDouble(double value, int64_t time = 0) noexcept;
  static Value MakeString(std::string_view value, int64_t time = 0);
  static Value MakeRaw(std::span<const uint8_t> value, int64_t time = 0);
  static Value MakeBooleanArray(std::span<const int> value, int64_t time = 0);
  static Value MakeBooleanArray(std::span<const bool> value, int64_t time = 0);
  static Value MakeIntegerArray(std::span<const int64_t> value, int64_t time = 0);
  static Value MakeFloatArray(std::span<const float> value, int64_t time = 0);
  static Value MakeDoubleArray(std::span<const double> value, int64_t time = 0);
  static Value MakeStringArray(std::span<const std::string> value, int64_t time = 0);

  // Same type and payload; time stamps are not compared (the duplicate test of publishers).
  friend bool operator==(const Value& a, const Value& b) noexcept;

 private:
  using Heap =
      std::variant<std::string, std::vector<uint8_t>, std::vector<int>, std::vector<int64_t>,
                   std::vector<float>, std::vector<double>, std::vector<std::string>>;

  Value(NT_Type type, int64_t time) noexcept : m_type(type), m_time(time) {}
  template <typename T>
  const T* HeapAs() const noexcept {
    return m_heap ? std::get_if<T>(m_heap.get()) : nullptr;
  }

  NT_Type m_type = NT_UNASSIGNED;
  int64_t m_time = 0;
  int64_t m_serverTime = 0;
  union {
    bool b;
    int64_t i;
    float f;
    double d;
  } m_scalar{};
  // Payloads that do not fit a scalar are immutable and shared between copies, so handing a
  // value to several subscribers and listeners copies no bytes.
  std::shared_ptr<const Heap> m_heap;
};

}  // namespace wpi::nt
