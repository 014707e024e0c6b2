/*
 * Converts between NT_Type codes and type strings through one fixed table, with a few cases
 * handled outside it.
 */
#include "pyx/nt/NtTypes.h"

#include <array>
#include <utility>

namespace wpi::nt {
namespace {

constexpr std::array<std::pair<NT_Type, std::string_view>, 11> kTypeStrings{{
    {NT_BOOLEAN, "boolean"},
    {NT_DOUBLE, "double"},
    {NT_STRING, "string"},
    {NT_RAW, "raw"},
    {NT_BOOLEAN_ARRAY, "boolean[]"},
    {NT_DOUBLE_ARRAY, "double[]"},
    {NT_STRING_ARRAY, "string[]"},
    {NT_INTEGER, "int"},
    {NT_FLOAT, "float"},
    {NT_INTEGER_ARRAY, "int[]"},
    {NT_FLOAT_ARRAY, "float[]"},
}};

}  // namespace

std::string_view TypeToString(NT_Type type) noexcept {
  // NT_RPC has a name but no table entry; StringToType never returns it.
  if (type == NT_RPC) return "rpc";
  for (const auto& [code, name] : kTypeStrings) {
    if (code == type) return name;
  }
  // An unknown type yields an empty view.
  return {};
}

NT_Type StringToType(std::string_view typeString) noexcept {
  if (typeString.empty()) return NT_UNASSIGNED;
  // An alias: "json" reads as NT_STRING, while NT_STRING converts back to "string".
  if (typeString == "json") return NT_STRING;
  for (const auto& [code, name] : kTypeStrings) {
    if (name == typeString) return code;
  }
  // Any other nonempty string reads as NT_RAW.
  return NT_RAW;
}

}  // namespace wpi::nt
