// Parses arbitrary text as a frame of client and of server messages; whatever parses must
// survive being written and parsed again, message for message.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "pyx/nt/wire/TextMessages.h"

namespace wire = pyx::nt::wire;

namespace {

template <typename Message, typename ParseFn>
void RoundTrip(std::string_view frame, ParseFn parse) {
  std::vector<Message> messages;
  parse(frame, messages, wire::TextLimits{});
  if (messages.empty()) return;
  wire::TextFrameWriter writer;
  for (const Message& m : messages) writer.Add(m);
  std::vector<Message> again;
  const wire::TextParseReport report = parse(writer.Finish(), again, wire::TextLimits{});
  if (!report.clean() || again.size() != messages.size()) std::abort();
  for (size_t i = 0; i < messages.size(); ++i) {
    if (again[i].index() != messages[i].index()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  RoundTrip<wire::ClientMessage>(frame, [](std::string_view f, auto& out, const auto& limits) {
    return wire::ParseClientMessages(f, out, limits);
  });
  RoundTrip<wire::ServerMessage>(frame, [](std::string_view f, auto& out, const auto& limits) {
    return wire::ParseServerMessages(f, out, limits);
  });
  return 0;
}
