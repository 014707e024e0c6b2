/*
 * Checks the table between type strings, WireType and the one-byte ids, where scalars take ids 0
 * to 5 and arrays 16 to 20. "json" shares the string type. rpc, msgpack, protobuf, proto: and
 * struct: names, the empty string and mis-cased names all fall back to raw.
 */
#include <gtest/gtest.h>

#include "pyx/nt/wire/WireValue.h"

namespace pyx::nt::wire {
namespace {

TEST(WireType, TypeStringsMapToTheirWireTypes) {
  struct Case {
    std::string_view typeString;
    WireType type;
    uint8_t id;
  };
  const Case cases[] = {
      {"boolean", WireType::kBoolean, 0},
      {"double", WireType::kDouble, 1},
      {"int", WireType::kInt, 2},
      {"float", WireType::kFloat, 3},
      {"string", WireType::kString, 4},
      {"json", WireType::kString, 4},
      {"raw", WireType::kRaw, 5},
      {"rpc", WireType::kRaw, 5},
      {"msgpack", WireType::kRaw, 5},
      {"protobuf", WireType::kRaw, 5},
      {"proto:pyx.proto.ProtobufControlData", WireType::kRaw, 5},
      {"struct:IOGet", WireType::kRaw, 5},
      {"", WireType::kRaw, 5},
      {"Boolean", WireType::kRaw, 5},
      {"boolean[]", WireType::kBooleanArray, 16},
      {"double[]", WireType::kDoubleArray, 17},
      {"int[]", WireType::kIntArray, 18},
      {"float[]", WireType::kFloatArray, 19},
      {"string[]", WireType::kStringArray, 20},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(WireTypeFromTypeString(test.typeString), test.type) << test.typeString;
    EXPECT_EQ(static_cast<uint8_t>(test.type), test.id) << test.typeString;
    EXPECT_EQ(WireTypeFromId(test.id), test.type);
    // For an alias such as "json", TypeStringOf may give a different string, so only the type it
    // maps back to is compared.
    EXPECT_EQ(WireTypeFromTypeString(TypeStringOf(test.type)), test.type);
  }
  // Ids in the gaps, negative ones, and 256 (which would be 0 if cut to a byte) all give nullopt.
  for (int64_t id : {-1, 6, 15, 21, 255, 256}) EXPECT_EQ(WireTypeFromId(id), std::nullopt) << id;
}

}  // namespace
}  // namespace pyx::nt::wire
