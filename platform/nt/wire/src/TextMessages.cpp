/*
 * Turns JSON text frames into typed client or server messages, and builds such frames from
 * messages. ParseFrame checks the frame's size and bracket depth, parses it with nlohmann::json
 * without exceptions, and requires the root to be an array. It hands each element's method and
 * params to ParseClient or ParseServer, which read fields through Params within the bounds of
 * TextLimits. A bad element is skipped and counted in the TextParseReport while the rest are kept.
 * On the way out, a ToJson overload per message type builds the object, and TextFrameWriter keeps
 * its text a closed array after every add.
 */
#include "pyx/nt/wire/TextMessages.h"

#include <cmath>
#include <limits>

namespace pyx::nt::wire {
namespace {

using nlohmann::json;

// Whether the brackets of `text` nest at most `limit` deep, strings excepted. Checked before
// parsing, so that no parser state or tree grows with a hostile depth.
bool NestsWithin(std::string_view text, size_t limit) noexcept {
  // Closing brackets at depth 0 are ignored, so stray "]" characters cannot make room for deeper
  // nesting later.
  size_t depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    // Inside a string, a backslash makes the next character plain, so \" does not end the string
    // and brackets in strings never count.
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // With limit 2, "[[[" fails at the third '[' once depth reaches 3.
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  // Unbalanced or unclosed text still passes here; the JSON parse rejects it afterwards.
  return true;
}

// Reads params fields; each returns false when the field is missing or of the wrong kind.
struct Params {
  // Both are references into the parsed frame and the caller's limits, so a Params lives only for
  // one element inside ParseFrame.
  const json& params;
  const TextLimits& limits;

  const json* Field(const char* key) const {
    const auto it = params.find(key);
    return it == params.end() ? nullptr : &*it;
  }

  // Accepts a signed integer, or an unsigned one up to INT64_MAX; 2^63 and any floating value such
  // as 1.0 are rejected.
  bool Int(const char* key, int64_t& out) const {
    const json* field = Field(key);
    if (field == nullptr) return false;
    if (field->is_number_integer() && !field->is_number_unsigned()) {
      out = field->get<int64_t>();
      return true;
    }
    if (field->is_number_unsigned()) {
      const auto value = field->get<uint64_t>();
      if (value > uint64_t{std::numeric_limits<int64_t>::max()}) return false;
      out = static_cast<int64_t>(value);
      return true;
    }
    return false;
  }

  // A string longer than maxBytes (counted in bytes) rejects the field rather than being cut.
  bool String(const char* key, size_t maxBytes, std::string& out) const {
    const json* field = Field(key);
    if (field == nullptr || !field->is_string()) return false;
    const auto& value = field->get_ref<const std::string&>();
    if (value.size() > maxBytes) return false;
    out = value;
    return true;
  }

  // An object-valued field; `optional` lets a missing field stand for an empty object.
  bool Object(const char* key, bool optional, json& out) const {
    const json* field = Field(key);
    if (field == nullptr) return optional;
    if (!field->is_object()) return false;
    out = *field;
    return true;
  }

