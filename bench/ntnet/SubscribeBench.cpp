// Clients that subscribe one topic per message, as dashboards do, against a server that holds
// many topics (the argument: 1000 or 10000, each with a value).
//
// BM_OneTopicSubscribes / BM_OneTopicUnsubscribes: the server's message handling alone (no
// sockets). A client sends 1000 one-topic subscribe messages, one frame each, and each topic
// is announced with its value; then it unsubscribes them one by one. Counters: ms_all (the
// whole 1000) and us_each (per message). The cost of one message should not depend on how many
// topics the server holds.
//
// BM_NewTopicAmongPatterns: the cost of a new topic (published, then unpublished) while other
// clients hold subscriptions of 4096 prefixes each, none of which matches it; the argument is
// the number of those prefixes. Counter us_per_topic: it should not grow with the argument.
//
// BM_OneTopicSubscribesThroughServer: the same over loopback to a real server, from the first
// subscribe sent until the last announcement has arrived; counter ms_all_announced (the goal
// is well under 100 ms).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ServerCore.h"
#include "pyx/net/websocket/Frame.h"
#include "pyx/nt/NetworkTableInstance.h"
#include "pyx/nt/wire/Protocol.h"
#include "pyx/platform/Clock.h"

namespace {

using wpi::nt::Value;
using wpi::nt::net::ServerCore;

constexpr int kSubscriptions = 1000;

std::string TopicName(int64_t i) { return "/bench/topic/" + std::to_string(i); }

// The topics the client subscribes to, spread over all of the server's topics.
std::vector<std::string> SubscribedNames(int64_t topics) {
  std::vector<std::string> names;
  for (int i = 0; i < kSubscriptions; ++i) names.push_back(TopicName(i * topics / kSubscriptions));
  return names;
}

std::string SubscribeFrame(int subuid, std::string_view name) {
  return R"([{"method":"subscribe","params":{"subuid":)" + std::to_string(subuid) +
         R"(,"topics":[")" + std::string(name) + R"("],"options":{}}}])";
}

std::string UnsubscribeFrame(int subuid) {
  return R"([{"method":"unsubscribe","params":{"subuid":)" + std::to_string(subuid) + "}}]";
}

size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

class CountingOutput final : public wpi::nt::net::ClientOutput {
 public:
  void SendText(std::string_view text) override { announces += Count(text, "\"announce\""); }
  void SendBinary(std::span<const uint8_t> bytes) override { binaryBytes += bytes.size(); }
  size_t announces = 0;
  size_t binaryBytes = 0;
};

// A server core whose own instance publishes `topics` integer topics, each with a value.
void PublishTopics(ServerCore& core, int64_t topics) {
  for (int64_t i = 0; i < topics; ++i) {
    const auto handle = static_cast<wpi::nt::NT_Publisher>(i + 1);
    core.LocalPublish(handle, TopicName(i), "int", nlohmann::json::object());
    core.LocalSetValue(handle, Value::MakeInteger(i, 10), 1000);
  }
}

void SetCounters(benchmark::State& state, double seconds) {
  const double runs = static_cast<double>(state.iterations());
  state.counters["ms_all"] = seconds * 1e3 / runs;
  state.counters["us_each"] = seconds * 1e6 / runs / kSubscriptions;
}

void BM_OneTopicSubscribes(benchmark::State& state) {
  const int64_t topics = state.range(0);
  ServerCore core(nullptr);
  PublishTopics(core, topics);
  std::vector<std::string> frames;
  for (const std::string& name : SubscribedNames(topics)) {
    frames.push_back(SubscribeFrame(static_cast<int>(frames.size()), name));
  }
  double seconds = 0;
  for (auto _ : state) {
    CountingOutput out;
    const uint32_t id = core.AddClient("bench", true, &out, nullptr);
    const auto start = std::chrono::steady_clock::now();
    // As the server does after every frame: send what is due.
    for (const std::string& frame : frames) {
      core.HandleText(id, frame);
      core.SendDue(static_cast<int64_t>(pyx::util::NowMicros()));
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    core.SendDue(static_cast<int64_t>(pyx::util::NowMicros()) + 10'000'000);
    if (out.announces != static_cast<size_t>(kSubscriptions) || out.binaryBytes == 0) {
      state.SkipWithError("not every topic was announced with its value");
    }
    core.RemoveClient(id);
  }
  SetCounters(state, seconds);
}

void BM_OneTopicUnsubscribes(benchmark::State& state) {
  const int64_t topics = state.range(0);
  ServerCore core(nullptr);
  PublishTopics(core, topics);
  std::vector<std::string> subscribes;
  std::vector<std::string> unsubscribes;
  for (const std::string& name : SubscribedNames(topics)) {
    unsubscribes.push_back(UnsubscribeFrame(static_cast<int>(subscribes.size())));
    subscribes.push_back(SubscribeFrame(static_cast<int>(subscribes.size()), name));
  }
  double seconds = 0;
  for (auto _ : state) {
    CountingOutput out;
    const uint32_t id = core.AddClient("bench", true, &out, nullptr);
    for (const std::string& frame : subscribes) core.HandleText(id, frame);
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& frame : unsubscribes) {
      core.HandleText(id, frame);
      core.SendDue(static_cast<int64_t>(pyx::util::NowMicros()));
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    core.RemoveClient(id);
  }
  SetCounters(state, seconds);
}

void BM_NewTopicAmongPatterns(benchmark::State& state) {
  constexpr int kPrefixesPerClient = 4096;
  const int64_t patterns = state.range(0);
  ServerCore core(nullptr);
  std::vector<std::unique_ptr<CountingOutput>> outputs;
  for (int64_t c = 0; c * kPrefixesPerClient < patterns; ++c) {
    outputs.push_back(std::make_unique<CountingOutput>());
    const uint32_t id = core.AddClient("other", true, outputs.back().get(), nullptr);
    std::string frame = R"([{"method":"subscribe","params":{"subuid":1,"topics":[)";
    for (int i = 0; i < kPrefixesPerClient; ++i) {
      frame += (i == 0 ? "\"" : ",\"") + std::string("/other/") + std::to_string(c) + "/" +
               std::to_string(i) + "/\"";
    }
    frame += R"(],"options":{"prefix":true}}}])";
    core.HandleText(id, frame);
  }
  CountingOutput out;
  const uint32_t publisher = core.AddClient("bench", true, &out, nullptr);
  int64_t n = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    ++n;
    core.HandleText(publisher, R"([{"method":"publish","params":{"name":"/bench/new/)" +
                                   std::to_string(n) +
                                   R"(","pubuid":1,"type":"int","properties":{}}},)"
                                   R"({"method":"unpublish","params":{"pubuid":1}}])");
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (out.announces != static_cast<size_t>(n)) state.SkipWithError("a topic was not announced");
  state.counters["us_per_topic"] = seconds * 1e6 / static_cast<double>(state.iterations());
}

