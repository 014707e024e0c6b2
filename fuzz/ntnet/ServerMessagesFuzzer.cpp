// The NT4 server's message handling without sockets: a sequence of text (JSON) and binary
// (MessagePack) frames from two clients, with the server's own instance subscribed to
// everything. Input layout, repeated: one control byte (bit 0: binary, bit 1: second client,
// bit 2: run the periodic sends, bit 3: run a slice of the waiting frames), a 16-bit
// big-endian length, then that many frame bytes. Small limits, so that frames wait in slices,
// batches split and budgets fill.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ServerCore.h"

namespace {

using wpi::nt::NT_Topic;
using wpi::nt::Value;

class Discard final : public wpi::nt::net::ClientOutput {
 public:
  void SendText(std::string_view text) override { bytes += text.size(); }
  void SendBinary(std::span<const uint8_t> data) override { bytes += data.size(); }
  size_t bytes = 0;
};

class Local final : public wpi::nt::net::LocalSink {
 public:
  NT_Topic Announce(std::string_view, std::string_view, const nlohmann::json&) override {
    return ++next;
  }
  void Unannounce(std::string_view) override {}
  void PropertiesUpdate(std::string_view, const nlohmann::json&) override {}
  void ValueUpdate(NT_Topic, const Value&) override {}
  NT_Topic next = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Local local;
  wpi::nt::net::ServerCore core(&local, {.maxMessageBytes = 2048,
                                         .maxTextBytes = 2048,
                                         .maxTextMessages = 8,
                                         .maxPatternsPerClient = 64,
                                         .maxPatternBytesPerClient = 1024,
                                         .maxValueBytesPerClient = 4096,
                                         .maxValueBytes = 8192,
                                         .valueBytesAlwaysKept = 256,
                                         .sliceTime = std::chrono::microseconds(0),
                                         .minMessagesPerSlice = 4,
                                         .maxQueuedInputBytesPerClient = 16384,
                                         .maxQueuedInputBytes = 24576});
  Discard outputs[2];
  const uint32_t clients[2] = {core.AddClient("a", true, &outputs[0], nullptr),
                               core.AddClient("a", false, &outputs[1], nullptr)};
  const std::string everything;
  wpi::nt::PubSubOptions options;
  options.prefixMatch = true;
  core.LocalSubscribe(1, std::span<const std::string>(&everything, 1), options);

  int64_t now = 1000;
  while (size >= 3) {
    const uint8_t control = data[0];
    size_t length = (size_t{data[1]} << 8) | data[2];
    data += 3;
    size -= 3;
    if (length > size) length = size;
    const uint32_t client = clients[(control >> 1) & 1];
    if ((control & 1) != 0) {
      core.HandleBinary(client, {data, length}, now);
    } else {
      core.HandleText(client, {reinterpret_cast<const char*>(data), length});
    }
    now += 1000;
    if ((control & 4) != 0) core.SendDue(now);
    if ((control & 8) != 0) core.ContinueQueued(now);
    data += length;
    size -= length;
  }
  for (int turn = 0; turn < 1000 && core.HasQueuedInput(); ++turn) core.ContinueQueued(now);
  core.RemoveClient(clients[0]);
  core.SendDue(now + 10'000'000);
  return 0;
}
