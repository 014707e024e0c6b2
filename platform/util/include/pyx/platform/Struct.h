#pragma once

// The utility kit's fixed-layout struct layer: the codec hooks of a record that travels as a
// fixed number of little-endian bytes, and the type and schema names it travels under.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pyx::util {

inline constexpr std::string_view kStructTypePrefix = "struct:";
// Type string of a struct schema topic.
inline constexpr std::string_view kStructSchemaTypeString = "structschema";

// The hooks of a record type, specialised next to the record:
//   static constexpr std::string_view GetTypeName();  // e.g. "IOGet"
//   static constexpr size_t GetSize();                  // bytes of one record
//   static constexpr std::string_view GetSchema();     // the struct schema text
//   static T Unpack(std::span<const uint8_t> bytes);   // bytes.size() == GetSize()
//   static void Pack(std::span<uint8_t> bytes, const T& value);
template <typename T>
struct Struct;

template <typename T>
concept StructSerializable = requires(std::span<const uint8_t> in, std::span<uint8_t> out,
                                      const T& value) {
  { Struct<T>::GetTypeName() } -> std::convertible_to<std::string_view>;
  { Struct<T>::GetSize() } -> std::convertible_to<size_t>;
  { Struct<T>::GetSchema() } -> std::convertible_to<std::string_view>;
  { Struct<T>::Unpack(in) } -> std::same_as<T>;
  Struct<T>::Pack(out, value);
};

// "struct:" and the type name: the type string of a topic and the name of its schema.
template <StructSerializable T>
std::string StructTypeString() {
  std::string name(kStructTypePrefix);
  name += Struct<T>::GetTypeName();
  return name;
}

}  // namespace pyx::util
