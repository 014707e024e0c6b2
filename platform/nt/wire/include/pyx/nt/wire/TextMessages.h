#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace pyx::nt::wire {

// Seconds between value sends of a subscription that names no period.
inline constexpr double kDefaultPeriodicSeconds = 0.1;

// Limits on a received text frame. A frame beyond the size or depth limits is ignored whole;
// messages beyond the count, and messages with over-long strings or topic lists, are ignored
// one by one.
inline constexpr size_t kMaxTextFrameBytes = size_t{4} << 20;
inline constexpr size_t kMaxMessagesPerFrame = 16384;
inline constexpr size_t kMaxTopicNameBytes = 4096;
inline constexpr size_t kMaxTypeStringBytes = 1024;
inline constexpr size_t kMaxTopicsPerSubscribe = 4096;
inline constexpr size_t kMaxJsonDepth = 32;

struct TextLimits {
  size_t maxFrameBytes = kMaxTextFrameBytes;
  size_t maxMessages = kMaxMessagesPerFrame;
  size_t maxNameBytes = kMaxTopicNameBytes;
  size_t maxTypeBytes = kMaxTypeStringBytes;
  size_t maxTopics = kMaxTopicsPerSubscribe;
  size_t maxDepth = kMaxJsonDepth;
};

// --- Client to server ----------------------------------------------------------------------

struct PublishMessage {
  std::string name;
  int64_t pubuid = 0;
  std::string type;
  nlohmann::json properties = nlohmann::json::object();
};

struct UnpublishMessage {
  int64_t pubuid = 0;
};

struct SetPropertiesMessage {
  std::string name;
  nlohmann::json update = nlohmann::json::object();  // a null value deletes that property
};

struct SubscribeOptions {
  double periodic = kDefaultPeriodicSeconds;
  bool all = false;         // every value, not only the latest of each period
  bool topicsOnly = false;  // announcements only, no values
  bool prefix = false;      // topic entries are name prefixes

  bool operator==(const SubscribeOptions&) const = default;
};

struct SubscribeMessage {
  std::vector<std::string> topics;
  int64_t subuid = 0;
  SubscribeOptions options;
};

struct UnsubscribeMessage {
  int64_t subuid = 0;
};

using ClientMessage = std::variant<PublishMessage, UnpublishMessage, SetPropertiesMessage,
                                   SubscribeMessage, UnsubscribeMessage>;

// --- Server to client ----------------------------------------------------------------------

struct AnnounceMessage {
  std::string name;
  int64_t id = 0;
  std::string type;
  nlohmann::json properties = nlohmann::json::object();
  std::optional<int64_t> pubuid;  // set when it answers this client's publish
};

struct UnannounceMessage {
  std::string name;
  int64_t id = 0;
};

struct PropertiesMessage {
  std::string name;
  nlohmann::json update = nlohmann::json::object();
  bool ack = false;  // true when it answers this client's setproperties
};

using ServerMessage = std::variant<AnnounceMessage, UnannounceMessage, PropertiesMessage>;

// --- Parsing -------------------------------------------------------------------------------

// What a parse left out. Nothing is thrown: a frame that is not a JSON array (or is beyond
// the limits) yields no message, and each element that is not a well-formed message of the
// expected direction is counted and skipped.
struct TextParseReport {
  bool frameIgnored = false;  // the frame as a whole was unusable
  size_t ignored = 0;         // messages skipped inside a usable frame
  const char* problem = "";   // the first problem seen, for a diagnostic line

  bool clean() const noexcept { return !frameIgnored && ignored == 0; }
};

// Appends the messages of a text frame to `out`, in order.
TextParseReport ParseClientMessages(std::string_view frame, std::vector<ClientMessage>& out,
                                    const TextLimits& limits = {});
TextParseReport ParseServerMessages(std::string_view frame, std::vector<ServerMessage>& out,
                                    const TextLimits& limits = {});

// --- Encoding ------------------------------------------------------------------------------

// Collects messages into one text frame, "[{...},{...}]". Strings that are not valid UTF-8
// are sent with U+FFFD in place of the bad bytes, since JSON must be Unicode.
class TextFrameWriter {
 public:
  void Add(const ClientMessage& message);
  void Add(const ServerMessage& message);
  // Adds the message unless the frame would then be longer than `maxBytes`; false (and
  // nothing added) then.
  bool TryAdd(const ClientMessage& message, size_t maxBytes);
  bool TryAdd(const ServerMessage& message, size_t maxBytes);

  bool empty() const noexcept { return m_count == 0; }
  size_t count() const noexcept { return m_count; }
  // Bytes of the frame so far, and what its buffer holds.
  size_t size() const noexcept { return m_count == 0 ? 2 : m_text.size(); }
  size_t capacity() const noexcept { return m_text.capacity(); }
  // The frame with everything added so far; valid until the next Add or Clear.
  std::string_view Finish();
  // Starts a new frame, keeping the buffer's capacity.
  void Clear() noexcept {
    m_text.clear();
    m_count = 0;
  }

 private:
  void AddObject(const nlohmann::json& object);
  bool TryAddObject(const nlohmann::json& object, size_t maxBytes);

  std::string m_text;
  size_t m_count = 0;
};

}  // namespace pyx::nt::wire
