// The NT4 client's handling of its server's messages once they are whole frames: announce,
// unannounce and properties (text), values and time-synchronisation answers (binary), fed
// into the client of an instance that has its own publishers, subscribers and listeners.
//
// Input: one set-up byte (bit 0: a subscriber of everything, bit 1: a double subscriber of
// "/a", bit 2: a double publisher of "/a", bit 3: an integer publisher of "/b" with a value,
// bit 4: a listener of every topic and value event, bit 5: a time-sync listener), then
// operations: an operation byte (low nibble: what; bit 4: add to the frame being built rather
// than send it; bits 5-7: a parameter) and its arguments. Messages the harness builds (an
// announce from table entries, a value of a chosen type) collect in one frame of their kind.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzInput.h"
#include "NetworkClient.h"
#include "pyx/nt/Core.h"
#include "pyx/nt/NetworkInterface.h"
#include "pyx/nt/NetworkTableInstance.h"
#include "pyx/nt/wire/BinaryMessages.h"
#include "pyx/nt/wire/WireValue.h"
#include "pyx/platform/ByteBuffer.h"

namespace {

namespace net = wpi::nt::net;
namespace wire = pyx::nt::wire;
using wpi::nt::EventFlags;
using wpi::nt::NetworkTableInstance;
using wpi::nt::Value;

// The client of the instance under test, without a server to connect to.
class Backend final : public net::NetworkBackend {
 public:
  // Copies the settings with an empty server list, so the client never connects anywhere and only
  // sees frames the harness delivers. The returned pointer owns the client; `last` keeps a
  // non-owning copy so the session can find it after starting.
  std::unique_ptr<net::NetworkMode> MakeClient(wpi::nt::NT_Inst inst,
                                               const net::ClientSettings& settings) override {
    net::ClientSettings alone = settings;
    alone.servers.clear();
    auto client = net::MakeNetworkClient(inst, alone);
    last = client.get();
    return client;
  }
  // Only clients are made here, so any request for a server mode gets no mode at all.
  std::unique_ptr<net::NetworkMode> MakeServer(wpi::nt::NT_Inst,
                                               const net::ServerSettings&) override {
    return nullptr;
  }
  // Reset to null by the session before it starts the client, so a null after starting means no
  // client was made through this backend.
  net::NetworkMode* last = nullptr;
};

// Picked by an input byte modulo the array size, so every byte value selects some entry, including
// the empty name and the names with doubled, trailing or prefixed characters.
constexpr std::string_view kNames[] = {"/a",   "/b",        "",    "/a/b", "/.schema/x",
                                       "$sub", "/\xc3\xa4", "/a/", "//"};
// Also indexed by a byte modulo its size (16), mixing the plain type strings with an empty one and
// prefixed ones.
constexpr std::string_view kTypes[] = {
    "double",    "int",     "boolean",  "float", "string",   "raw", "double[]", "int[]",
    "boolean[]", "float[]", "string[]", "json",  "struct:X", "",    "msgpack",  "proto:y"};
// Each entry is valid JSON, so parsing never throws, but some are not objects ("[]", "null") or
// give a key a null or unknown value.
const char* const kProperties[] = {"{}",
                                   R"({"retained":true})",
                                   R"({"persistent":true,"cached":false})",
                                   R"({"x":[1,{}]})",
                                   R"({"retained":null})",
                                   "[]",
                                   "null",
                                   R"({"cached":true,"retained":false})"};

using ntnet_fuzz::Reader;

// One instance per fuzz input: the constructor builds the local publishers, subscribers and
// listeners from the set-up byte and starts the client, Run feeds it, and the destructor tears it
// all down.
class Session {
 public:
  // Example: set-up byte 0x05 gives a subscriber of everything and a double publisher of "/a",
  // nothing else.
  Session(Backend& backend, uint8_t setup) : m_inst(NetworkTableInstance::Create()) {
    const auto inst = m_inst.GetHandle();
    wpi::nt::PubSubOptions all;
    // Bit 6 of the set-up byte only affects the subscriber of everything, since `all` is passed to
    // no other call.
    all.sendAll = (setup & 0x40) != 0;
    if ((setup & 1) != 0) {
      // An empty prefix matches every topic name.
      const std::string_view everything;
      m_handles.push_back(wpi::nt::SubscribeMultiple(inst, {&everything, 1}, all));
    }
    const auto a = wpi::nt::GetTopic(inst, "/a");
    if ((setup & 2) != 0) m_handles.push_back(wpi::nt::Subscribe(a, wpi::nt::NT_DOUBLE, "double"));
    if ((setup & 4) != 0) {
      m_publisher = wpi::nt::Publish(a, wpi::nt::NT_DOUBLE, "double");
      m_handles.push_back(m_publisher);
    }
    if ((setup & 8) != 0) {
      const auto b = wpi::nt::Publish(wpi::nt::GetTopic(inst, "/b"), wpi::nt::NT_INTEGER, "int");
      wpi::nt::SetEntryValue(b, Value::MakeInteger(7));
      m_handles.push_back(b);
    }
    if ((setup & 0x10) != 0) {
      const std::string_view everything;
      m_listeners.push_back(wpi::nt::AddListener(inst, {&everything, 1},
                                                 EventFlags::kTopic | EventFlags::kValueAll,
                                                 [](const wpi::nt::Event&) {}));
    }
    if ((setup & 0x20) != 0) {
      m_listeners.push_back(m_inst.AddTimeSyncListener(true, [](const wpi::nt::Event&) {}));
    }
    // Cleared first so that a client left over from an earlier session cannot make ready() true.
    backend.last = nullptr;
    m_inst.StartClient4("fuzz");
    m_client = backend.last;
  }