  // A missing or non-boolean key leaves `out` as it was, so the caller's default stands.
  void Bool(const json& object, const char* key, bool& out) const {
    const auto it = object.find(key);
    if (it != object.end() && it->is_boolean()) out = it->get<bool>();
  }
};

// The parse of one message: a message, or the reason it was skipped.
template <typename Message>
struct Parsed {
  std::optional<Message> message;
  const char* problem = "";
};

template <typename Message>
Parsed<Message> Reject(const char* problem) {
  return {std::nullopt, problem};
}

// Matches the method exactly; an unknown method rejects only this element, and the frame's other
// messages are still kept.
Parsed<ClientMessage> ParseClient(std::string_view method, const Params& p) {
  if (method == "publish") {
    PublishMessage m;
    // A missing optional properties field leaves m.properties at its default; ToJson writes an
    // empty object for any non-object.
    if (!p.String("name", p.limits.maxNameBytes, m.name) || !p.Int("pubuid", m.pubuid) ||
        !p.String("type", p.limits.maxTypeBytes, m.type) ||
        !p.Object("properties", true, m.properties)) {
      return Reject<ClientMessage>("malformed publish");
    }
    return {std::move(m)};
  }
  if (method == "unpublish") {
    UnpublishMessage m;
    if (!p.Int("pubuid", m.pubuid)) return Reject<ClientMessage>("malformed unpublish");
    return {m};
  }
  if (method == "setproperties") {
    SetPropertiesMessage m;
    if (!p.String("name", p.limits.maxNameBytes, m.name) || !p.Object("update", false, m.update)) {
      return Reject<ClientMessage>("malformed setproperties");
    }
    return {std::move(m)};
  }
  if (method == "subscribe") {
    SubscribeMessage m;
    const json* topics = p.Field("topics");
    // The count is checked before reserve, so a huge topics array cannot size the vector.
    if (!p.Int("subuid", m.subuid) || topics == nullptr || !topics->is_array() ||
        topics->size() > p.limits.maxTopics) {
      return Reject<ClientMessage>("malformed subscribe");
    }
    m.topics.reserve(topics->size());
    // One topic that is not a string, or is too long, rejects the whole subscribe.
    for (const json& topic : *topics) {
      if (!topic.is_string() ||
          topic.get_ref<const std::string&>().size() > p.limits.maxNameBytes) {
        return Reject<ClientMessage>("malformed subscribe topic");
      }
      m.topics.push_back(topic.get<std::string>());
    }
    // Options of the wrong kind keep their defaults rather than losing the subscription.
    if (const json* options = p.Field("options"); options != nullptr && options->is_object()) {
      if (const auto it = options->find("periodic"); it != options->end() && it->is_number()) {
        const double periodic = it->get<double>();
        // A negative or non-finite period is ignored and the default is kept.
        if (std::isfinite(periodic) && periodic >= 0) m.options.periodic = periodic;
      }
      p.Bool(*options, "all", m.options.all);
      p.Bool(*options, "topicsonly", m.options.topicsOnly);
      p.Bool(*options, "prefix", m.options.prefix);
    }
    return {std::move(m)};
  }
  if (method == "unsubscribe") {
    UnsubscribeMessage m;
    if (!p.Int("subuid", m.subuid)) return Reject<ClientMessage>("malformed unsubscribe");
    return {m};
  }
  return Reject<ClientMessage>("unknown method");
}

Parsed<ServerMessage> ParseServer(std::string_view method, const Params& p) {
  if (method == "announce") {
    AnnounceMessage m;
    if (!p.String("name", p.limits.maxNameBytes, m.name) || !p.Int("id", m.id) ||
        !p.String("type", p.limits.maxTypeBytes, m.type) ||
        !p.Object("properties", true, m.properties)) {
      return Reject<ServerMessage>("malformed announce");
    }
    // pubuid is optional, but when present it must be a valid integer, or the whole announce is
    // rejected.
    if (p.Field("pubuid") != nullptr) {
      int64_t pubuid = 0;
      if (!p.Int("pubuid", pubuid)) return Reject<ServerMessage>("malformed announce pubuid");
      m.pubuid = pubuid;
    }
    return {std::move(m)};
  }
  if (method == "unannounce") {
    UnannounceMessage m;
    if (!p.String("name", p.limits.maxNameBytes, m.name) || !p.Int("id", m.id)) {
      return Reject<ServerMessage>("malformed unannounce");
    }
    return {std::move(m)};
  }
  if (method == "properties") {
    PropertiesMessage m;
    if (!p.String("name", p.limits.maxNameBytes, m.name) || !p.Object("update", false, m.update)) {
      return Reject<ServerMessage>("malformed properties");
    }
    p.Bool(p.params, "ack", m.ack);
    return {std::move(m)};
  }
  return Reject<ServerMessage>("unknown method");
}

// Frame-level problems set frameIgnored and append nothing. Element-level problems only raise
// `ignored`. Messages are appended to `out`, which is never cleared here.
template <typename Message, typename ParseOne>
TextParseReport ParseFrame(std::string_view frame, std::vector<Message>& out,
                           const TextLimits& limits, ParseOne parseOne) {
  TextParseReport report;
  auto ignoreFrame = [&](const char* problem) {
    report.frameIgnored = true;
    report.problem = problem;
    return report;
  };
  // Both cheap checks run before parsing, so an oversized or deeply nested frame never reaches the
  // parser.
  if (frame.size() > limits.maxFrameBytes) return ignoreFrame("text frame too large");
  if (!NestsWithin(frame, limits.maxDepth)) return ignoreFrame("JSON nested too deep");
  // No callback and allow_exceptions false: bad JSON yields a discarded value instead of a throw.
  const json root = json::parse(frame.begin(), frame.end(), nullptr, false);
  if (root.is_discarded()) return ignoreFrame("not JSON");
  if (!root.is_array()) return ignoreFrame("not a JSON array");

  auto skip = [&](const char* problem) {
    // Only the first element's problem is kept in report.problem; every skip is counted.
    if (report.ignored++ == 0) report.problem = problem;
  };
  size_t seen = 0;
  for (const json& element : root) {
    // With maxMessages 3 and 5 elements, the fourth element finds seen == 3, so ignored grows by 2
    // and the loop stops. An earlier problem is kept over the limit's own.
    if (seen++ == limits.maxMessages) {
      report.ignored += root.size() - limits.maxMessages;
      if (report.problem[0] == '\0') report.problem = "too many messages in one frame";
      break;
    }
    if (!element.is_object()) {
      skip("message is not an object");
      continue;
    }
    const auto method = element.find("method");
    const auto params = element.find("params");
    if (method == element.end() || !method->is_string() || params == element.end() ||
        !params->is_object()) {
      skip("message without method or params");
      continue;
    }
    Parsed<Message> parsed =
        parseOne(method->template get_ref<const std::string&>(), Params{*params, limits});
    if (!parsed.message) {
      skip(parsed.problem);
      continue;
    }
    // Only accepted messages are pushed, in frame order.
    out.push_back(std::move(*parsed.message));
  }
  return report;
}

// The static empty object lets a reference be returned when the value is null or of another kind.
const json& ObjectOrEmpty(const json& value) {
  static const json kEmpty = json::object();
  return value.is_object() ? value : kEmpty;
}

json ToJson(const PublishMessage& m) {
  return {{"method", "publish"},
          {"params",
           {{"name", m.name},
            {"pubuid", m.pubuid},
            {"type", m.type},
            {"properties", ObjectOrEmpty(m.properties)}}}};
}
json ToJson(const UnpublishMessage& m) {
  return {{"method", "unpublish"}, {"params", {{"pubuid", m.pubuid}}}};
}
json ToJson(const SetPropertiesMessage& m) {
  return {{"method", "setproperties"},
          {"params", {{"name", m.name}, {"update", ObjectOrEmpty(m.update)}}}};
}
// All four options are always written, defaults included.
json ToJson(const SubscribeMessage& m) {
  return {{"method", "subscribe"},
          {"params",
           {{"topics", m.topics},
            {"subuid", m.subuid},
            {"options",
             {{"periodic", m.options.periodic},
              {"all", m.options.all},
              {"topicsonly", m.options.topicsOnly},
              {"prefix", m.options.prefix}}}}}};
}
json ToJson(const UnsubscribeMessage& m) {
  return {{"method", "unsubscribe"}, {"params", {{"subuid", m.subuid}}}};
}
json ToJson(const AnnounceMessage& m) {
  json params = {{"name", m.name},
                 {"id", m.id},
                 {"type", m.type},
                 {"properties", ObjectOrEmpty(m.properties)}};
  // pubuid is written only when present, matching the optional read in ParseServer.
  if (m.pubuid) params["pubuid"] = *m.pubuid;
  return {{"method", "announce"}, {"params", std::move(params)}};
}
json ToJson(const UnannounceMessage& m) {
  return {{"method", "unannounce"}, {"params", {{"name", m.name}, {"id", m.id}}}};
}
json ToJson(const PropertiesMessage& m) {
  json params = {{"name", m.name}, {"update", ObjectOrEmpty(m.update)}};
  // The ack key appears only when true; ParseServer leaves ack unchanged when the key is absent.
  if (m.ack) params["ack"] = true;
  return {{"method", "properties"}, {"params", std::move(params)}};
}

}  // namespace

// Appends to `out`; the caller clears it between frames if needed.
TextParseReport ParseClientMessages(std::string_view frame, std::vector<ClientMessage>& out,
                                    const TextLimits& limits) {
  return ParseFrame(frame, out, limits, ParseClient);
}

TextParseReport ParseServerMessages(std::string_view frame, std::vector<ServerMessage>& out,
                                    const TextLimits& limits) {
  return ParseFrame(frame, out, limits, ParseServer);
}

void TextFrameWriter::Add(const ClientMessage& message) {
  // std::visit calls the ToJson overload of whichever message type the variant holds.
  AddObject(std::visit([](const auto& m) { return ToJson(m); }, message));
}

void TextFrameWriter::Add(const ServerMessage& message) {
  AddObject(std::visit([](const auto& m) { return ToJson(m); }, message));
}

// After a first add the text is "[{a}]". A second add turns the ']' into ',' and appends "{b}]",
// giving "[{a},{b}]".
void TextFrameWriter::AddObject(const json& object) {
  // The text always ends with the closing bracket, so that Finish only has to return it.
  if (m_count == 0) {
    // Not `m_text = "["`: g++ 12 at -O3 reports a false overlap (-Wrestrict) inside the
    // string's replace for that assignment.
    m_text.clear();
    m_text.push_back('[');
  } else {
    m_text.back() = ',';
  }
  // The replace handler swaps invalid UTF-8 in strings for U+FFFD instead of throwing.
  m_text += object.dump(-1, ' ', false, json::error_handler_t::replace);
  m_text += ']';
  ++m_count;
}

bool TextFrameWriter::TryAdd(const ClientMessage& message, size_t maxBytes) {
  return TryAddObject(std::visit([](const auto& m) { return ToJson(m); }, message), maxBytes);
}

bool TextFrameWriter::TryAdd(const ServerMessage& message, size_t maxBytes) {
  return TryAddObject(std::visit([](const auto& m) { return ToJson(m); }, message), maxBytes);
}

// The size is checked before the text changes, so a false return leaves the frame as it was. With
// an empty writer and a 10-byte object, after is 12. With text "[{x}]" (5 bytes) and a 3-byte
// object, after is 9, the size of "[{x},{y}]".
bool TextFrameWriter::TryAddObject(const json& message, size_t maxBytes) {
  const std::string object = message.dump(-1, ' ', false, json::error_handler_t::replace);
  // "[" + object + "]", or a comma and the object in place of the closing bracket.
  const size_t after = (m_count == 0 ? 2 : m_text.size() + 1) + object.size();
  if (after > maxBytes) return false;
  if (m_count == 0) {
    m_text.clear();
    m_text.push_back('[');
  } else {
    m_text.back() = ',';
  }
  m_text += object;
  m_text += ']';
  ++m_count;
  return true;
}

std::string_view TextFrameWriter::Finish() {
  // Finish resets neither the text nor the count, so later adds extend the same array. The
  // returned view points into m_text.
  if (m_count == 0) m_text = "[]";
  return m_text;
}

}  // namespace pyx::nt::wire
