// Whether the hub ends with a robot program's latest values after its link stalled and was cut
// on the program's side only, while the hub still held the old link. A figure, not a benchmark:
// run it by hand inside a private network namespace.
//
//   ntnet_recovery_figure [runs] [stall_ms] [threads] [cut|resume]
//
// Each run starts a hub in this process and a program's client that reaches it through a relay
// (the tests' stalling proxy). Threads of the program churn as fast as they can over the kinds
// of topic a robot program keeps: alerts made and withdrawn (a text and an active stamp), six
// device channels reopened in modes that set an output value or none (every value sent,
// duplicates too), an LED buffer and reports (every value sent). The relay stalls the link, the
// churn goes on for `stall_ms` and stops, and the relay cuts the program's side (the program
// connects again) or, with `resume`, ends the stall. Once the link has settled, the relay lets
// the hub's end of the old link go, and a new client of the hub compares every topic with the
// program's own record of what its publishers set last. Printed per run: the values the hub
// holds wrongly (missing or not the latest) and the values it holds on topics whose publisher
// set none.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "NetFixture.h"
#include "StallingProxy.h"
#include "pyx/nt/NetworkTableInstance.h"

namespace {

using wpi::nt::NetworkTableInstance;

constexpr wpi::nt::PubSubOptions kEveryValue{
    .periodic = 0.005, .sendAll = true, .keepDuplicates = true};
constexpr int kAlerts = 32;
constexpr int kChannels = 6;
constexpr int kReports = 8;
constexpr size_t kLedBytes = 3072;

// One topic of the program: its publisher (remade now and then) and what it set last.
struct Slot {
  std::mutex mutex;
  std::string name;
  enum class Kind { kString, kInt, kRaw } kind = Kind::kInt;
  wpi::nt::PubSubOptions options;
  bool kept = false;  // never remade: the LED buffer, the reports, a PWM output always set
  wpi::nt::StringPublisher text;
  wpi::nt::IntegerPublisher integer;
  wpi::nt::RawPublisher raw;
  std::optional<std::string> last;  // as text; none: this publisher set nothing

  // The old publisher goes first, as when the program closes a channel and opens it again.
  void Remake(NetworkTableInstance inst) {
    switch (kind) {
      case Kind::kString:
        text = {};
        text = inst.GetStringTopic(name).Publish(options);
        break;
      case Kind::kInt:
        integer = {};
        integer = inst.GetIntegerTopic(name).Publish(options);
        break;
      case Kind::kRaw:
        raw = {};
        raw = inst.GetRawTopic(name).Publish(options);
        break;
    }
    last.reset();
  }
  void Set(const std::string& value) {
    switch (kind) {
      case Kind::kString:
        text.Set(value);
        break;
      case Kind::kInt:
        integer.Set(std::stoll(value));
        break;
      case Kind::kRaw: {
        std::vector<uint8_t> bytes(kLedBytes, 0);
        std::copy(value.begin(), value.end(), bytes.begin());
        raw.Set(bytes);
        break;
      }
    }
    last = value;
  }
};

// A new client's subscriber of one of the program's topics.
struct Reader {
  Reader(NetworkTableInstance inst, const Slot& slot) {
    switch (slot.kind) {
      case Slot::Kind::kString:
        text = inst.GetStringTopic(slot.name).Subscribe("");
        break;
      case Slot::Kind::kInt:
        integer = inst.GetIntegerTopic(slot.name).Subscribe(0);
        break;
      case Slot::Kind::kRaw:
        raw = inst.GetRawTopic(slot.name).Subscribe({});
        break;
    }
  }
  wpi::nt::Value Current() const {
    if (text) return text.GetCurrentValue();
    if (integer) return integer.GetCurrentValue();
    return raw.GetCurrentValue();
  }
  wpi::nt::StringSubscriber text;
  wpi::nt::IntegerSubscriber integer;
  wpi::nt::RawSubscriber raw;
};

std::string Text(const wpi::nt::Value& value) {
  if (value.IsString()) return std::string(value.GetString());
  if (value.IsInteger()) return std::to_string(value.GetInteger());
  if (value.IsRaw()) {
    auto raw = value.GetRaw();
    std::string text(raw.begin(), raw.end());
    return text.substr(0, text.find('\0'));
  }
  return "?";
}

struct Program {
  std::vector<std::unique_ptr<Slot>> slots;
  std::vector<std::vector<Slot*>> groups;  // remade and set together (an alert, a channel)