  ~Session() {
    // Listeners go first, then handles, and the instance is destroyed last, after everything it
    // owns has been released.
    for (auto listener : m_listeners) wpi::nt::RemoveListener(listener);
    for (auto handle : m_handles) wpi::nt::Release(handle);
    NetworkTableInstance::Destroy(m_inst);
  }

  bool ready() const { return m_client != nullptr; }

  void Run(Reader& in) {
    while (!in.empty()) {
      const uint8_t op = in.Byte();
      // The top three bits, 0 to 7. Example: op 0x22 is an announce (low nibble 2) with a pubuid
      // (parameter 1), sent at once because bit 4 is clear; op 0x32 builds the same announce but
      // leaves it in the pending frame.
      const unsigned param = op >> 5;
      switch (op & 0x0f) {
        case 0:
          // A raw frame: parameter bit 0 chooses a one- or two-byte length, then that many input
          // bytes follow.
          Deliver(false, in.Bytes(in.Word(param & 1 ? 2 : 1)));
          break;
        case 1:
          Deliver(true, in.Bytes(in.Word(param & 1 ? 2 : 1)));
          break;
        case 2:
          Announce(in, param);
          break;
        case 3:
          Unannounce(in);
          break;
        case 4:
          Properties(in);
          break;
        case 5:
          AppendValue(in, param);
          break;
        case 6:
          Local(in, param);
          break;
        // Low nibbles 7 to 15 do nothing, but still flush unless bit 4 is set.
        default:
          break;
      }
      // Consecutive operations with bit 4 set collect their messages into one text frame and one
      // binary frame until an operation without it arrives.
      if ((op & 0x10) == 0) FlushBuilt();
    }
    // Sends whatever the last operations left pending, then reads state the way a program would.
    FlushBuilt();
    // What a program reads afterwards.
    for (auto handle : m_handles) (void)wpi::nt::GetEntryValue(handle);
    (void)m_inst.GetTopicInfo();
    (void)m_inst.GetServerTimeOffset();
  }

 private:
  void Deliver(bool binary, std::span<const uint8_t> frame) {
    net::DeliverServerFrame(*m_client, binary, frame);
  }

