// What one client can make the server hold, without sockets: unique names for many clients of
// one name, the topic budget of a client and the topics kept after clients left, and the
// diagnostic lines of a client name across its connections.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "ServerCore.h"
#include "pyx/nt/wire/TextMessages.h"

namespace {

namespace net = wpi::nt::net;
namespace wire = pyx::nt::wire;
using net::ServerCore;

// Counts the announcements that answer this client's own publish requests.
class Output final : public net::ClientOutput {
 public:
  void SendText(std::string_view text) override {
    std::vector<wire::ServerMessage> messages;
    wire::ParseServerMessages(text, messages);
    for (const wire::ServerMessage& message : messages) {
      if (const auto* announce = std::get_if<wire::AnnounceMessage>(&message)) {
        if (announce->pubuid) ++answeredPublishes;
      }
    }
  }
  void SendBinary(std::span<const uint8_t>) override {}

  int answeredPublishes = 0;
};

std::string PublishFrame(std::string_view name, int64_t pubuid, bool retained) {
  return R"([{"method":"publish","params":{"name":")" + std::string(name) + R"(","pubuid":)" +
         std::to_string(pubuid) + R"(,"type":"int","properties":{"retained":)" +
         (retained ? "true" : "false") + "}}}]";
}

// Publishes `count` topics named prefix0, prefix1, ...; returns the publishes answered.
int PublishMany(ServerCore& core, uint32_t client, Output& out, std::string_view prefix,
                size_t count, bool retained) {
  static int64_t lastPubuid = 0;  // unique across clients too, which does no harm
  const int before = out.answeredPublishes;
  for (size_t i = 0; i < count; ++i) {
    core.HandleText(client,
                    PublishFrame(std::string(prefix) + std::to_string(i), ++lastPubuid, retained));
  }
  return out.answeredPublishes - before;
}

size_t CountLines(const std::string& text, std::string_view needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

TEST(ServerCoreNames, ManyClientsOfOneNameGetNumberedNamesAtOnce) {
  constexpr int kJoins = 5000;
  ServerCore core{nullptr};
  Output out;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kJoins; ++i) {
    std::string unique;
    core.AddClient("x", true, &out, &unique);
    ASSERT_EQ(unique, i == 0 ? std::string("x") : "x@" + std::to_string(i));
  }
  // Generous: a join that looked at every client for every candidate took minutes here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(ServerCoreNames, NamesStayUniqueAsClientsComeAndGo) {
  struct Step {
    const char* join;      // a name to join under, or null to remove `leave`
    int leave;             // index of the join whose client leaves
    const char* expected;  // the unique name of the join
  };
  const Step steps[] = {
      {"x@1", 0, "x@1"},                         // a client may ask for a numbered name itself
      {"x", 0, "x"},     {"x", 0, "x@2"},        // x@1 is taken
      {"x", 0, "x@3"},   {nullptr, 1, nullptr},  // "x" leaves: the plain name is free again
      {"x", 0, "x"},     {"x", 0, "x@4"},        // numbers are not reused while the name is in use
      {"y", 0, "y"},     {"y", 0, "y@1"},
  };
  ServerCore core{nullptr};
  Output out;
  std::vector<uint32_t> ids;
  for (const Step& step : steps) {
    if (step.join == nullptr) {
      core.RemoveClient(ids.at(static_cast<size_t>(step.leave)));
      ids.push_back(0);
      continue;
    }
    std::string unique;
    ids.push_back(core.AddClient(step.join, true, &out, &unique));
    EXPECT_EQ(unique, step.expected) << "join " << ids.size() << " as " << step.join;
  }
}

class ServerCoreTopicBudget : public ::testing::Test {
 protected:
  ServerCore core{nullptr};
  Output honestOut;
  uint32_t honest = core.AddClient("robot program", true, &honestOut, nullptr);
};

TEST_F(ServerCoreTopicBudget, AFloodingClientLeavesRoomForOthersAndTakesItsTopicsAlong) {
  ASSERT_EQ(PublishMany(core, honest, honestOut, "/program/", 10, true), 10);
  Output floodOut;
  const uint32_t flooder = core.AddClient("flood", true, &floodOut, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(PublishMany(core, flooder, floodOut, "/flood/", net::kMaxTopicsPerClient + 100, true),
            static_cast<int>(net::kMaxTopicsPerClient));
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountLines(printed, "reached the limit of 8192 topics of one client"), 1u) << printed;
  EXPECT_NE(printed.find("\"flood\""), std::string::npos) << printed;

  // Topics of its own come to a newcomer, and to those already there.
  Output newOut;
  const uint32_t newcomer = core.AddClient("dashboard", true, &newOut, nullptr);
  EXPECT_EQ(PublishMany(core, newcomer, newOut, "/dashboard/", 10, true), 10);
  EXPECT_EQ(PublishMany(core, honest, honestOut, "/program/more/", 10, true), 10);

  // Its retained topics go with it: they only served the flood.
  core.RemoveClient(flooder);
  EXPECT_EQ(core.TopicCount(), 30u);
  EXPECT_EQ(core.DepartedTopicCount(), 0u);
}

TEST_F(ServerCoreTopicBudget, RetainedTopicsOfClientsThatLeftAreKeptWithinTheirRoom) {
  // An honest client's retained topic outlives it.
  Output out;
  const uint32_t first = core.AddClient("tool", true, &out, nullptr);
  ASSERT_EQ(PublishMany(core, first, out, "/kept/", 3, true), 3);
  ASSERT_EQ(PublishMany(core, first, out, "/gone/", 3, false), 3);
  core.RemoveClient(first);
  EXPECT_EQ(core.TopicCount(), 3u);
  EXPECT_EQ(core.DepartedTopicCount(), 3u);

  // Clients that each stay under their budget and leave their topics retained fill only the
  // room kept for departed clients.
  constexpr size_t kEach = net::kMaxTopicsPerClient - 1;
  size_t published = 0;
  for (int round = 0; published < net::kMaxTopics; ++round) {
    const uint32_t cycler = core.AddClient("tool", true, &out, nullptr);
    ASSERT_EQ(PublishMany(core, cycler, out, "/cycle" + std::to_string(round) + "/", kEach, true),
              static_cast<int>(kEach));
    published += kEach;
    core.RemoveClient(cycler);
    EXPECT_LE(core.TopicCount(), net::kMaxDepartedTopics);
  }
  EXPECT_EQ(core.DepartedTopicCount(), net::kMaxDepartedTopics);
  EXPECT_EQ(PublishMany(core, honest, honestOut, "/program/", 10, true), 10);
}

TEST(ServerCoreDiagnostics, AClientNameKeepsItsLineCountAcrossConnections) {
  ServerCore core{nullptr};
  Output out;
  testing::internal::CaptureStderr();
  for (int connection = 0; connection < 3; ++connection) {
    const uint32_t id = core.AddClient("noisy", true, &out, nullptr);
    for (int i = 0; i < 10; ++i) core.HandleText(id, "not json");
    core.RemoveClient(id);
  }
  // Another name has lines of its own.
  const uint32_t other = core.AddClient("other", true, &out, nullptr);
  core.HandleText(other, "not json");
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountLines(printed, "client \"noisy\": "), net::kMaxDiagnosticsPerClient) << printed;
  EXPECT_EQ(CountLines(printed, "client \"noisy\" reached the limit of 4 diagnostic lines"), 1u)
      << printed;
  EXPECT_EQ(CountLines(printed, "client \"other\": "), 1u) << printed;
}

}  // namespace
