#pragma once

// The topic bridge on a real NT4 setup over loopback, as the simulated server builds it: a
// hub instance serving a free port, the daemon's client instance with the bridge started on
// it, and a client instance that plays the robot program and publishes the topics the way the
// robot-program side does (same type strings and options).

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CapturedOutput.h"
#include "NetFixture.h"
#include "pyx/net/raw_uv_ostream.h"
#include "pyx/nt/NetworkTableInstance.h"
#include "pyx/nt/ProtobufTopic.h"
#include "pyx/platform/ByteBuffer.h"
#include "pyx/platform/Protobuf.h"
#include "pyx/schema/ProtobufTypes.h"
#include "pyx/simserver/TopicBridge.h"

namespace bridge_test {

using ntnet_test::WaitUntil;
using wpi::nt::NetworkTableInstance;

// What the robot program publishes its streams with (console, reports, outputs, status).
inline const wpi::nt::PubSubOptions kControllerOptions{
    .periodic = 0.005, .sendAll = true, .keepDuplicates = true};

// One callback call as the daemon would see it.
struct Call {
  std::string kind;
  uint64_t id = 0;
  std::string text;
  uint64_t value = 0;
  std::chrono::microseconds time{0};
  pyx::ErrorInfo error;
  pyx::ProgramCrashInfo crash;
};

// Records every callback of the bridge, in order, from the listener thread.
class CallLog {
 public:
  void Add(Call call) {
    std::scoped_lock lock(mutex);
    calls.push_back(std::move(call));
  }
  std::vector<Call> Snapshot() const {
    std::scoped_lock lock(mutex);
    return calls;
  }
  size_t Count(std::string_view kind) const {
    std::scoped_lock lock(mutex);
    size_t n = 0;
    for (const Call& call : calls) n += call.kind == kind ? 1 : 0;
    return n;
  }
  // The calls of one kind once there are at least `n` of them; fails the test otherwise.
  std::vector<Call> WaitFor(std::string_view kind, size_t n) const {
    EXPECT_TRUE(WaitUntil([&] { return Count(kind) >= n; }))
        << "expected " << n << " calls of " << kind << ", saw " << Count(kind);
    std::vector<Call> matching;
    for (const Call& call : Snapshot()) {
      if (call.kind == kind) matching.push_back(call);
    }
    return matching;
  }

 private:
  mutable std::mutex mutex;
  std::vector<Call> calls;
};

inline Call MakeCall(std::string_view kind, uint64_t id = 0, std::string text = {},
                     uint64_t value = 0) {
  Call call;
  call.kind = std::string(kind);
  call.id = id;
  call.text = std::move(text);
  call.value = value;
  return call;
}

inline tbc::Server::ServerCallbacks RecordingCallbacks(CallLog& log) {
  tbc::Server::ServerCallbacks callbacks;
  callbacks.OnConsoleLine = [&log](std::string_view line, std::chrono::microseconds time) {
    Call call = MakeCall("console", 0, std::string(line));
    call.time = time;
    log.Add(std::move(call));
  };
  callbacks.OnErrorInfo = [&log](const pyx::ErrorInfo& report, std::chrono::microseconds time) {
    Call call = MakeCall("error");
    call.time = time;
    call.error = report;
    log.Add(std::move(call));
  };
  callbacks.OnProgramCrashInfo = [&log](const pyx::ProgramCrashInfo& report,
                                        std::chrono::microseconds time) {
    Call call = MakeCall("crash");
    call.time = time;
    call.crash = report;
    log.Add(std::move(call));
  };
  callbacks.OnDisplayText = [&log](std::string text) {
    log.Add(MakeCall("display", 0, std::move(text)));
  };
  callbacks.OnAlertText = [&log](uint64_t id, std::string text) {
    log.Add(MakeCall("alertText", id, std::move(text)));
  };
  callbacks.OnAlertActive = [&log](uint64_t id, uint64_t value) {
    log.Add(MakeCall("alertActive", id, {}, value));
  };
  callbacks.OnAlertAdded = [&log](uint64_t id, std::string key) {
    log.Add(MakeCall("alertAdded", id, std::move(key)));
  };
  callbacks.OnAlertTextRemoved = [&log](uint64_t id) { log.Add(MakeCall("alertTextRemoved", id)); };
  callbacks.OnAlertActiveRemoved = [&log](uint64_t id) {
    log.Add(MakeCall("alertActiveRemoved", id));
  };
  callbacks.OnUserCodeReady = [&log] { log.Add(MakeCall("userCodeReady")); };
  callbacks.OnRobotProgramConnection = [&log](bool connected) {
    log.Add(MakeCall("connection", 0, {}, connected ? 1u : 0u));
  };
  return callbacks;
}

using test::StdoutCapture;

// Collects what a TCP frame writer receives into one byte vector.
class FrameSink {
 public:
  FrameSink() = default;
  ~FrameSink() {
    for (auto& buffer : buffers) delete[] buffer.base;
  }
  FrameSink(const FrameSink&) = delete;
  FrameSink& operator=(const FrameSink&) = delete;

