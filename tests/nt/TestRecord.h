#pragma once

// A tiny protobuf record for the kit's typed protobuf tests: message pyx.test.TestRecord
// { int32 number = 1; string text = 2; } and pyx.test.TestOuter { TestRecord inner = 1; } in
// the file "TestRecord.proto", with hand-written nanopb descriptors.

#include <cstdint>
#include <optional>
#include <string>

#include "pyx/platform/Protobuf.h"

namespace nt_test {

struct TestRecord {
  int32_t number = 0;
  std::string text;
  friend bool operator==(const TestRecord&, const TestRecord&) = default;
};

struct TestOuter {
  TestRecord inner;
  friend bool operator==(const TestOuter&, const TestOuter&) = default;
};

// The stand-in schema bytes registered for the file.
extern const std::string_view kTestSchemaBytes;

// A fixed-layout record for the struct tests: two little-endian int32 values.
struct TestPair {
  int32_t first = 0;
  int32_t second = 0;
  friend bool operator==(const TestPair&, const TestPair&) = default;
};

}  // namespace nt_test

namespace pyx::util {

template <>
struct Protobuf<nt_test::TestRecord> {
  static const ProtobufMessageDescriptor& Descriptor();
  static bool Pack(ProtoOutputStream& stream, const nt_test::TestRecord& value);
  static std::optional<nt_test::TestRecord> Unpack(ProtoInputStream& stream);
};

template <>
struct Protobuf<nt_test::TestOuter> {
  static const ProtobufMessageDescriptor& Descriptor();
  static bool Pack(ProtoOutputStream& stream, const nt_test::TestOuter& value);
  static std::optional<nt_test::TestOuter> Unpack(ProtoInputStream& stream);
};

}  // namespace pyx::util
