/*
 * Tests ProtobufSchemaOnce, which publishes a message's file descriptor into a SchemaRegistry,
 * using FakeRegistry to count the calls. Registration asks HasSchema and calls AddSchema when the
 * answer is no. A message with nested messages is handled one level at a time, and after its first
 * Register an instance does no more registry work. The last test checks the static descriptor
 * tables: twenty messages from one file, ten of them with a one-entry nested list.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pyx/platform/Protobuf.h"
#include "pyx/schema/ProtobufTypes.h"
#include "pyx/schema/PyxCommSchema.h"

namespace {

using pyx::util::ProtobufSchemaOnce;

// Records every call; keeps one schema per name as a NetworkTables instance does.
class FakeRegistry final : public pyx::util::SchemaRegistry {
 public:
  virtual ~FakeRegistry() = default;

  // Counts every query and answers from the names added so far, so a name is seen only after its
  // AddSchema.
  bool HasSchema(std::string_view name) override {
    ++hasCalls;
    return schemas.contains(std::string(name));
  }
  // Keeps the span itself, not a copy of the bytes, so tests can compare its pointer with the
  // descriptor's own storage.
  void AddSchema(std::string_view name, std::string_view typeString,
                 std::span<const uint8_t> bytes) override {
    adds.push_back({std::string(name), std::string(typeString), bytes});
    schemas.insert(std::string(name));
  }

  struct Add {
    std::string name;
    std::string typeString;
    std::span<const uint8_t> bytes;
  };
  int hasCalls = 0;
  std::vector<Add> adds;
  std::set<std::string> schemas;
};

TEST(SchemaRegistration, ControlDataOnAFreshRegistryAddsOncePerNestingLevel) {
  FakeRegistry registry;
  ProtobufSchemaOnce once;
  // All four HasSchema calls answer no, even though the four adds share one name. Since the fake
  // records the name on its first add, every level must be asked before any level adds.
  once.Register(registry, pyx::util::Protobuf<pyx::ControlData>::Descriptor());
  // Finger, touchpad, joystick, control data: every level finds nothing and adds.
  ASSERT_EQ(registry.adds.size(), 4u);
  EXPECT_EQ(registry.hasCalls, 4);
  for (const auto& add : registry.adds) {
    EXPECT_EQ(add.name, "proto:PyxComm.proto");
    EXPECT_EQ(add.typeString, "proto:FileDescriptorProto");
    // Pointer equality shows that each add passes PyxCommFileDescriptor's own bytes.
    EXPECT_EQ(add.bytes.data(), pyx::proto::PyxCommFileDescriptor().data());
    EXPECT_EQ(add.bytes.size(), pyx::proto::PyxCommFileDescriptor().size());
  }
  EXPECT_EQ(registry.schemas, std::set<std::string>{"proto:PyxComm.proto"});
}

TEST(SchemaRegistration, RegistersOncePerPublisherFlag) {
  FakeRegistry registry;
  ProtobufSchemaOnce once;
  EXPECT_FALSE(once.IsRegistered());
  for (int i = 0; i < 3; ++i) {
    // Three Register calls on one instance query the registry once, because the flag set by the
    // first call makes the rest return early.
    once.Register(registry, pyx::util::Protobuf<pyx::MatchInfo>::Descriptor());
  }
  EXPECT_TRUE(once.IsRegistered());
  EXPECT_EQ(registry.hasCalls, 1);
  ASSERT_EQ(registry.adds.size(), 1u);

  // Another publisher of another message on the same instance: asks, finds it, adds nothing.
  ProtobufSchemaOnce second;
  second.Register(registry, pyx::util::Protobuf<pyx::JoystickDescriptors>::Descriptor());
  EXPECT_EQ(registry.hasCalls, 2);
  EXPECT_EQ(registry.adds.size(), 1u);

  // A publisher created again registers once more and again finds the schema present.
  ProtobufSchemaOnce recreated;
  recreated.Register(registry, pyx::util::Protobuf<pyx::MatchInfo>::Descriptor());
  EXPECT_EQ(registry.hasCalls, 3);
  EXPECT_EQ(registry.adds.size(), 1u);
}

TEST(SchemaRegistration, TwoThreadsPublishingThroughOnePublisherRegisterOnce) {
  // Each thread uses its own registry, so the only shared state is the flag.
  FakeRegistry a;
  FakeRegistry b;
  ProtobufSchemaOnce once;
  // Both threads race on the same flag. One HasSchema in total across the two registries means
  // exactly one thread did the registration.
  std::thread first([&] { once.Register(a, pyx::proto::kProtobufMatchInfo); });
  std::thread second([&] { once.Register(b, pyx::proto::kProtobufMatchInfo); });
  first.join();
  second.join();
  EXPECT_EQ(a.hasCalls + b.hasCalls, 1);
}

TEST(SchemaDescriptors, NamesAndNestedLists) {
  // Each of the twenty descriptors is named under pyx.proto.Protobuf and points at the one shared
  // file descriptor. A nested list, when present, holds a single entry followed by a null
  // terminator.
  const auto messages = pyx::proto::AllMessages();
  ASSERT_EQ(messages.size(), 20u);
  int withNested = 0;
  for (const auto* message : messages) {
    EXPECT_TRUE(message->fullName.starts_with("pyx.proto.Protobuf")) << message->fullName;
    EXPECT_EQ(message->fileName, "PyxComm.proto");
    EXPECT_EQ(message->fileDescriptor.data(), pyx::proto::PyxCommFileDescriptor().data());
    EXPECT_NE(message->fields, nullptr);
    if (message->nested != nullptr) {
      ++withNested;
      ASSERT_NE(message->nested[0], nullptr);
      EXPECT_EQ(message->nested[1], nullptr);
    }
  }
  EXPECT_EQ(withNested, 10);
  // The type string is "proto:" followed by the message's full name.
  EXPECT_EQ(pyx::util::ProtobufTypeString(pyx::proto::kProtobufMatchInfo),
            "proto:pyx.proto.ProtobufMatchInfo");
  EXPECT_EQ(pyx::proto::kProtobufControlData.nested[0], &pyx::proto::kProtobufJoystickData);
  EXPECT_EQ(pyx::proto::kProtobufErrorInfoTimestamp.nested[0], &pyx::proto::kProtobufErrorInfo);
}

}  // namespace
