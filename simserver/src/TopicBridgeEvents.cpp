// The bridge's listener handlers, which turn the robot program's topic events into daemon
// callbacks and server state, and the gatherers that the daemon calls while it builds its
// UDP replies and TCP frames.

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pyx/net/raw_uv_ostream.h"
#include "pyx/nt/NetworkTable.h"
#include "pyx/platform/Log.h"
#include "pyx/schema/TruncateUtf8.h"
#include "pyx/simserver/TcpLink.h"
#include "pyx/simserver/TopicBridge.h"

namespace tbc {
namespace {

using wpi::nt::EventFlags;

// Alert topics are named prefix + key + one of these two suffixes. A key may itself contain '/'.
constexpr std::string_view kAlertPrefix = "/Netcomm/Alerts/";
constexpr std::string_view kAlertActiveSuffix = "/active";
constexpr std::string_view kAlertTextSuffix = "/text";
// The per-topic value of an alert topic: the alert id in the low 32 bits, bit 63 set for the
// active topic. Never 0 once stored, since ids start at 1.
constexpr uint64_t kAlertActiveBit = uint64_t{1} << 63;

// "/pd/0/deviceid" read with this default means "no device": a value that no 32-bit device id
// published as a 64-bit integer can take by accident.
constexpr int64_t kNoPowerDistributionDevice = 4294967295;

// The device type must fit the one byte that EncodeDeviceVersionTag writes.
constexpr uint8_t kMaxVersionDeviceType = 255;

// The full listing walks this table; the short listing reads only the library's entry below.
constexpr std::string_view kVersionsTable = "/Netcomm/Reporting/Versions";
constexpr std::string_view kLibraryVersionTable = "/Netcomm/Reporting/Versions/31/0";
constexpr std::string_view kLibraryVersionKey = "WPILib";
constexpr std::string_view kLibraryVersionName = "Robot_Lib_Version";

// Writes big-endian into a raw reply buffer. The caller must already have checked that two bytes
// of room are free.
void PutU16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}

// A table name that stands for a number: digits only, at least one, within 32 bits unsigned.
// Leading zeros are allowed.
std::optional<uint32_t> ParseDecimalName(std::string_view name) noexcept {
  // For example, "007" gives 7, while "4294967296", "" and "1a" give nothing.
  if (name.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // The check runs after every digit, so value is at most UINT32_MAX before the next multiply,
    // and value * 10 + 9 cannot overflow 64 bits.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

// An output equal to its value-initialised form means nothing to drive for that joystick.
bool IsNonZero(const pyx::JoystickOutput& output) noexcept {
  return output != pyx::JoystickOutput{};
}

}  // namespace

// Returns the text between the prefix and the last '/'. For example, "/Netcomm/Alerts/Foo/active"
// gives "Foo" and "/Netcomm/Alerts/a/b/text" gives "a/b". The suffix itself is not checked here.
std::optional<std::string_view> ParseAlertKey(std::string_view topicName) noexcept {
  if (topicName.size() < kAlertPrefix.size() || !topicName.starts_with(kAlertPrefix)) {
    return std::nullopt;
  }
  // For "/Netcomm/Alerts/Foo/active", the prefix is 16 bytes and the last slash is at 19, so the
  // key is the 3 bytes from 16.
  const size_t lastSlash = topicName.rfind('/');
  // The key holds at least one byte: the last '/' lies past the prefix's own slash and the
  // key's first byte.
  if (lastSlash == std::string_view::npos || lastSlash < kAlertPrefix.size() + 1) {
    return std::nullopt;
  }
  // "/Netcomm/Alerts/x" has its last slash at 15 and "/Netcomm/Alerts//text" at 16, so both were
  // refused above as having no key.
  return topicName.substr(kAlertPrefix.size(), lastSlash - kAlertPrefix.size());
}

// ---- Console, reports, display ----

void Server::HandleConsoleEvent(const wpi::nt::Event& event, bool crash) {
  // Events that carry no value data are ignored.
  const wpi::nt::ValueEventData* data = event.GetValueEventData();
  if (data == nullptr) return;
  const wpi::nt::Value& value = data->value;
  // The value's time is measured from the server's start.
  const std::chrono::microseconds time = SinceStart(value.time());
  if (value.IsString()) {
    const std::string_view line = value.GetString();
    // Any of the three console listeners can deliver a string, and each one becomes a console
    // line. Empty strings are dropped.
    if (!line.empty()) callbacks.OnConsoleLine(line, time);
  } else if (value.IsRaw() && crash) {
    // Raw bytes are a crash report only on the crash topic's listener. A report that fails to
    // decode is logged with its size and dropped.
    if (std::optional<pyx::ProgramCrashInfo> report = crashInfoSubscriber.Unpack(value.GetRaw())) {
      callbacks.OnProgramCrashInfo(*report, time);
    } else {
      pyx::util::PrintOut("Dropped a crash report that does not decode (%zu bytes)\n",
                  value.GetRaw().size());
    }
  } else if (value.IsRaw()) {
    // Raw bytes from the other two listeners are decoded as an error report. Values of other types
    // on any topic are ignored.
    if (std::optional<pyx::ErrorInfo> report = errorInfoSubscriber.Unpack(value.GetRaw())) {
      callbacks.OnErrorInfo(*report, time);
    } else {
      pyx::util::PrintOut("Dropped an error report that does not decode (%zu bytes)\n",
                  value.GetRaw().size());
    }
  }
}

void Server::HandleDisplayEvent(const wpi::nt::Event& event) {
  const wpi::nt::ValueEventData* data = event.GetValueEventData();
  if (data == nullptr || !data->value.IsString()) return;
  // Unlike console lines, an empty display text is passed on. The text is copied, since the
  // event's storage does not outlive this call.
  callbacks.OnDisplayText(std::string(data->value.GetString()));
}

// ---- Status and presence ----

void Server::HandleStatusEvent(const wpi::nt::Event& event) {
  const wpi::nt::ValueEventData* data = event.GetValueEventData();
  if (data == nullptr) return;
  // Other topics under the status subscription, such as HasUserCode, are not handled here.
  if (data->topic == hasUserCodeReadyTopic.GetHandle()) {
    // Readiness is the arrival of a value, whatever it holds.
    statusFlags.fetch_or(kStatusUserCodeReady);
    // The flag is set before the callback, so code run by the callback already reads the program
    // as ready.
    callbacks.OnUserCodeReady();
  } else if (data->topic == opModeTraceTopic.GetHandle()) {
    StoreOpModeTrace(data->value);
  }
}

// traceMutex is also taken by TakeStatus, which hands each stored trace out once and then clears
// it.
void Server::StoreOpModeTrace(const wpi::nt::Value& value) {
  std::scoped_lock lock(traceMutex);
  if (value.IsInteger()) {
    // The integer is masked as unsigned, so a negative value cannot set bits outside
    // kOpModeWordMask.
    pendingOpModeTrace =
        static_cast<int64_t>(static_cast<uint64_t>(value.GetInteger()) & pyx::kOpModeWordMask);
  } else {
    // A non-integer value clears any trace still pending, so an older one is not handed out later.
    pendingOpModeTrace.reset();
  }
}

void Server::HandleHasUserCodeEvent(const wpi::nt::Event& event) {
  if (event.Is(EventFlags::kPublish)) {
    pyx::util::PrintOut("Connected to robot program\n");
    // fetch_or keeps a ready flag that was already set.
    statusFlags.fetch_or(kStatusRobotProgramConnected);
    callbacks.OnRobotProgramConnection(true);
  } else if (event.Is(EventFlags::kUnpublish)) {
    pyx::util::PrintOut("Disconnected from robot program\n");
    // A program that comes back must report its readiness again.
    statusFlags.exchange(0);
    // The flags are cleared before the callback runs, so it already sees the program as
    // disconnected.
    callbacks.OnRobotProgramConnection(false);
  }
}

// ---- Alerts ----

namespace {

// The key of an alert topic's name and which of its two topics it is; nothing for other names.
std::optional<std::pair<std::string_view, bool>> ParseAlertTopic(std::string_view name) noexcept {
  // Names under the prefix with any other last part, such as ".../Foo/bar", give nothing.
  const std::optional<std::string_view> key = ParseAlertKey(name);
  if (!key) return std::nullopt;
  if (name.ends_with(kAlertActiveSuffix)) return std::pair{*key, true};
  if (name.ends_with(kAlertTextSuffix)) return std::pair{*key, false};
  return std::nullopt;
}

// For example, id 5 on the active topic gives 0x8000000000000005, and on the text topic gives 5.
uint64_t AlertUserValue(const AlertTopicInfo& alert) noexcept {
  return (alert.isActive ? kAlertActiveBit : 0) | alert.id;
}

}  // namespace

// Maps a value event's topic to its alert. The id is cached in the topic's user value so that most
// lookups skip parsing the name.
std::optional<AlertTopicInfo> Server::LookupAlertTopic(wpi::nt::NT_Topic topic) {
  if (const uint64_t cached = wpi::nt::GetTopicUserValue(topic); cached != 0) {
    // The cast keeps the low 32 bits, which drops the active bit and leaves the id.
    return AlertTopicInfo{static_cast<uint32_t>(cached), (cached & kAlertActiveBit) != 0};
  }
  // On a cache miss, the key is looked up by name. A key that was refused or already forgotten
  // gives nothing, so its values are dropped.
  const std::string name = wpi::nt::GetTopicName(topic);
  const auto parsed = ParseAlertTopic(name);
  if (!parsed) return std::nullopt;
  auto entry = alertIds.find(parsed->first);
  if (entry == alertIds.end()) return std::nullopt;
  const AlertTopicInfo alert{entry->second.id, parsed->second};
  wpi::nt::SetTopicUserValue(topic, AlertUserValue(alert));
  return alert;
}

// Both topics of one key share one id. The first of them to appear creates the entry, and the
// second only records its handle.
void Server::AlertPublished(const wpi::nt::TopicInfo& info) {
  const auto parsed = ParseAlertTopic(info.name);
  if (!parsed) return;
  const auto [key, isActive] = *parsed;
  auto entry = alertIds.find(key);
  if (entry == alertIds.end()) {
    // When kMaxAlertKeys keys are known, new keys are refused. Only the first refusal in a run
    // prints a line.
    if (alertIds.size() >= kMaxAlertKeys) {
      if (alertKeysRefused++ == 0) {
        pyx::util::PrintOut("Ignored alert \"%.*s\": %zu alerts are known already\n",
                    static_cast<int>(key.size()), key.data(), alertIds.size());
      }
      return;
    }
    // For example, three refusals in a row print the first one, and the next accepted key reports
    // "Ignored 2 more".
    if (alertKeysRefused > 1) {
      pyx::util::PrintOut("Ignored %llu more alerts while too many were known\n",
                  static_cast<unsigned long long>(alertKeysRefused - 1));
    }
    alertKeysRefused = 0;
    // Ids run from 1 upward and wrap from UINT32_MAX back to 1, so a stored user value is never 0.
    entry = alertIds.emplace(std::string(key), AlertKeyState{nextAlertId}).first;
    // Ids are never 0 (a topic's value of 0 means "not looked up yet").
    nextAlertId = nextAlertId == UINT32_MAX ? 1 : nextAlertId + 1;
  }
  (isActive ? entry->second.activeTopic : entry->second.textTopic) = info.topic;
  // The user value is stored here so that value events for this topic skip the name lookup.
  const AlertTopicInfo alert{entry->second.id, isActive};
  wpi::nt::SetTopicUserValue(info.topic, AlertUserValue(alert));
  // Only the text topic announces the alert, together with its key; the active topic just records
  // its handle.
  if (!isActive) callbacks.OnAlertAdded(alert.id, std::string(key));
}

// Looked up by the event's name, not by its topic: the topic may be freed by now.
void Server::AlertUnpublished(const wpi::nt::TopicInfo& info) {
  // A topic that was never accepted is ignored here.
  const auto parsed = ParseAlertTopic(info.name);
  if (!parsed) return;
  auto entry = alertIds.find(parsed->first);
  if (entry == alertIds.end()) return;
  // The id is copied now because the entry may be erased just below.
  const uint32_t id = entry->second.id;
  (parsed->second ? entry->second.activeTopic : entry->second.textTopic) = 0;
  // A topic that stays here (something else holds it) must not keep an id that may be forgotten.
  wpi::nt::SetTopicUserValue(info.topic, 0);
  // The entry is forgotten once both topics are gone, so a key that appears later gets a new id.
  if (entry->second.textTopic == 0 && entry->second.activeTopic == 0) alertIds.erase(entry);
  if (parsed->second) {
    callbacks.OnAlertActiveRemoved(id);
  } else {
    callbacks.OnAlertTextRemoved(id);
  }
}

// Publish and unpublish events carry topic info; every other event this listener gets is handled
// as a value.
void Server::HandleAlertEvent(const wpi::nt::Event& event) {
  if (event.Is(EventFlags::kPublish)) {
    if (const wpi::nt::TopicInfo* info = event.GetTopicInfo()) AlertPublished(*info);
  } else if (event.Is(EventFlags::kUnpublish)) {
    if (const wpi::nt::TopicInfo* info = event.GetTopicInfo()) AlertUnpublished(*info);
  } else if (const wpi::nt::ValueEventData* data = event.GetValueEventData()) {
    const std::optional<AlertTopicInfo> alert = LookupAlertTopic(data->topic);
    if (!alert) return;
    // A value of the wrong type for its topic, such as text on the active topic, is ignored.
    if (alert->isActive && data->value.IsInteger()) {
      callbacks.OnAlertActive(alert->id, static_cast<uint64_t>(data->value.GetInteger()));
    } else if (!alert->isActive && data->value.IsString()) {
      callbacks.OnAlertText(alert->id, std::string(data->value.GetString()));
    }
  }
}

// ---- Process-id handshake ----

void Server::HandleRobotPidEvent(const wpi::nt::Event& event) {
  // The listener receives both local and remote values, and each is handled the same way.
  if (event.Is(EventFlags::kValueAll)) {
    const wpi::nt::ValueEventData* data = event.GetValueEventData();
    if (data == nullptr || !data->value.IsInteger()) return;
    // While one program holds the grant, every other request is logged and refused. The held value
    // stays published.
    if (heldRobotPid != 0) {
      pyx::util::PrintOut("CurrentPid is already set, rejecting: %lld\n",
                  static_cast<long long>(heldRobotPid));
      return;
    }
    // The grant is stored and published back as the allowed id.
    heldRobotPid = data->value.GetInteger();
    robotPidAllowedPublisher.Set(heldRobotPid);
  } else if (event.Is(EventFlags::kUnpublish)) {
    // The holder's publisher is gone (its program ended or released it): the next program
    // may have the grant.
    heldRobotPid = 0;
    // Publishing 0 tells clients that no program holds the grant.
    robotPidAllowedPublisher.Set(0);
  }
}

// ---- Gatherers ----

std::optional<PowerDistributionFrames> Server::GetPowerDistributionFrames() {
  // Reading with the sentinel default tells a missing or unset device id apart from any real
  // 32-bit id.
  const int64_t device = pdDeviceSubscriber.Get(kNoPowerDistributionDevice);
  if (device == kNoPowerDistributionDevice) return std::nullopt;
  PowerDistributionFrames result;
  result.deviceId = static_cast<uint32_t>(device);
  bool fresh = false;
  for (size_t j = 0; j < kPowerDistributionFrameCount; ++j) {
    const wpi::nt::Value value = pdFrameSubscribers[j].GetValue();
    // Frames are returned only when every frame topic holds raw bytes that have been set at least
    // once.
    if (!value.IsRaw() || value.time() == 0) return std::nullopt;
    // pdFrameTimes keeps the newest time seen for each frame. One newer frame is enough to send
    // the whole set again.
    if (value.time() > pdFrameTimes[j]) {
      pdFrameTimes[j] = value.time();
      fresh = true;
    }
    const std::span<const uint8_t> bytes = value.GetRaw();
    // At most kPowerDistributionFrameBytes are copied per frame. A shorter frame leaves the rest
    // of its slot as the result's default.
    std::copy_n(bytes.begin(), std::min(bytes.size(), kPowerDistributionFrameBytes),
                result.frames[j].begin());
  }
  // When nothing has changed since the last call, nothing is returned, so the same frames are not
  // sent twice.
  if (!fresh) return std::nullopt;
  return result;
}

// Each joystick gets its subscriber's current value; the loop order does not matter.
std::array<pyx::JoystickOutput, pyx::kMaxJoysticks> Server::GetJoystickOutputs() const {
  std::array<pyx::JoystickOutput, pyx::kMaxJoysticks> outputs{};
  for (size_t i = pyx::kMaxJoysticks; i-- > 0;) outputs[i] = joystickOutputSubscribers[i].Get();
  return outputs;
}

// Returns false only when the reply has no room. In that case nothing is written.
bool Server::AppendJoystickOutputsTag(UdpReplyWriter& writer) {
  const std::array<pyx::JoystickOutput, pyx::kMaxJoysticks> outputs = GetJoystickOutputs();
  size_t count = 0;
  // count is one past the highest joystick that has a non-zero output. For example, if only
  // joystick 2 is non-zero, joysticks 0 to 2 are sent and the zero ones before it are included.
  for (size_t i = pyx::kMaxJoysticks; i-- > 0;) {
    if (IsNonZero(outputs[i])) {
      count = i + 1;
      break;
    }
  }
  // With every output at zero, the tag is left out entirely and the reply still counts as
  // complete.
  if (count == 0) return true;
  // The room is checked against kJoystickOutputsTagRoom, not the exact size, before any byte is
  // written.
  if (writer.FreeBytes() < kJoystickOutputsTagRoom) return false;

  // Layout: a length byte that counts the tag byte and the entries, the tag byte, then the
  // entries. The length byte does not count itself.
  uint8_t* at = writer.data + writer.length;
  *at++ = static_cast<uint8_t>(kJoystickOutputReplyBytes * count + 1);
  *at++ = kJoystickOutputsReplyTag;
  // Each entry holds three LED bytes, then four big-endian 16-bit rumble values.
  for (size_t i = 0; i < count; ++i) {
    const pyx::JoystickOutput& output = outputs[i];
    *at++ = output.ledRed;
    *at++ = output.ledGreen;
    *at++ = output.ledBlue;
    // The rumble values go out in this order: left, right, left trigger, right trigger.
    for (uint16_t rumble : {output.rumbleLeft, output.rumbleRight, output.triggerRumbleLeft,
                            output.triggerRumbleRight}) {
      PutU16(at, rumble);
      at += 2;
    }
  }
  // The reply grows by the length and tag bytes plus the entries.
  writer.length = static_cast<uint16_t>(writer.length + 2 + kJoystickOutputReplyBytes * count);
  return true;
}

// The list is always written. The result tells whether user code had reported ready by then.
bool Server::WriteOpModeOptions(wpi::net::raw_uv_ostream& writer) {
  // The flag is loaded before the list is read, so a true result always comes with a list read
  // after readiness was recorded.
  const bool userCodeReady = (statusFlags.load() & kStatusUserCodeReady) != 0;
  pyx::EncodeOpModeListTag(writer, opModeOptionsSubscriber.Get());
  return userCodeReady;
}

// full selects between the single library-version tag and one tag for every version string under
// the versions table.
void Server::WriteVersions(wpi::net::raw_uv_ostream& writer, bool full) {
  if (!full) {
    // The library version is sent as "Unknown" when no string is set.
    const wpi::nt::NetworkTable library(ntInstance, kLibraryVersionTable);
    pyx::EncodeShortVersionTag(writer, kLibraryVersionName,
                               library.GetString(kLibraryVersionKey, "Unknown"));
    return;
  }
  const wpi::nt::NetworkTable versions(ntInstance, kVersionsTable);
  // The table is walked as type/id/key. Subtables whose names are not decimal numbers are skipped.
  for (const std::string& typeName : versions.GetSubTables()) {
    const std::optional<uint32_t> type = ParseDecimalName(typeName);
    // Types above 255 are skipped because they cannot fit in the tag's type byte.
    if (!type || *type > kMaxVersionDeviceType) continue;
    const std::shared_ptr<wpi::nt::NetworkTable> typeTable = versions.GetSubTable(typeName);
    for (const std::string& idName : typeTable->GetSubTables()) {
      const std::optional<uint32_t> id = ParseDecimalName(idName);
      // Any 32-bit id is accepted. The cast to int32 and the encoder's cast back to uint32 keep
      // all of its bits.
      if (!id) continue;
      const std::shared_ptr<wpi::nt::NetworkTable> idTable = typeTable->GetSubTable(idName);
      for (const std::string& key : idTable->GetKeys(wpi::nt::NT_STRING)) {
        // Every string entry becomes its own tag, with the key as the name and the entry's text as
        // the version.
        pyx::EncodeDeviceVersionTag(writer, static_cast<uint8_t>(*type), static_cast<int32_t>(*id),
                                    key, idTable->GetString(key, ""));
      }
    }
  }
}

}  // namespace tbc
