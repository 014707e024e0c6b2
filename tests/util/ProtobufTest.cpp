/*
 * Checks the Protobuf helpers on a small hand-built tree of message descriptors. It covers the
 * "proto:" names formed from a descriptor's full type name and from its file name. It also covers
 * the visit ForEachProtobufSchema makes over a descriptor and its null-terminated nested lists.
 * The visit takes two callbacks: one is asked whether a schema name is already present, and the
 * other is handed the name and file bytes to add. The tests record those calls to pin down their
 * order and where the visit stops.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pyx/platform/Protobuf.h"

namespace {

using pyx::util::ProtobufMessageDescriptor;

const uint8_t kFileBytes[] = {0x0A, 0x01, 'f'};

// A nesting of descriptors: Outer -> {Middle, Other}, Middle -> Leaf. Only the schema names and
// nested lists take part in the visit.
const ProtobufMessageDescriptor kLeaf{nullptr, "Test.proto", kFileBytes, "test.Leaf", nullptr};
// Nested lists end at a nullptr entry, and a null list pointer, as in kLeaf, means no nested
// types.
const ProtobufMessageDescriptor* const kMiddleNested[] = {&kLeaf, nullptr};
const ProtobufMessageDescriptor kMiddle{nullptr, "Test.proto", kFileBytes, "test.Middle",
                                        kMiddleNested};
const ProtobufMessageDescriptor kOther{nullptr, "Other.proto", kFileBytes, "test.Other", nullptr};
const ProtobufMessageDescriptor* const kOuterNested[] = {&kMiddle, &kOther, nullptr};
const ProtobufMessageDescriptor kOuter{nullptr, "Test.proto", kFileBytes, "test.Outer",
                                       kOuterNested};

TEST(ProtobufNames, TypeStringAndSchemaName) {
  EXPECT_EQ(pyx::util::ProtobufTypeString(kOuter), "proto:test.Outer");
  EXPECT_EQ(pyx::util::ProtobufSchemaName(kOuter), "proto:Test.proto");
}

TEST(ForEachProtobufSchema, VisitsNestedTypesDepthFirstBeforeTheMessage) {
  std::vector<std::string> calls;
  pyx::util::ForEachProtobufSchema(
      kOuter,
      [&](std::string_view name) {
        calls.push_back("has " + std::string(name));
        return false;
      },
      [&](std::string_view name, std::span<const uint8_t> bytes) {
        EXPECT_EQ(bytes.data(), kFileBytes);
        calls.push_back("add " + std::string(name));
      });
  // Traced from the calls, each descriptor is asked about first, then its nested types are visited
  // in list order, and it is added last. So Leaf is added before Middle, and Middle and Other
  // before Outer. Test.proto is asked about and added once per descriptor that uses it, because
  // the has callback keeps answering false.
  const std::vector<std::string> expected = {"has proto:Test.proto",  "has proto:Test.proto",
                                             "has proto:Test.proto",  "add proto:Test.proto",
                                             "add proto:Test.proto",  "has proto:Other.proto",
                                             "add proto:Other.proto", "add proto:Test.proto"};
  EXPECT_EQ(calls, expected);
}

TEST(ForEachProtobufSchema, StopsWhereTheSchemaIsPresent) {
  int adds = 0;
  // When the has callback answers true for Outer's schema, nothing below Outer is visited, so no
  // add happens at all.
  pyx::util::ForEachProtobufSchema(
      kOuter, [](std::string_view) { return true; },
      [&](std::string_view, std::span<const uint8_t>) { ++adds; });
  EXPECT_EQ(adds, 0);
}

}  // namespace
