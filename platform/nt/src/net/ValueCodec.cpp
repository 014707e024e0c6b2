/*
 * Converts the kit's values to and from wire value views, and sizes them for memory budgets and
 * output buffers. ToWire builds a view over the value's own storage and borrows the caller's
 * scratch vector for string arrays. AppendValueMessage passes that view straight to the binary
 * message encoder. FromWire first checks the wire type against the announced type string.
 * ValueFootprint estimates the memory a payload holds, and ValueMessageBound gives an encoded size
 * that the written message does not exceed.
 */
#include "ValueCodec.h"

namespace wpi::nt::net {

using pyx::nt::wire::WireType;
using pyx::nt::wire::WireValue;

WireValue ToWire(const Value& value, std::vector<std::string_view>& scratch) {
  switch (value.type()) {
    case NT_BOOLEAN:
      return WireValue::Boolean(value.GetBoolean());
    case NT_DOUBLE:
      return WireValue::Double(value.GetDouble());
    case NT_INTEGER:
      return WireValue::Int(value.GetInteger());
    case NT_FLOAT:
      return WireValue::Float(value.GetFloat());
    case NT_STRING:
      return WireValue::String(value.GetString());
    case NT_BOOLEAN_ARRAY:
      return WireValue::BooleanArray(value.GetBooleanArray());
    case NT_DOUBLE_ARRAY:
      return WireValue::DoubleArray(value.GetDoubleArray());
    case NT_INTEGER_ARRAY:
      return WireValue::IntArray(value.GetIntegerArray());
    case NT_FLOAT_ARRAY:
      return WireValue::FloatArray(value.GetFloatArray());
    case NT_STRING_ARRAY: {
      // Clearing lets a reused vector hold only this value's elements. The views point into the
      // value's strings, so both the value and scratch must outlive the returned view.
      scratch.clear();
      for (const std::string& s : value.GetStringArray()) scratch.emplace_back(s);
      return WireValue::StringArray(scratch);
    }
    default:
      // Each type not listed above, NT_RAW included, goes out as raw bytes.
      return WireValue::Raw(value.GetRaw());
  }
}

Value FromWire(const WireValue& wire, std::string_view typeStr) {
  // When the payload's wire type differs from the one typeStr maps to, the result is an empty,
  // invalid Value rather than a converted one.
  if (wire.type != pyx::nt::wire::WireTypeFromTypeString(typeStr)) return {};
  switch (wire.type) {
    case WireType::kBoolean:
      return Value::MakeBoolean(wire.boolean);
    case WireType::kDouble:
      return Value::MakeDouble(wire.number);
    case WireType::kInt:
      return Value::MakeInteger(wire.integer);
    case WireType::kFloat:
      return Value::MakeFloat(wire.single);
    case WireType::kString:
      return Value::MakeString(wire.string);
    case WireType::kRaw:
      return Value::MakeRaw(wire.raw);
    case WireType::kBooleanArray:
      return Value::MakeBooleanArray(wire.booleans);
    case WireType::kDoubleArray:
      return Value::MakeDoubleArray(wire.doubles);
    case WireType::kIntArray:
      return Value::MakeIntegerArray(wire.integers);
    case WireType::kFloatArray:
      return Value::MakeFloatArray(wire.floats);
    case WireType::kStringArray: {
      // Builds an owned vector of strings from wire's elements for MakeStringArray.
      std::vector<std::string> strings(wire.strings.begin(), wire.strings.end());
      return Value::MakeStringArray(strings);
    }
  }
  // Reached only for a wire type outside the cases above.
  return {};
}

size_t ValueFootprint(const Value& value) {
  switch (value.type()) {
    case NT_STRING:
      return value.GetString().size();
    case NT_RAW:
      return value.GetRaw().size();
    case NT_BOOLEAN_ARRAY:
      return value.GetBooleanArray().size_bytes();
    case NT_DOUBLE_ARRAY:
      return value.GetDoubleArray().size_bytes();
    case NT_INTEGER_ARRAY:
      return value.GetIntegerArray().size_bytes();
    case NT_FLOAT_ARRAY:
      return value.GetFloatArray().size_bytes();
    case NT_STRING_ARRAY: {
      size_t bytes = 0;
      // Each element counts its string object plus its characters. Fixed-size scalars fall to the
      // default and count 0.
      for (const std::string& s : value.GetStringArray()) bytes += sizeof(std::string) + s.size();
      return bytes;
    }
    default:
      return 0;
  }
}

size_t ValueMessageBound(const Value& value) {
  // The message's array header, id, time stamp and type; a string's, a byte string's or an
  // array's header; a number.
  constexpr size_t kMessageHead = 1 + 9 + 9 + 1;
  // 5 is the widest string, byte-string or array header, and kNumber is a number with its type
  // byte. For example, a three-element double array gives 20 + 5 + 3*9 = 52 bytes.
  constexpr size_t kHeader = 5;
  constexpr size_t kNumber = 9;
  switch (value.type()) {
    case NT_STRING:
      return kMessageHead + kHeader + value.GetString().size();
    case NT_RAW:
      return kMessageHead + kHeader + value.GetRaw().size();
    case NT_BOOLEAN_ARRAY:
      // Booleans take one byte each, since their type byte is their value.
      return kMessageHead + kHeader + value.GetBooleanArray().size();
    case NT_DOUBLE_ARRAY:
      return kMessageHead + kHeader + kNumber * value.GetDoubleArray().size();
    case NT_INTEGER_ARRAY:
      return kMessageHead + kHeader + kNumber * value.GetIntegerArray().size();
    case NT_FLOAT_ARRAY:
      return kMessageHead + kHeader + kNumber * value.GetFloatArray().size();
    case NT_STRING_ARRAY: {
      size_t bytes = kMessageHead + kHeader;
      // Each string element adds its own header. Two 3-character strings give 25 + 2*(5+3) = 41.
      for (const std::string& s : value.GetStringArray()) bytes += kHeader + s.size();
      return bytes;
    }
    default:
      // Scalars are bounded by the message head plus one number, 29 bytes.
      return kMessageHead + kNumber;
  }
}

bool AppendValueMessage(pyx::util::ByteBuffer& out, int64_t id, uint64_t timestamp,
                        const Value& value, std::vector<std::string_view>& scratch) {
  // scratch must stay valid until the append returns. The result is false when the message cannot
  // be encoded.
  return pyx::nt::wire::AppendBinaryMessage(out, id, timestamp, ToWire(value, scratch));
}

}  // namespace wpi::nt::net