  void FlushBuilt() {
    // The text messages go out as one JSON array, before any binary frame built over the same
    // operations.
    if (!m_text.empty()) {
      const std::string text = m_text.dump();
      m_text = nlohmann::json::array();
      Deliver(false, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    }
    if (!m_binary.empty()) {
      // Copied out so that the buffer can be cleared before delivery while the frame stays valid.
      std::vector<uint8_t> frame(m_binary.bytes().begin(), m_binary.bytes().end());
      m_binary.clear();
      Deliver(true, frame);
    }
  }

  // Reinterprets the byte as signed, so ids run from -128 to 127; 0xFF gives -1.
  static int64_t Id(uint8_t b) { return static_cast<int8_t>(b); }

  // Parameter bit 0: with a pubuid (the answer to one of our publishes).
  void Announce(Reader& in, unsigned param) {
    nlohmann::json params;
    params["id"] = Id(in.Byte());
    params["name"] = kNames[in.Byte() % std::size(kNames)];
    params["type"] = kTypes[in.Byte() % std::size(kTypes)];
    params["properties"] = nlohmann::json::parse(kProperties[in.Byte() % std::size(kProperties)]);
    // The pubuid is the current publisher handle, which is 0 when none was made or it was
    // released.
    if ((param & 1) != 0) params["pubuid"] = m_publisher;
    m_text.push_back({{"method", "announce"}, {"params", params}});
  }

  void Unannounce(Reader& in) {
    nlohmann::json params;
    params["id"] = Id(in.Byte());
    params["name"] = kNames[in.Byte() % std::size(kNames)];
    m_text.push_back({{"method", "unannounce"}, {"params", params}});
  }

  void Properties(Reader& in) {
    nlohmann::json params;
    params["name"] = kNames[in.Byte() % std::size(kNames)];
    params["update"] = nlohmann::json::parse(kProperties[in.Byte() % std::size(kProperties)]);
    params["ack"] = true;
    m_text.push_back({{"method", "properties"}, {"params", params}});
  }

  // Parameter: how the time stamp is given (0: small, 1: 8 bytes, 2: near the local clock).
  void AppendValue(Reader& in, unsigned param) {
    const int64_t id = Id(in.Byte());
    uint64_t timestamp = 0;
    // Parameter values 0, 3 and 6 give a one-byte stamp, 1, 4 and 7 an eight-byte one, and 2 and 5
    // the local clock plus a two-byte offset.
    switch (param % 3) {
      case 0:
        timestamp = in.Byte();
        break;
      case 1:
        timestamp = in.Word(8);
        break;
      default:
        timestamp = static_cast<uint64_t>(wpi::nt::Now()) + in.Word(2);
        break;
    }
    const uint8_t typeByte = in.Byte();
    const uint64_t bits = in.Word(8);
    // 0 to 7; it sets both the array lengths and how many bytes the string and raw forms take, and
    // every element repeats the same bits.
    const size_t count = in.Byte() % 8;
    std::vector<double> doubles(count, std::bit_cast<double>(bits));
    std::vector<int64_t> integers(count, static_cast<int64_t>(bits));
    std::vector<int> booleans(count, static_cast<int>(bits & 1));
    // Only the low 32 bits of `bits` form the float.
    std::vector<float> floats(count, std::bit_cast<float>(static_cast<uint32_t>(bits)));
    const std::span<const uint8_t> bytes = in.Bytes(count);
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::vector<std::string_view> strings(count, text);
    wire::WireValue value;
    // Values 0 to 10, where 10 falls to the string array; with a count of 0 the float case uses
    // 0.0 and the arrays are empty.
    switch (typeByte % 11) {
      case 0:
        value = wire::WireValue::Boolean((bits & 1) != 0);
        break;
      case 1:
        value = wire::WireValue::Double(std::bit_cast<double>(bits));
        break;
      case 2:
        value = wire::WireValue::Int(static_cast<int64_t>(bits));
        break;
      case 3:
        value = wire::WireValue::Float(floats.empty() ? 0.0f : floats[0]);
        break;
      case 4:
        value = wire::WireValue::String(text);
        break;
      case 5:
        value = wire::WireValue::Raw(bytes);
        break;
      case 6:
        value = wire::WireValue::BooleanArray(booleans);
        break;
      case 7:
        value = wire::WireValue::DoubleArray(doubles);
        break;
      case 8:
        value = wire::WireValue::IntArray(integers);
        break;
      case 9:
        value = wire::WireValue::FloatArray(floats);
        break;
      default:
        value = wire::WireValue::StringArray(strings);
        break;
    }
    wire::AppendBinaryMessage(m_binary, id, timestamp, value);
  }

  // What the program does meanwhile.
  void Local(Reader& in, unsigned param) {
    // Parameter 0 sets the publisher's value from the next byte, 1 releases the publisher, 2
    // subscribes to a chosen name with no fixed type, and 3 to 7 flush the instance.
    switch (param) {
      case 0:
        if (m_publisher != 0) {
          wpi::nt::SetEntryValue(m_publisher, Value::MakeDouble(static_cast<double>(in.Byte())));
        }
        break;
      case 1:
        if (m_publisher != 0) {
          wpi::nt::Release(m_publisher);
          // Removed from the handle list too, so the destructor and the final reads never touch
          // the released handle.
          std::erase(m_handles, m_publisher);
          m_publisher = 0;
        }
        break;
      case 2: {
        const auto topic =
            wpi::nt::GetTopic(m_inst.GetHandle(), kNames[in.Byte() % std::size(kNames)]);
        // Only a nonzero handle is kept for later reads and release.
        const auto sub = wpi::nt::Subscribe(topic, wpi::nt::NT_UNASSIGNED, "");
        if (sub != 0) m_handles.push_back(sub);
        break;
      }
      default:
        m_inst.Flush();
        break;
    }
  }

  NetworkTableInstance m_inst;
  net::NetworkMode* m_client = nullptr;
  std::vector<wpi::nt::NT_Handle> m_handles;
  std::vector<wpi::nt::NT_Listener> m_listeners;
  wpi::nt::NT_Publisher m_publisher = 0;
  nlohmann::json m_text = nlohmann::json::array();
  pyx::util::SmallByteBuffer<256> m_binary;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Created and installed once per process and never freed, so every input shares the same
  // backend.
  static Backend* backend = [] {
    auto* b = new Backend;
    net::SetNetworkBackend(b);
    return b;
  }();
  // With no bytes there is no set-up byte to read.
  if (size == 0) return 0;
  Reader in{data, size};
  Session session(*backend, in.Byte());
  // Without a client there is nothing to deliver frames to, so the operations are skipped.
  if (session.ready()) session.Run(in);
  return 0;
}