  void Add(std::vector<Slot*>& group, std::string name, Slot::Kind kind,
           wpi::nt::PubSubOptions options, bool kept = false) {
    auto slot = std::make_unique<Slot>();
    slot->name = std::move(name);
    slot->kind = kind;
    slot->options = options;
    slot->kept = kept;
    group.push_back(slot.get());
    slots.push_back(std::move(slot));
  }
};

// One step of a churn thread on a group: remade now and then unless kept, then set (an alert's
// text and stamp, a channel's output only in an output mode, the LED buffer, a report).
void Step(NetworkTableInstance inst, std::vector<Slot*>& group, std::mt19937& random,
          uint64_t seq) {
  for (Slot* slot : group) slot->mutex.lock();
  const bool remake = !group[0]->kept && random() % 8 == 0;
  if (remake) {
    for (Slot* slot : group) slot->Remake(inst);
  }
  const std::string value = std::to_string(seq);
  if (group.size() == 2 && group[0]->name.starts_with("/io/")) {
    const bool output = group[0]->kept || random() % 2 == 0;
    if (output || !remake) group[1]->Set(value);
    group[0]->Set(output ? "1" : "2");
  } else {
    for (Slot* slot : group) slot->Set(value);
  }
  for (Slot* slot : group) slot->mutex.unlock();
}

struct Outcome {
  int wrong = 0;    // missing or not the latest
  int unowned = 0;  // a value where the publisher set none
  int topics = 0;
  std::string example;
};

Outcome RunOnce(std::chrono::milliseconds stall, int threads, bool cut) {
  auto hub = NetworkTableInstance::Create();
  const unsigned hubPort = ntnet_test::FreePort();
  hub.StartServer("", "127.0.0.1", "", hubPort);
  const ntnet_test::DisconnectCount departures{hub};
  ntnet_test::StallingProxy proxy(hubPort);
  auto inst = NetworkTableInstance::Create();
  inst.SetServer("127.0.0.1", proxy.port());
  inst.StartClient4("program");
  ntnet_test::WaitUntil([&] { return inst.IsConnected(); });

  Program program;
  for (int i = 0; i < kAlerts; ++i) {
    auto& group = program.groups.emplace_back();
    program.Add(group, "/alerts/" + std::to_string(i) + "/text", Slot::Kind::kString, {});
    program.Add(group, "/alerts/" + std::to_string(i) + "/active", Slot::Kind::kInt, {});
  }
  for (int i = 0; i < kChannels; ++i) {
    auto& group = program.groups.emplace_back();
    program.Add(group, "/io/" + std::to_string(i) + "/type", Slot::Kind::kInt, kEveryValue, i == 0);
    program.Add(group, "/io/" + std::to_string(i) + "/valset", Slot::Kind::kInt, kEveryValue,
                i == 0);
  }
  {
    auto& group = program.groups.emplace_back();
    wpi::nt::PubSubOptions led = kEveryValue;
    led.keepDuplicates = false;
    program.Add(group, "/io/leds", Slot::Kind::kRaw, led, true);
  }
  for (int i = 0; i < kReports; ++i) {
    auto& group = program.groups.emplace_back();
    program.Add(group, "/reports/" + std::to_string(i), Slot::Kind::kString, kEveryValue, true);
  }
  for (auto& slot : program.slots) slot->Remake(inst);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> seq{0};
  std::vector<std::thread> churn;
  for (int t = 0; t < threads; ++t) {
    churn.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t + 1));
      while (!stop) {
        auto& group = program.groups[random() % program.groups.size()];
        Step(inst, group, random, ++seq);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  proxy.Stall();
  std::this_thread::sleep_for(stall);
  stop = true;
  for (auto& thread : churn) thread.join();
  if (cut) {
    proxy.CutClientSide();
  } else {
    proxy.Resume();
  }
  inst.Flush();
  ntnet_test::WaitUntil([&] { return inst.IsConnected(); });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  if (cut) {
    proxy.ReleaseServerSides();
    ntnet_test::WaitUntil([&] { return departures.load() >= 1; });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  auto fresh = NetworkTableInstance::Create();
  fresh.SetServer("127.0.0.1", hubPort);
  fresh.StartClient4("fresh");
  std::vector<std::unique_ptr<Reader>> readers;
  Outcome outcome;
  for (auto& slot : program.slots) readers.push_back(std::make_unique<Reader>(fresh, *slot));
  ntnet_test::WaitUntil([&] { return fresh.IsConnected(); });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (size_t i = 0; i < program.slots.size(); ++i) {
    Slot* slot = program.slots[i].get();
    ++outcome.topics;
    const wpi::nt::Value held = readers[i]->Current();
    std::scoped_lock lock(slot->mutex);
    if (!slot->last) {
      if (held.IsValid()) {
        ++outcome.unowned;
        if (outcome.example.empty()) outcome.example = slot->name + " holds " + Text(held);
      }
    } else if (!held.IsValid() || Text(held) != *slot->last) {
      ++outcome.wrong;
      if (outcome.example.empty()) {
        outcome.example = slot->name + " holds " + (held.IsValid() ? Text(held) : "nothing") +
                          ", the program set " + *slot->last;
      }
    }
  }
  readers.clear();
  NetworkTableInstance::Destroy(fresh);
  NetworkTableInstance::Destroy(inst);
  NetworkTableInstance::Destroy(hub);
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  const auto stall = std::chrono::milliseconds(argc > 2 ? std::atoi(argv[2]) : 3000);
  const int threads = argc > 3 ? std::atoi(argv[3]) : 2;
  const bool cut = argc <= 4 || std::strcmp(argv[4], "resume") != 0;
  int exact = 0;
  for (int run = 0; run < runs; ++run) {
    const Outcome outcome = RunOnce(stall, threads, cut);
    if (outcome.wrong == 0 && outcome.unowned == 0) ++exact;
    std::printf("run %d: %d topics, %d wrong values, %d values where the program set none%s%s\n",
                run + 1, outcome.topics, outcome.wrong, outcome.unowned,
                outcome.example.empty() ? "" : "; e.g. ", outcome.example.c_str());
    std::fflush(stdout);
  }
  std::printf("%d of %d runs exact\n", exact, runs);
  return 0;
}
