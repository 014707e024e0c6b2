#pragma once

// The NetworkTables side of the simulated controller's daemon. On the daemon's own client
// instance it publishes the driver-station state that the robot program reads (control data,
// match information, joystick descriptors, the watchdog and server-ready flags, the
// driver-station address, the packet time offset), subscribes to what the robot program and
// the controller's services publish, turns incoming events into calls of the daemon's
// callbacks, and answers the daemon's reads while it builds driver-station traffic.
//
// It has no thread of its own. Every callback runs on the listener thread of the instance;
// publishing and reading are safe from the daemon's other threads (see each operation).

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pyx/nt/NetworkTableInstance.h"
#include "pyx/nt/ProtobufTopic.h"
#include "pyx/platform/SmallVector.h"
#include "pyx/schema/ProtobufTypes.h"
#include "pyx/schema/Records.h"

namespace wpi::net {
class raw_uv_ostream;
}  // namespace wpi::net

namespace tbc {

// An alert topic as the bridge knows it: the id shared by the text and active topics of one
// alert key, and which of the two the topic is.
struct AlertTopicInfo {
  uint32_t id = 0;
  bool isActive = false;
};

// Alert keys the bridge tracks at once. A peer can publish any number of alert topics; past
// this many keys a new one is not reported to the driver station (one line, then a count).
inline constexpr size_t kMaxAlertKeys = 4096;

inline constexpr size_t kPowerDistributionFrameCount = 4;
inline constexpr size_t kPowerDistributionFrameBytes = 8;

// The latest power-distribution frames: the device id, then frames 0 to 3 of 8 bytes each
// (shorter values padded with zeros, longer ones cut).
struct PowerDistributionFrames {
  uint32_t deviceId = 0;
  std::array<std::array<uint8_t, kPowerDistributionFrameBytes>, kPowerDistributionFrameCount>
      frames{};

  bool operator==(const PowerDistributionFrames&) const = default;
};

// A tag writer over the daemon's UDP reply buffer: `data` points at the whole buffer,
// `length` counts the bytes used so far (header included) and `capacity` its size.
struct UdpReplyWriter {
  uint8_t* data = nullptr;
  uint16_t length = 0;
  uint16_t capacity = 0;

  size_t FreeBytes() const noexcept { return capacity > length ? capacity - length : 0u; }
};

// Reply tag 46: the joystick outputs. One length byte, the id, then 11 bytes per joystick.
inline constexpr uint8_t kJoystickOutputsReplyTag = 46;
inline constexpr size_t kJoystickOutputReplyBytes = 11;
// Room the tag needs whatever its joystick count: the size for all six joysticks.
inline constexpr size_t kJoystickOutputsTagRoom =
    2 + pyx::kMaxJoysticks * kJoystickOutputReplyBytes;

// The alert key of a topic name under "/Netcomm/Alerts/": the bytes between that prefix and
// the name's last '/', which must lie at index 17 or later. The key may contain '/'. Empty
// when the name has no key. The result views `topicName`.
std::optional<std::string_view> ParseAlertKey(std::string_view topicName) noexcept;

class Server {
 public:
  // The daemon's reactions to robot-program events, all called on the listener thread of the
  // server's instance. Every member must be set before Start.
  struct ServerCallbacks {
    // A non-empty console line; the view is valid for the call only. `time` is the value's
    // time stamp minus the server's start time.
    std::function<void(std::string_view line, std::chrono::microseconds time)> OnConsoleLine;
    std::function<void(const pyx::ErrorInfo& report, std::chrono::microseconds time)> OnErrorInfo;
    std::function<void(const pyx::ProgramCrashInfo& report, std::chrono::microseconds time)>
        OnProgramCrashInfo;
    // The robot program's display text, empty text included.
    std::function<void(std::string text)> OnDisplayText;
    std::function<void(uint64_t alertId, std::string text)> OnAlertText;
    std::function<void(uint64_t alertId, uint64_t value)> OnAlertActive;
    // An alert's text topic was published.
    std::function<void(uint64_t alertId, std::string key)> OnAlertAdded;
    std::function<void(uint64_t alertId)> OnAlertTextRemoved;
    std::function<void(uint64_t alertId)> OnAlertActiveRemoved;
    // Any value on "/Netcomm/Status/HasUserCodeReady".
    std::function<void()> OnUserCodeReady;
    // "/Netcomm/Status/HasUserCode" was published (true) or unpublished (false).
    std::function<void(bool connected)> OnRobotProgramConnection;
  };