// ---- Through a real server over loopback ----

namespace ws = pyx::net::ws;

unsigned FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A bare 4.1 WebSocket client on a blocking socket; it answers pings while it reads.
class BareClient {
 public:
  explicit BareClient(unsigned port) : m_fd(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return;
    std::string request =
        "GET /nt/bench HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: " +
        std::string(pyx::nt::wire::kSubprotocolV41) + "\r\n\r\n";
    Send(request);
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (!Wait() || recv(m_fd, &c, 1, 0) != 1) return;
      head.push_back(c);
    }
    m_open = head.starts_with("HTTP/1.1 101");
  }
  ~BareClient() { close(m_fd); }
  BareClient(const BareClient&) = delete;
  BareClient& operator=(const BareClient&) = delete;

  bool open() const noexcept { return m_open; }

  void SendText(std::string_view text) {
    SendFrame(ws::Opcode::kText, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  }

  // Reads until `count` announcements have arrived; false on a timeout or a close.
  bool ReadAnnounces(size_t count) {
    size_t seen = 0;
    std::vector<uint8_t> pending;
    uint8_t buf[65536];
    while (seen < count) {
      if (!Wait()) return false;
      const ssize_t n = recv(m_fd, buf, sizeof(buf), 0);
      if (n <= 0) return false;
      pending.insert(pending.end(), buf, buf + n);
      std::span<uint8_t> input(pending);
      for (;;) {
        ws::FrameEvent event = m_parser.Next(input);
        if (event.kind == ws::FrameEvent::Kind::kNeedMore) break;
        if (event.kind == ws::FrameEvent::Kind::kClose ||
            event.kind == ws::FrameEvent::Kind::kError) {
          return false;
        }
        if (event.kind == ws::FrameEvent::Kind::kText) seen += Count(event.text(), "\"announce\"");
        if (event.kind == ws::FrameEvent::Kind::kPing) SendFrame(ws::Opcode::kPong, event.payload);
      }
      pending.erase(pending.begin(), pending.end() - static_cast<ptrdiff_t>(input.size()));
    }
    return true;
  }

 private:
  void SendFrame(ws::Opcode opcode, std::span<const uint8_t> payload) {
    std::vector<uint8_t> frame(ws::kMaxFrameHeaderBytes + payload.size());
    ws::MaskKey key = ws::MakeMaskKey();
    const size_t size = ws::WriteFrame(frame, opcode, payload, &key);
    Send({reinterpret_cast<const char*>(frame.data()), size});
  }
  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  bool Wait() {
    pollfd pfd{m_fd, POLLIN, 0};
    return poll(&pfd, 1, 30000) > 0;
  }

  int m_fd;
  bool m_open = false;
  ws::FrameParser m_parser{ws::Endpoint::kClient};
};

void BM_OneTopicSubscribesThroughServer(benchmark::State& state) {
  const int64_t topics = state.range(0);
  const unsigned port = FreePort();
  auto server = wpi::nt::NetworkTableInstance::Create();
  server.StartServer("", "127.0.0.1", "", port);
  std::vector<wpi::nt::IntegerPublisher> publishers;
  for (int64_t i = 0; i < topics; ++i) {
    publishers.push_back(server.GetIntegerTopic(TopicName(i)).Publish());
    publishers.back().Set(i);
  }
  server.Flush();
  std::vector<std::string> names = SubscribedNames(topics);
  double seconds = 0;
  for (auto _ : state) {
    // The server listens once its loop has started.
    auto client = std::make_unique<BareClient>(port);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!client->open() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      client = std::make_unique<BareClient>(port);
    }
    if (!client->open()) {
      state.SkipWithError("the client did not connect");
      break;
    }
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < names.size(); ++i) {
      client->SendText(SubscribeFrame(static_cast<int>(i), names[i]));
    }
    if (!client->ReadAnnounces(names.size())) {
      state.SkipWithError("not every topic was announced");
      break;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["ms_all_announced"] = seconds * 1e3 / static_cast<double>(state.iterations());
  publishers.clear();
  wpi::nt::NetworkTableInstance::Destroy(server);
}

}  // namespace

BENCHMARK(BM_OneTopicSubscribes)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneTopicUnsubscribes)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewTopicAmongPatterns)->Arg(0)->Arg(4096)->Arg(16384)->Arg(65536);
BENCHMARK(BM_OneTopicSubscribesThroughServer)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_MAIN();
