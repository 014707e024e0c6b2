/*
 * Decodes the tags the driver station sends over TCP, encodes the frames the daemon sends back,
 * and runs the daemon's side of that connection. Every outbound frame starts with a big-endian
 * 16-bit length that counts the id byte and the body but not the length field itself, so a zero
 * length is the keep-alive. Received chunks go through frameReader, which hands each frame's id
 * and payload to HandleTcpFrame. HandleTcpFrame decodes the payload and passes the result to the
 * callbacks, the topic server or the game-data slot. A ready tag from the peer schedules one batch
 * of answers on the daemon loop.
 */
#include "pyx/simserver/TcpLink.h"

#include <bit>
#include <new>

#include "RobotDaemonImpl.h"
#include "pyx/platform/Clock.h"
#include "pyx/platform/Log.h"
#include "pyx/schema/TruncateUtf8.h"

namespace pyx {

// The payload may lie in two pieces, `first` and then `second`, and the requested range may cross
// the join between them. For example, with a 3-byte first, offset 2 and count 4: one byte comes
// from first[2], then offset becomes 3, and three bytes come from second[0..3).
void TcpPayload::AppendTo(std::string& out, size_t offset, size_t count) const {
  const size_t end = offset + count;
  // This step is skipped when the whole range starts inside `second`.
  if (offset < first.size()) {
    const size_t upTo = end < first.size() ? end : first.size();
    out.append(reinterpret_cast<const char*>(first.data()) + offset, upTo - offset);
    offset = upTo;
  }
  // Positions in `second` are shifted back by first's size.
  if (offset < end) {
    out.append(reinterpret_cast<const char*>(second.data()) + (offset - first.size()),
               end - offset);
  }
}

// ---- Inbound ---------------------------------------------------------------------------------

namespace {

// Fixed bytes of tag 7 besides the name: its count, match type, match number, replay number.
constexpr size_t kMatchInfoFixedBytes = 5;
// Fixed bytes of one descriptor of tag 18 besides the name: flags, type, outputs, name count.
constexpr size_t kDescriptorFixedBytes = 4;

}  // namespace

// Layout: name length, the name, match type, big-endian match number, replay number. Bytes after
// the replay number are ignored.
std::optional<MatchInfo> DecodeMatchInfoTag(const TcpPayload& payload) {
  if (payload.size() < kMatchInfoFixedBytes) {
    return std::nullopt;
  }
  // The length byte itself is one of the five fixed bytes, so a 3-byte name needs 8 bytes, and the
  // match type then sits at position 4.
  const size_t nameLength = payload[0];
  // This is checked before any read, so every index used below stays inside the payload.
  if (payload.size() < nameLength + kMatchInfoFixedBytes) {
    return std::nullopt;
  }
  MatchInfo info;
  // The name is cut to kMaxEventNameBytes, but pos still skips the full stated length, so the
  // fields after the name keep their place.
  payload.AppendTo(info.eventName, 1,
                   nameLength < kMaxEventNameBytes ? nameLength : kMaxEventNameBytes);
  size_t pos = 1 + nameLength;
  info.matchType = payload[pos];
  // Big-endian: bytes 0x01 and 0x2C give match 300.
  info.matchNumber = static_cast<uint16_t>(payload[pos + 1] << 8 | payload[pos + 2]);
  info.replayNumber = payload[pos + 3];
  return info;
}

// Layout: a count no larger than kMaxJoysticks, then per joystick four fixed bytes and a name of
// the stated length. Any extra bytes after the last descriptor are ignored. A count of 0 gives an
// empty result.
std::optional<JoystickDescriptors> DecodeJoystickDescriptorsTag(const TcpPayload& payload) {
  if (payload.empty() || payload[0] > kMaxJoysticks) {
    return std::nullopt;
  }
  JoystickDescriptors result;
  result.count = payload[0];
  size_t pos = 1;
  for (size_t i = 0; i < result.count; ++i) {
    // pos never passes the size here, because each earlier step was checked, so the subtraction
    // cannot wrap.
    if (payload.size() - pos < kDescriptorFixedBytes) {
      return std::nullopt;
    }
    JoystickDescriptor& d = result.descriptors[i];
    // Only bit 0 of the flags byte is read.
    d.isGamepad = (payload[pos] & 1) != 0;
    d.gamepadType = payload[pos + 1];
    d.supportedOutputs = payload[pos + 2];
    const size_t nameLength = payload[pos + 3];
    pos += kDescriptorFixedBytes;
    // A name that runs past the payload fails the whole tag instead of giving a partial
    // descriptor.
    if (payload.size() - pos < nameLength) {
      return std::nullopt;
    }
    payload.AppendTo(d.name, pos, nameLength);
    pos += nameLength;
  }
  return result;
}

// This tag never fails: the whole payload is the text, cut to kMaxTcpGameDataBytes, and an empty
// payload gives an empty text.
std::string DecodeGameDataTcpTag(const TcpPayload& payload) {
  std::string text;
  const size_t n = payload.size() < kMaxTcpGameDataBytes ? payload.size() : kMaxTcpGameDataBytes;
  payload.AppendTo(text, 0, n);
  return text;
}

// ---- Outbound --------------------------------------------------------------------------------

namespace {

using wpi::net::raw_uv_ostream;

void Put8(raw_uv_ostream& out, uint8_t v) { out.put(v); }

// All multi-byte fields go out big-endian, high byte first.
void Put16(raw_uv_ostream& out, uint16_t v) {
  const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  out.write(b, sizeof(b));
}

void Put32(raw_uv_ostream& out, uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  out.write(b, sizeof(b));
}

// This writes the high half first, so the eight bytes stay big-endian as a whole.
void Put64(raw_uv_ostream& out, uint64_t v) {
  Put32(out, static_cast<uint32_t>(v >> 32));
  Put32(out, static_cast<uint32_t>(v));
}

// The float's bit pattern is sent as a big-endian 32-bit word.
void PutFloat(raw_uv_ostream& out, float v) { Put32(out, std::bit_cast<uint32_t>(v)); }

void PutBytes(raw_uv_ostream& out, std::string_view bytes) { out << bytes; }

// A text with a 16-bit count in front.
void PutLongText(raw_uv_ostream& out, std::string_view text) {
  Put16(out, static_cast<uint16_t>(text.size()));
  PutBytes(out, text);
}

// A text with a one-byte count in front; the caller has cut it to 255 bytes.
void PutShortText(raw_uv_ostream& out, std::string_view text) {
  Put8(out, static_cast<uint8_t>(text.size()));
  PutBytes(out, text);
}

// The 16-bit length covers the id byte plus the body that the caller writes next, so callers pass
// 1 + body size through their Fixed constants.
void PutHeader(raw_uv_ostream& out, size_t length, uint8_t id) {
  Put16(out, static_cast<uint16_t>(length));
  Put8(out, id);
}

// Microseconds as seconds: divided in double precision, then rounded to a float.
float ReportSeconds(int64_t timeUs) {
  // The double division keeps microsecond detail for large times before the single rounding to
  // float.
  return static_cast<float>(static_cast<double>(timeUs) / 1'000'000.0);
}

// Microseconds as seconds: converted to a float first, then divided in single precision.
float UptimeSeconds(uint64_t us) { return static_cast<float>(us) / 1'000'000.0F; }

constexpr size_t kConsoleLineFixed = 7;    // id, time, sequence
// 1 id + 4 time + 2 sequence + 2 count + 4 code + 1 flags + three 2-byte text counts = 20.
constexpr size_t kErrorInfoFixed = 20;     // id, time, sequence, count, code, flags, 3 counts
constexpr size_t kCrashInfoFixed = 11;     // id, time, 3 counts
constexpr size_t kUptimeLength = 9;        // id, 2 floats
constexpr size_t kAlertIdFixed = 9;        // id, alert id
constexpr size_t kAlertActiveLength = 17;  // id, alert id, value
constexpr size_t kShortVersionFixed = 7;   // id, number, 2 counts
constexpr size_t kDeviceVersionFixed = 8;  // id, type, device id, 2 counts
constexpr size_t kOpModeEntryFixed = 19;   // 3 counts, hash, 2 colours

void PrintTagTooLong() { pyx::util::PrintOut("Tag too long\n"); }

}  // namespace

// A bare zero length with no id byte.
void EncodeKeepAliveFrame(raw_uv_ostream& out) { Put16(out, 0); }

void EncodeConsoleLineTag(raw_uv_ostream& out, std::string_view line, int64_t timeUs,
                          uint16_t sequence) {
  // The line is cut at a UTF-8 boundary, so this tag never fails. An over-long line loses its
  // tail.
  const std::string_view cut = TruncateUtf8(line, kMaxConsoleLineBytes);
  PutHeader(out, kConsoleLineFixed + cut.size(), kTcpTagConsoleLine);
  PutFloat(out, ReportSeconds(timeUs));
  Put16(out, sequence);
  PutBytes(out, cut);
}

bool EncodeErrorInfoTag(raw_uv_ostream& out, const ErrorInfo& report, int64_t timeUs,
                        uint16_t sequence) {
  // The three texts keep their full size. The length is checked before anything is written, so a
  // refused report leaves `out` untouched.
  const size_t length =
      kErrorInfoFixed + report.details.size() + report.location.size() + report.callStack.size();
  if (length > kMaxTcpFrameLength) {
    PrintTagTooLong();
    return false;
  }
  PutHeader(out, length, kTcpTagErrorInfo);
  PutFloat(out, ReportSeconds(timeUs));
  Put16(out, sequence);
  // The occurrence count is always sent as 0.
  Put16(out, 0);  // occurrence count
  Put32(out, static_cast<uint32_t>(report.errorCode));
  Put8(out, report.isError ? 1 : 0);
  PutLongText(out, report.details);
  PutLongText(out, report.location);
  PutLongText(out, report.callStack);
  return true;
}

bool EncodeProgramCrashInfoTag(raw_uv_ostream& out, const ProgramCrashInfo& report,
                               int64_t timeUs) {
  const size_t length =
      kCrashInfoFixed + report.details.size() + report.location.size() + report.callStack.size();
  if (length > kMaxTcpFrameLength) {
    PrintTagTooLong();
    return false;
  }
  PutHeader(out, length, kTcpTagProgramCrashInfo);
  PutFloat(out, ReportSeconds(timeUs));
  PutLongText(out, report.details);
  PutLongText(out, report.location);
  PutLongText(out, report.callStack);
  return true;
}

void EncodeUptimeTag(raw_uv_ostream& out, uint64_t sinceDaemonUs, uint64_t sinceProgramUs) {
  PutHeader(out, kUptimeLength, kTcpTagUptime);
  PutFloat(out, UptimeSeconds(sinceDaemonUs));
  PutFloat(out, UptimeSeconds(sinceProgramUs));
}

void EncodeAlertRemovedTag(raw_uv_ostream& out, uint64_t alertId) {
  PutHeader(out, kAlertIdFixed, kTcpTagAlertRemoved);
  Put64(out, alertId);
}

void EncodeAlertTextTag(raw_uv_ostream& out, uint64_t alertId, std::string_view text) {
  const std::string_view cut = TruncateUtf8(text, kMaxAlertTextBytes);
  PutHeader(out, kAlertIdFixed + cut.size(), kTcpTagAlertText);
  Put64(out, alertId);
  PutBytes(out, cut);
}

void EncodeAlertActiveTag(raw_uv_ostream& out, uint64_t alertId, uint64_t value) {
  PutHeader(out, kAlertActiveLength, kTcpTagAlertActive);
  Put64(out, alertId);
  Put64(out, value);
}

void EncodeAlertAddedTag(raw_uv_ostream& out, uint64_t alertId, std::string_view key) {
  const std::string_view cut = TruncateUtf8(key, kMaxAlertTextBytes);
  PutHeader(out, kAlertIdFixed + cut.size(), kTcpTagAlertAdded);
  Put64(out, alertId);
  PutBytes(out, cut);
}

void EncodeDisplayTags(raw_uv_ostream& out, std::string_view text) {
  // An empty text still produces one frame that holds only the id.
  if (text.empty()) {
    PutHeader(out, 1, kTcpTagDisplayText);
    return;
  }
  while (!text.empty()) {
    // Each frame carries at most kMaxDisplayChunkBytes of text, ending on a whole UTF-8 sequence,
    // so a long text becomes several frames in order.
    const std::string_view chunk = TruncateUtf8(text, kMaxDisplayChunkBytes);
    if (chunk.empty()) {
      // Not even one whole sequence fits: the rest cannot be sent without splitting it.
      return;
    }
    PutHeader(out, 1 + chunk.size(), kTcpTagDisplayText);
    PutBytes(out, chunk);
    // Chunks already written stay in `out` even if a later one cannot be cut.
    text.remove_prefix(chunk.size());
  }
}

void EncodeShortVersionTag(raw_uv_ostream& out, std::string_view name, std::string_view version) {
  const std::string_view n = TruncateUtf8(name, kMaxShortTextBytes);
  const std::string_view v = TruncateUtf8(version, kMaxShortTextBytes);
  PutHeader(out, kShortVersionFixed + n.size() + v.size(), kTcpTagShortVersion);
  Put32(out, 0);
  PutShortText(out, n);
  PutShortText(out, v);
}

void EncodeDeviceVersionTag(raw_uv_ostream& out, uint8_t deviceType, int32_t deviceId,
                            std::string_view name, std::string_view version) {
  const std::string_view n = TruncateUtf8(name, kMaxShortTextBytes);
  const std::string_view v = TruncateUtf8(version, kMaxShortTextBytes);
  PutHeader(out, kDeviceVersionFixed + n.size() + v.size(), kTcpTagDeviceVersion);
  Put8(out, deviceType);
  Put32(out, static_cast<uint32_t>(deviceId));
  PutShortText(out, n);
  PutShortText(out, v);
}

void EncodeOpModeListTag(raw_uv_ostream& out, std::span<const OpMode> modes) {
  // Modes past kMaxOpModeListEntries are dropped, so the one-byte count written below matches the
  // entries that follow it.
  if (modes.size() > kMaxOpModeListEntries) {
    modes = modes.first(kMaxOpModeListEntries);
  }
  // The longest list (255 entries of three 64-byte texts) stays well inside one frame.
  size_t length = 2;
  // This must truncate exactly as the writing loop below does, or the header length would not
  // match the bytes that follow.
  for (const OpMode& m : modes) {
    length += kOpModeEntryFixed + TruncateUtf8(m.name, kMaxOpModeTextBytes).size() +
              TruncateUtf8(m.group, kMaxOpModeTextBytes).size() +
              TruncateUtf8(m.description, kMaxOpModeTextBytes).size();
  }
  // The length of 2 set above counts the id byte and the one-byte entry count.
  PutHeader(out, length, kTcpTagOpModeList);
  Put8(out, static_cast<uint8_t>(modes.size()));
  for (const OpMode& m : modes) {
    PutShortText(out, TruncateUtf8(m.name, kMaxOpModeTextBytes));
    PutShortText(out, TruncateUtf8(m.group, kMaxOpModeTextBytes));
    PutShortText(out, TruncateUtf8(m.description, kMaxOpModeTextBytes));
    // Per entry: three short texts, the masked hash, then the text colour and the background
    // colour.
    Put64(out, m.hash & kOpModeHashMask);
    Put32(out, static_cast<uint32_t>(m.textColor));
    Put32(out, static_cast<uint32_t>(m.backgroundColor));
  }
}

// ---- The daemon's driver-station connection (transport TCP loop) -----------------------------

void RobotDaemon::Pimpl::OnDsConnected() {
  // Bytes of a frame left unfinished on the old connection must not be joined with the new stream.
  frameReader.Reset();
  // A new peer counts as ready only after it sends its own ready tag.
  dsPeerReady.store(false);
}

void RobotDaemon::Pimpl::HandleTcpData(ncl::DataBuffer chunk) {
  // A chunk may hold several frames, part of one, or none; only complete frames reach
  // HandleTcpFrame.
  frameReader.Feed(chunk.Bytes(),
                   [this](uint8_t id, const TcpPayload& payload) { HandleTcpFrame(id, payload); });
}

void RobotDaemon::Pimpl::HandleTcpFrame(uint8_t id, const TcpPayload& payload) {
  // Every line here is the peer's doing: at most kTcpDiagnosticLinesPerSecond of them.
  const bool print = id != kTcpTagPeerReady && id != kTcpTagKeepAlive &&
                     id != kTcpTagRobotRequest && tcpLog.Allow(util::NowMicros());
  // Because of short-circuit evaluation, the peer-ready, keep-alive and robot-request tags never
  // consume the rate limit. Robot-request failures check the limiter on their own.
  switch (id) {
    case kTcpTagMatchInfo: {
      std::optional<MatchInfo> info = DecodeMatchInfoTag(payload);
      if (!info) {
        if (print) pyx::util::PrintOut("Failed to parse MatchInfo\n");
        return;
      }
      if (print) {
        pyx::util::PrintOut("Received match info %.*s\n", static_cast<int>(info->eventName.size()),
                    info->eventName.data());
      }
      // The callbacks see the match info before it is published to topic clients.
      callbacks.OnMatchInfo(*info);
      server.PublishMatchInfo(*info);
      return;
    }
    case kTcpTagGameData: {
      std::string text = DecodeGameDataTcpTag(payload);
      if (print) {
        pyx::util::PrintOut("Received old game data %.*s\n", static_cast<int>(text.size()), text.data());
      }
      // The text is moved into the writer slot, and Publish must follow that write.
      gameData.WriterSlot() = std::move(text);
      gameData.Publish();
      return;
    }
    case kTcpTagJoystickDescriptors: {
      std::optional<JoystickDescriptors> descriptors = DecodeJoystickDescriptorsTag(payload);
      if (!descriptors) {
        if (print) pyx::util::PrintOut("Failed to parse Descriptor\n");
        return;
      }
      server.PublishJoystickDescriptors(*descriptors);
      if (print) pyx::util::PrintOut("Received joystick descriptors\n");
      return;
    }
    case kTcpTagRobotRequest:
      if (payload.empty()) {
        // An empty robot request is dropped, with a rate-limited line.
        if (tcpLog.Allow(util::NowMicros())) pyx::util::PrintOut("Failed to parse robot request\n");
        return;
      }
      HandleRobotRequest(static_cast<tc::RobotRequest::Type>(payload[0]));
      return;
    case kTcpTagPeerReady:
      OnPeerReady();
      return;
    case kTcpTagKeepAlive:
      return;
    default:
      if (print) pyx::util::PrintOut("Unknown Tag %d\n", id);
      return;
  }
}

void RobotDaemon::Pimpl::OnPeerReady() {
  dsPeerReady.store(true);
  // The answers are built on the daemon loop, once for every run of ready tags that arrives
  // before they go: a peer repeating the tag costs one answer, not one per tag.
  if (readyAnswersPending.exchange(true)) {
    // An answer is already queued, and it will run after this tag, so it covers this tag too.
    return;
  }
  // The flag is cleared when the task starts, before sending, so a ready tag that arrives during
  // the send queues one more batch.
  const bool posted = Post([this] {
    readyAnswersPending.store(false);
    try {
      SendReadyAnswers();
    } catch (const std::bad_alloc&) {
      // The rendered screen or a copy of the registry found no memory: those answers are
      // dropped, like any send that cannot get its memory.
    }
  });
  // If nothing was queued, the flag is cleared so that a later ready tag can try again.
  if (!posted) {
    readyAnswersPending.store(false);
  }
}

// The answers go out in this fixed order: op-mode options, uptime, alerts, then the display
// screen.
void RobotDaemon::Pimpl::SendReadyAnswers() {
  SendOpModeOptions();
  SendUptime();
  ResendAlerts();
  SendDisplayScreen();
}

}  // namespace pyx