  // Status byte bits kept by the server.
  static constexpr uint8_t kStatusRobotProgramConnected = 0x40;
  static constexpr uint8_t kStatusUserCodeReady = 0x20;

  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  Server(Server&&) = delete;
  Server& operator=(Server&&) = delete;

  // ---- Lifecycle (daemon's starting thread) ----
  // Takes the callbacks and creates every publisher, subscriber and listener on the instance.
  // Called once. False when the instance's listener thread cannot be started (said in one
  // line); Stop then undoes what was made.
  bool Start(int ntInstance, ServerCallbacks callbacks);
  // Removes the listeners; no callback is called once it returns. Publishers and subscribers
  // stay usable. A second call does nothing.
  void Stop();

  // ---- Publishing (any thread; values are stamped with the current time) ----
  // Sets "/Netcomm/Control/WatchdogActive" from control-word bit 6, publishes the record and
  // flushes the instance, so both leave together at once.
  void PublishControlData(const pyx::ControlData& control);
  void PublishJoystickDescriptors(const pyx::JoystickDescriptors& descriptors);
  void PublishMatchInfo(const pyx::MatchInfo& info);
  // The driver station's IPv4 address in host byte order; 0 when none.
  void SetDsIp(uint32_t address);
  void SetPacketTimeOffset(int64_t offset);
  void SetServerReady();

  // ---- Reads (latest value, or the default when none has arrived) ----
  double GetBatteryVoltage() const;
  bool GetBrownout() const;
  // Clears `buffer`, then fills it with the latest CAN bus utilisation array.
  void GetCanBusUtilization(wpi::util::SmallVectorImpl<double>& buffer) const;
  // Clamped to 0..100 (a NaN passes unchanged).
  double GetCpuUtilization() const;
  // Total minus used; 0 when either is not positive or used exceeds total.
  int64_t GetFreeRam() const;
  int64_t GetFreeStorage() const;
  // Empty until "/sys/team" has had a value; an empty string once an empty value arrived.
  std::optional<std::string> GetTeam() const;
  // Sets `status` to the status flags, and hands over the pending operating-mode trace (the
  // server keeps none afterwards).
  std::optional<int64_t> TakeStatus(uint8_t& status);
  bool IsRobotProgramConnected() const;

  // ---- Gatherers ----
  // UDP loop thread: the frames when all four have values and one of them is newer than at
  // the last call; empty otherwise, and when there is no device id.
  std::optional<PowerDistributionFrames> GetPowerDistributionFrames();
  // The latest output of each joystick 0 to 5, each decoded under its subscriber's mutex; a
  // missing or undecodable value gives the all-zero output. What AppendJoystickOutputsTag
  // writes, for a reply writer of another form.
  std::array<pyx::JoystickOutput, pyx::kMaxJoysticks> GetJoystickOutputs() const;
  // UDP loop thread: writes reply tag 46 when some joystick output is non-zero. False (and
  // nothing written) when the writer has less than kJoystickOutputsTagRoom bytes free.
  bool AppendJoystickOutputsTag(UdpReplyWriter& writer);
  // Writes the operating-mode list frame (TCP id 19); returns whether user code is ready.
  bool WriteOpModeOptions(wpi::net::raw_uv_ostream& writer);
  // Writes the short version frame (TCP id 10), or with `full` one device-version frame
  // (TCP id 28) per reported version.
  void WriteVersions(wpi::net::raw_uv_ostream& writer, bool full);

  // Alert keys tracked now (listener thread, or when no listener runs).
  size_t AlertKeyCount() const noexcept { return alertIds.size(); }

 private:
  // Listener handlers (listener thread of the instance).
  void HandleConsoleEvent(const wpi::nt::Event& event, bool crash);
  void HandleDisplayEvent(const wpi::nt::Event& event);
  void HandleStatusEvent(const wpi::nt::Event& event);
  void HandleHasUserCodeEvent(const wpi::nt::Event& event);
  void HandleAlertEvent(const wpi::nt::Event& event);
  void HandleRobotPidEvent(const wpi::nt::Event& event);
  void StoreOpModeTrace(const wpi::nt::Value& value);
  // The alert of a topic whose value arrived: from the topic's own value, else from its name
  // when its key is known. A topic that is gone has neither.
  std::optional<AlertTopicInfo> LookupAlertTopic(wpi::nt::NT_Topic topic);
  void AlertPublished(const wpi::nt::TopicInfo& info);
  void AlertUnpublished(const wpi::nt::TopicInfo& info);
  std::chrono::microseconds SinceStart(int64_t time) const noexcept {
    return std::chrono::microseconds(time - startTime);
  }

