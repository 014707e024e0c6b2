// The C++ side of the interoperability check (interop.mjs): reads captured streams and
// MessagePack frames produced by independent implementations and prints what our codecs make
// of them, one line per event; writes our own encodings for the other side to read.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "pyx/net/websocket/Frame.h"
#include "pyx/net/websocket/Handshake.h"
#include "pyx/net/websocket/HttpHeadParser.h"
#include "pyx/nt/wire/BinaryMessages.h"
#include "pyx/nt/wire/Protocol.h"

namespace {

namespace ws = pyx::net::ws;
namespace wire = pyx::nt::wire;

// Reads the whole file as bytes; a file that cannot be opened yields an empty vector, since the
// stream iterator then starts at its end.
std::vector<uint8_t> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// kNeedMore falls through to "none"; PrintFrames stops on it before printing, so that name appears
// only for a value outside the enum.
const char* KindName(ws::FrameEvent::Kind kind) {
  switch (kind) {
    case ws::FrameEvent::Kind::kText:
      return "text";
    case ws::FrameEvent::Kind::kBinary:
      return "binary";
    case ws::FrameEvent::Kind::kPing:
      return "ping";
    case ws::FrameEvent::Kind::kPong:
      return "pong";
    case ws::FrameEvent::Kind::kClose:
      return "close";
    case ws::FrameEvent::Kind::kError:
      return "error";
    case ws::FrameEvent::Kind::kNeedMore:
      break;
  }
  return "none";
}

// "kind code length sum": the byte sum stands in for long payloads; short texts are printed.
void PrintFrames(ws::Endpoint self, std::span<uint8_t> input) {
  ws::FrameParser parser(self);
  for (;;) {
    // Parsing stops at kNeedMore, when no complete frame is left, and after the first error, so
    // nothing past a broken frame is reported.
    const ws::FrameEvent event = parser.Next(input);
    if (event.kind == ws::FrameEvent::Kind::kNeedMore) break;
    // Example: a payload "ab" prints length 2 and sum 195 (97 + 98).
    unsigned long sum = 0;
    for (uint8_t b : event.payload) sum += b;
    std::cout << KindName(event.kind) << ' ' << event.closeCode << ' ' << event.payload.size()
              << ' ' << sum;
    // Payloads of up to 32 bytes are also printed as text, so short messages can be compared
    // directly.
    if (event.payload.size() <= 32) std::cout << ' ' << event.text();
    std::cout << '\n';
    if (event.kind == ws::FrameEvent::Kind::kError) break;
  }
}

// Parses the head at the start of `stream`; returns the bytes after it.
std::span<uint8_t> ParseHead(ws::HttpHeadParser& parser, std::vector<uint8_t>& stream) {
  size_t consumed = 0;
  // On an incomplete or malformed head the caller gets no frames, but it still answers or checks
  // whatever head the parser holds.
  if (parser.Feed(stream, consumed) != ws::HttpHeadParser::Status::kComplete) {
    std::cout << "head error " << parser.problem() << '\n';
    return {};
  }
  // The span points into `stream`, so the caller must keep that vector alive while using it.
  return std::span<uint8_t>(stream).subspan(consumed);
}

void PrintValue(const wire::WireValue& v) {
  auto list = [](const auto& items) {
    // Comma-separated with no trailing comma: items 1, 2, 3 print as 1,2,3.
    for (size_t i = 0; i < items.size(); ++i) std::cout << (i ? "," : "") << items[i];
  };
  switch (v.type) {
    case wire::WireType::kBoolean:
      std::cout << (v.boolean ? "true" : "false");
      break;
    case wire::WireType::kDouble:
      std::cout << v.number;
      break;
    case wire::WireType::kInt:
      std::cout << v.integer;
      break;
    case wire::WireType::kFloat:
      std::cout << v.single;
      break;
    case wire::WireType::kString:
      std::cout << v.string;
      break;
    case wire::WireType::kRaw:
      // Copied to int so each byte prints as a number instead of as a character.
      list(std::vector<int>(v.raw.begin(), v.raw.end()));
      break;
    case wire::WireType::kBooleanArray:
      list(v.booleans);
      break;
    case wire::WireType::kDoubleArray:
      list(v.doubles);
      break;
    case wire::WireType::kIntArray:
      list(v.integers);
      break;
    case wire::WireType::kFloatArray:
      list(v.floats);
      break;
    case wire::WireType::kStringArray:
      list(v.strings);
      break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Exit code 2 means bad usage.
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  // This mode needs no file, so it is handled before the argument check below.
  if (mode == "protocols") {
    // What our client offers, most preferred first.
    for (std::string_view protocol : wire::kClientSubprotocols) std::cout << protocol << '\n';
    return 0;
  }
  if (argc < 3) return 2;
  if (mode == "server-stream") {
    // What a client sent: its upgrade request, then masked frames.
    std::vector<uint8_t> stream = ReadFile(argv[2]);
    ws::HttpHeadParser parser(ws::HttpHeadParser::Kind::kRequest);
    const std::span<uint8_t> frames = ParseHead(parser, stream);
    const ws::UpgradeAnswer answer =
        ws::AnswerUpgrade(parser.head(), wire::kResourcePrefix, wire::kServerSubprotocols);
    // Prints status, subprotocol and resource, each after a space, so an empty subprotocol shows
    // as a double space.
    std::cout << "upgrade " << answer.status << ' ' << answer.subprotocol << ' ' << answer.resource
              << '\n';
    PrintFrames(ws::Endpoint::kServer, frames);
  } else if (mode == "client-stream" && argc == 4) {
    // What a server sent back to our request with key argv[3].
    std::vector<uint8_t> stream = ReadFile(argv[2]);
    ws::HttpHeadParser parser(ws::HttpHeadParser::Kind::kResponse);
    const std::span<uint8_t> frames = ParseHead(parser, stream);
    const ws::UpgradeOutcome outcome =
        ws::CheckUpgradeResponse(parser.head(), argv[3], wire::kClientSubprotocols);
    std::cout << "upgrade " << (outcome.accepted ? "accepted " : "refused ") << outcome.subprotocol
              << '\n';
    PrintFrames(ws::Endpoint::kClient, frames);
  } else if (mode == "request") {
    // Our upgrade request to host:port argv[2]: the key on the first line, then the request.
    const std::string key = ws::MakeClientKey();
    // The key comes first so it can be passed as argv[3] to a later client-stream run that checks
    // the server's reply.
    std::cout << key << '\n'
              << ws::FormatUpgradeRequest(
                     argv[2],
                     std::string(wire::kResourcePrefix) + ws::PercentEncode("interop client"),
                     wire::kClientSubprotocols, key);
  } else if (mode == "decode") {
    const std::vector<uint8_t> frame = ReadFile(argv[2]);
    wire::BinaryDecoder decoder(frame);
    wire::BinaryMessage message;
    // kStopped ends the decoding; any other problem is printed, and decoding goes on with the next
    // message.
    for (wire::BinaryStatus status; (status = decoder.Next(message)) != wire::BinaryStatus::kEnd;) {
      if (status != wire::BinaryStatus::kMessage) {
        std::cout << "problem " << decoder.problem() << '\n';
        if (status == wire::BinaryStatus::kStopped) break;
        continue;
      }
      std::cout << message.id << ' ' << message.timestamp << ' '
                << wire::TypeStringOf(message.value.type) << ' ';
      PrintValue(message.value);
      std::cout << '\n';
    }
  } else if (mode == "encode") {
    // Values chosen for the other side's decoder: negative integers, one needing more than 32
    // bits, and a non-ASCII string. A timestamp of 5000000000, also past 32 bits, follows below.
    static const double kDoubles[] = {1, 2.5};
    static const int64_t kInts[] = {-1, 300, -5000000000};
    static const float kFloats[] = {0.5f};
    static const std::string_view kStrings[] = {"a", "b\xC3\xA9"};
    static const int kBools[] = {1, 0};
    static const uint8_t kRaw[] = {9, 8, 7};
    pyx::util::SmallByteBuffer<256> out;
    wire::AppendBinaryMessage(out, 1, 100, wire::WireValue::Double(3));
    wire::AppendBinaryMessage(out, 2, 5000000000, wire::WireValue::Int(-70000));
    wire::AppendBinaryMessage(out, 3, 0, wire::WireValue::Float(0.25f));
    wire::AppendBinaryMessage(out, 4, 1, wire::WireValue::String("h\xC3\xA9llo"));
    wire::AppendBinaryMessage(out, 5, 1, wire::WireValue::Raw(kRaw));
    wire::AppendBinaryMessage(out, 6, 1, wire::WireValue::DoubleArray(kDoubles));
    wire::AppendBinaryMessage(out, 7, 1, wire::WireValue::IntArray(kInts));
    wire::AppendBinaryMessage(out, 8, 1, wire::WireValue::FloatArray(kFloats));
    wire::AppendBinaryMessage(out, 9, 1, wire::WireValue::StringArray(kStrings));
    wire::AppendBinaryMessage(out, 10, 1, wire::WireValue::BooleanArray(kBools));
    wire::AppendBinaryMessage(out, 11, 1, wire::WireValue::Boolean(true));
    // The time-sync message goes through the same encoder under kTimeSyncId, carrying an Int
    // value.
    wire::AppendBinaryMessage(out, wire::kTimeSyncId, 12345, wire::WireValue::Int(987654321));
    std::ofstream(argv[2], std::ios::binary)
        .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  } else {
    // An unknown mode, or client-stream without its key argument, is a usage error.
    return 2;
  }
  return 0;
}