  wpi::net::raw_uv_ostream& Stream() { return stream; }
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> bytes;
    for (const auto& buffer : buffers) {
      bytes.insert(bytes.end(), buffer.base, buffer.base + buffer.len);
    }
    return bytes;
  }

 private:
  wpi::util::SmallVector<wpi::net::uv::Buffer, 4> buffers;
  wpi::net::raw_uv_ostream stream{buffers, [] { return wpi::net::uv::Buffer::Allocate(4096); }};
};

// Reads big-endian fields of a frame in order.
class FrameReader {
 public:
  explicit FrameReader(std::vector<uint8_t> frameBytes) : bytes(std::move(frameBytes)) {}
  uint64_t Number(size_t size) {
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i) value = (value << 8) | At(pos + i);
    pos += size;
    return value;
  }
  std::string Text(size_t size) {
    std::string text;
    for (size_t i = 0; i < size; ++i) text.push_back(static_cast<char>(At(pos + i)));
    pos += size;
    return text;
  }
  std::string ShortText() { return Text(Number(1)); }
  size_t Left() const { return bytes.size() > pos ? bytes.size() - pos : 0; }

 private:
  uint8_t At(size_t i) {
    if (i >= bytes.size()) {
      ADD_FAILURE() << "frame read past its end at byte " << i;
      return 0;
    }
    return bytes[i];
  }
  std::vector<uint8_t> bytes;
  size_t pos = 0;
};

template <typename T>
std::vector<uint8_t> Encode(const T& record) {
  pyx::util::SmallByteBuffer<256> buffer;
  EXPECT_TRUE(pyx::util::PackProtobuf(buffer, record));
  return {buffer.bytes().begin(), buffer.bytes().end()};
}

template <typename T>
std::string TypeStringOf() {
  return wpi::nt::ProtobufTypeStringOf<T>();
}

class BridgeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    port = ntnet_test::FreePort();
    ASSERT_NE(port, 0u);
    hub.StartServer("", "127.0.0.1", "", port);
    Connect(daemon, "SimPyxCommDaemon");
    Connect(robot, "MainRobotApp");
  }

  void TearDown() override {
    if (server) server->Stop();
    server.reset();
    for (NetworkTableInstance inst : {robot, daemon, hub}) NetworkTableInstance::Destroy(inst);
  }

  void Connect(NetworkTableInstance inst, std::string_view identity) {
    inst.SetServer("127.0.0.1", port);
    inst.StartClient4(identity);
    ASSERT_TRUE(WaitUntil([&] { return inst.IsConnected(); })) << identity << " did not connect";
  }

  // Starts the bridge and waits, as the robot program does, until the hub announces the
  // server-ready flag: the bridge's subscriptions went out before it, so they are in place.
  void StartBridge() {
    server = std::make_unique<tbc::Server>();
    startedAfter = wpi::nt::Now();
    server->Start(static_cast<int>(daemon.GetHandle()), RecordingCallbacks(log));
    startedBefore = wpi::nt::Now();
    server->SetServerReady();
    wpi::nt::Flush(daemon.GetHandle());
    auto ready = robot.GetBooleanTopic("/Netcomm/Control/ServerReady").Subscribe(false);
    ASSERT_TRUE(WaitUntil([&] { return ready.Get(); })) << "server-ready flag never arrived";
  }

  // The daemon's instance holds `expected` as the latest value of the topic (the bridge reads
  // through the same topic record).
  bool DaemonSees(std::string_view topic, const wpi::nt::Value& expected) {
    const wpi::nt::NT_Topic handle = wpi::nt::GetTopic(daemon.GetHandle(), topic);
    return WaitUntil([&] { return wpi::nt::GetEntryValue(handle) == expected; });
  }

  unsigned port = 0;
  NetworkTableInstance hub = NetworkTableInstance::Create();
  NetworkTableInstance daemon = NetworkTableInstance::Create();
  NetworkTableInstance robot = NetworkTableInstance::Create();
  CallLog log;
  std::unique_ptr<tbc::Server> server;
  int64_t startedAfter = 0;   // kit time just before Start
  int64_t startedBefore = 0;  // kit time just after Start
};

}  // namespace bridge_test