  ServerCallbacks callbacks;
  int64_t startTime = 0;
  std::atomic<uint8_t> statusFlags{0};
  wpi::nt::NT_Inst ntInstance = 0;

  wpi::nt::MultiSubscriber versionsSubscription;
  wpi::nt::BooleanPublisher watchdogPublisher;
  wpi::nt::ProtobufPublisher<pyx::ControlData> controlDataPublisher;
  wpi::nt::ProtobufPublisher<pyx::MatchInfo> matchInfoPublisher;
  wpi::nt::ProtobufPublisher<pyx::JoystickDescriptors> joystickDescriptorsPublisher;
  wpi::nt::DoubleSubscriber batterySubscriber;
  wpi::nt::IntegerSubscriber brownoutSubscriber;
  wpi::nt::Topic hasUserCodeTopic;
  wpi::nt::Topic hasUserCodeReadyTopic;
  wpi::nt::Topic opModeTraceTopic;
  wpi::nt::ProtobufSubscriber<std::vector<pyx::OpMode>> opModeOptionsSubscriber;
  wpi::nt::BooleanPublisher wallClockPublisher;
  wpi::nt::BooleanPublisher serverReadyPublisher;
  wpi::nt::IntegerPublisher packetTimeOffsetPublisher;
  wpi::nt::IntegerPublisher dsIpPublisher;
  wpi::nt::DoubleSubscriber cpuSubscriber;
  wpi::nt::IntegerSubscriber storageTotalSubscriber;
  wpi::nt::IntegerSubscriber storageSubscriber;
  wpi::nt::IntegerSubscriber ramTotalSubscriber;
  wpi::nt::IntegerSubscriber ramSubscriber;
  wpi::nt::DoubleArraySubscriber canBusSubscriber;
  wpi::nt::StringSubscriber teamSubscriber;
  wpi::nt::ProtobufSubscriber<pyx::ErrorInfo> errorInfoSubscriber;
  wpi::nt::NT_Listener errorInfoListener = 0;
  wpi::nt::StringSubscriber consoleLineSubscriber;
  wpi::nt::NT_Listener consoleLineListener = 0;
  wpi::nt::StringSubscriber displayTextSubscriber;
  wpi::nt::NT_Listener displayTextListener = 0;
  wpi::nt::ProtobufSubscriber<pyx::ProgramCrashInfo> crashInfoSubscriber;
  wpi::nt::NT_Listener crashInfoListener = 0;
  wpi::nt::MultiSubscriber statusSubscription;
  wpi::nt::NT_Listener statusListener = 0;
  wpi::nt::NT_Listener hasUserCodeListener = 0;
  std::array<wpi::nt::ProtobufSubscriber<pyx::JoystickOutput>, pyx::kMaxJoysticks>
      joystickOutputSubscribers;
  std::array<wpi::nt::RawSubscriber, kPowerDistributionFrameCount> pdFrameSubscribers;
  wpi::nt::IntegerSubscriber pdDeviceSubscriber;
  std::array<int64_t, kPowerDistributionFrameCount> pdFrameTimes{};
  std::mutex traceMutex;
  std::optional<int64_t> pendingOpModeTrace;
  wpi::nt::MultiSubscriber alertsSubscription;
  wpi::nt::NT_Listener alertsListener = 0;
  // Listener thread only. One entry per alert key while its text or active topic is published
  // (the topics' handles, 0 when not published): a key that is gone is forgotten, and comes
  // back with a new id.
  struct AlertKeyState {
    uint32_t id = 0;
    wpi::nt::NT_Topic textTopic = 0;
    wpi::nt::NT_Topic activeTopic = 0;
  };
  uint32_t nextAlertId = 1;
  std::map<std::string, AlertKeyState, std::less<>> alertIds;
  uint64_t alertKeysRefused = 0;  // since the last key that was taken
  wpi::nt::IntegerSubscriber robotPidRequestSubscriber;
  wpi::nt::IntegerPublisher robotPidAllowedPublisher;
  wpi::nt::NT_Listener robotPidListener = 0;
  int64_t heldRobotPid = 0;
  // Marks the event topics uncached each time one is announced (see Start).
  wpi::nt::NT_Listener uncachedMarksListener = 0;
};

}  // namespace tbc
