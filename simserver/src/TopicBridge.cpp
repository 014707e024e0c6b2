// The bridge's topic table, its publishers and its reads. The listener handlers and the
// gatherers that build driver-station traffic are in TopicBridgeEvents.cpp.

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "pyx/simserver/TopicBridge.h"

namespace tbc {
namespace {

using wpi::nt::EventFlags;

// The kit's defaults: the slowly changing system values and the lists.
const wpi::nt::PubSubOptions kDefaultOptions{};

// What the robot program streams and what the driver station's state is published with:
// every value leaves (and is kept when equal to the last), at most 5 ms after it was set.
// This instance's own sets are not echoed back to its subscribers.
const wpi::nt::PubSubOptions kStreamingOptions{
    .periodic = 0.005, .sendAll = true, .keepDuplicates = true, .excludeSelf = true};

constexpr uint16_t kControlWordWatchdogActive = 0x40;

// Free space from a total and a used amount as the system services publish them: a total or
// used amount that is not positive means unknown, and used above total means full.
int64_t FreeFromTotalAndUsed(int64_t total, int64_t used) noexcept {
  if (total <= 0 || used <= 0) return 0;
  return used <= total ? total - used : 0;
}

}  // namespace

Server::Server() = default;

// The daemon stops the server before destroying it; stopping here too keeps a listener from
// ever outliving the object it points at.
Server::~Server() { Stop(); }

bool Server::Start(int ntInstanceHandle, ServerCallbacks serverCallbacks) {
  callbacks = std::move(serverCallbacks);
  statusFlags.store(0);
  ntInstance = static_cast<wpi::nt::NT_Inst>(ntInstanceHandle);
  startTime = wpi::nt::Now();
  const wpi::nt::NetworkTableInstance inst(ntInstance);

  versionsSubscription =
      wpi::nt::MultiSubscriber(inst, {"/Netcomm/Reporting/Versions/"}, kDefaultOptions);

  watchdogPublisher =
      inst.GetBooleanTopic("/Netcomm/Control/WatchdogActive").Publish(kStreamingOptions);
  watchdogPublisher.Set(false);

  controlDataPublisher = inst.GetProtobufTopic<pyx::ControlData>("/Netcomm/Control/ControlData")
                             .Publish(kStreamingOptions);
  matchInfoPublisher = inst.GetProtobufTopic<pyx::MatchInfo>("/Netcomm/Control/MatchInfo")
                           .Publish(kStreamingOptions);
  opModeOptionsSubscriber =
      inst.GetProtobufTopic<std::vector<pyx::OpMode>>("/Netcomm/OpModeOptions")
          .Subscribe({}, kDefaultOptions);
  cpuSubscriber = inst.GetDoubleTopic("/sys/cpu").Subscribe(0.0, kDefaultOptions);
  storageSubscriber = inst.GetIntegerTopic("/sys/storage").Subscribe(0, kDefaultOptions);
  storageTotalSubscriber = inst.GetIntegerTopic("/sys/storagetotal").Subscribe(0, kDefaultOptions);
  ramSubscriber = inst.GetIntegerTopic("/sys/ram").Subscribe(0, kDefaultOptions);
  ramTotalSubscriber = inst.GetIntegerTopic("/sys/ramtotal").Subscribe(0, kDefaultOptions);
  canBusSubscriber =
      inst.GetDoubleArrayTopic("/diagnostics/canbusutil").Subscribe({}, kDefaultOptions);
  teamSubscriber = inst.GetStringTopic("/sys/team").Subscribe("", kDefaultOptions);
  joystickDescriptorsPublisher =
      inst.GetProtobufTopic<pyx::JoystickDescriptors>("/Netcomm/Control/JoystickDescriptors")
          .Publish(kStreamingOptions);
  batterySubscriber = inst.GetDoubleTopic("/sys/battery").Subscribe(0.0, kDefaultOptions);
  brownoutSubscriber = inst.GetIntegerTopic("/sys/brownout").Subscribe(0, kDefaultOptions);

  // Announced and never set: nothing in the system tracks a wall clock through it.
  wallClockPublisher =
      inst.GetBooleanTopic("/Netcomm/Control/HasSetWallClock").Publish(kStreamingOptions);
  packetTimeOffsetPublisher =
      inst.GetIntegerTopic("/Netcomm/Debug/PacketTimeOffset").Publish(kStreamingOptions);
  dsIpPublisher = inst.GetIntegerTopic("/sys/dsip").Publish(kStreamingOptions);
  dsIpPublisher.Set(0);

  // The status topics carry events, not state (a stale "user code ready" read later would
  // mark a new robot program ready), so they are marked uncached: no last value is kept.
  // A property update reaches the hub only for a topic it already has, and a topic published
  // later comes with its publisher's properties; the listener at the end of Start marks them
  // again whenever the hub announces one.
  hasUserCodeTopic = inst.GetTopic("/Netcomm/Status/HasUserCode");
  hasUserCodeTopic.SetCached(false);
  hasUserCodeReadyTopic = inst.GetTopic("/Netcomm/Status/HasUserCodeReady");
  hasUserCodeReadyTopic.SetCached(false);
  opModeTraceTopic = inst.GetTopic("/Netcomm/Status/CurrentOpModeTrace");
  opModeTraceTopic.SetCached(false);

  // Console lines, reports and display text are events too: each reaches the daemon once.
  errorInfoSubscriber = inst.GetProtobufTopic<pyx::ErrorInfo>("/Netcomm/Console/ErrorInfo")
                            .Subscribe({}, kStreamingOptions);
  errorInfoSubscriber.GetTopic().SetCached(false);
  errorInfoListener =
      inst.AddListener(errorInfoSubscriber, EventFlags::kValueRemote,
                       [this](const wpi::nt::Event& event) { HandleConsoleEvent(event, false); });
  // The first listener starts the instance's listener thread; without it the bridge cannot
  // work (the thread said why).
  if (errorInfoListener == 0) {
    return false;
  }

  crashInfoSubscriber =
      inst.GetProtobufTopic<pyx::ProgramCrashInfo>("/Netcomm/Console/ProgramCrashInfo")
          .Subscribe({}, kStreamingOptions);
  crashInfoSubscriber.GetTopic().SetCached(false);
  crashInfoListener =
      inst.AddListener(crashInfoSubscriber, EventFlags::kValueRemote,
                       [this](const wpi::nt::Event& event) { HandleConsoleEvent(event, true); });

  consoleLineSubscriber =
      inst.GetStringTopic("/Netcomm/Console/ConsoleLine").Subscribe("", kStreamingOptions);
  consoleLineSubscriber.GetTopic().SetCached(false);
  consoleLineListener =
      inst.AddListener(consoleLineSubscriber, EventFlags::kValueRemote,
                       [this](const wpi::nt::Event& event) { HandleConsoleEvent(event, false); });

  displayTextSubscriber =
      inst.GetStringTopic("/Netcomm/Display/AnsiText").Subscribe("", kStreamingOptions);
  displayTextSubscriber.GetTopic().SetCached(false);
  displayTextListener =
      inst.AddListener(displayTextSubscriber, EventFlags::kValueRemote,
                       [this](const wpi::nt::Event& event) { HandleDisplayEvent(event); });

  // This subscription is also what makes the server announce the status topics to this
  // instance, so that the presence listener below sees them published and unpublished.
  statusSubscription = wpi::nt::MultiSubscriber(
      inst, {"/Netcomm/Status/", "/Netcomm/OpModeOptions"}, kStreamingOptions);
  statusListener =
      inst.AddListener(statusSubscription, EventFlags::kValueRemote,
                       [this](const wpi::nt::Event& event) { HandleStatusEvent(event); });
  hasUserCodeListener =
      inst.AddListener(hasUserCodeTopic, EventFlags::kPublish | EventFlags::kUnpublish,
                       [this](const wpi::nt::Event& event) { HandleHasUserCodeEvent(event); });

  for (size_t i = 0; i < joystickOutputSubscribers.size(); ++i) {
    joystickOutputSubscribers[i] = inst.GetProtobufTopic<pyx::JoystickOutput>(
                                           "/Netcomm/Outputs/JoystickOutput/" + std::to_string(i))
                                       .Subscribe({}, kStreamingOptions);
  }
  for (size_t i = 0; i < pdFrameSubscribers.size(); ++i) {
    pdFrameSubscribers[i] = inst.GetRawTopic("/pd/0/frame" + std::to_string(i))
                                .SubscribeEx("pd", {}, kStreamingOptions);
  }
  pdDeviceSubscriber = inst.GetIntegerTopic("/pd/0/deviceid").Subscribe(0, kStreamingOptions);
  pdFrameTimes.fill(0);

  alertsSubscription = wpi::nt::MultiSubscriber(inst, {"/Netcomm/Alerts/"}, kDefaultOptions);
  alertsListener =
      inst.AddListener(alertsSubscription,
                       EventFlags::kImmediate | EventFlags::kPublish | EventFlags::kUnpublish |
                           EventFlags::kValueRemote,
                       [this](const wpi::nt::Event& event) { HandleAlertEvent(event); });

  robotPidRequestSubscriber =
      inst.GetIntegerTopic("/Netcomm/Control/RobotPidRequested").Subscribe(0, kStreamingOptions);
  robotPidAllowedPublisher =
      inst.GetIntegerTopic("/Netcomm/Control/RobotPidAllowed").Publish(kStreamingOptions);
  robotPidListener =
      inst.AddListener(robotPidRequestSubscriber,
                       EventFlags::kImmediate | EventFlags::kUnpublish | EventFlags::kValueAll,
                       [this](const wpi::nt::Event& event) { HandleRobotPidEvent(event); });

  serverReadyPublisher =
      inst.GetBooleanTopic("/Netcomm/Control/ServerReady").Publish(kStreamingOptions);

  // The marks above take effect on the hub only for a topic it has: each time the hub
  // announces one of these topics (a robot program published it, or this instance connected
  // again), it is marked once more, so the hub never keeps a line or a status to hand out
  // again to a subscriber that comes later.
  const std::array<wpi::nt::NT_Topic, 7> eventTopics{hasUserCodeTopic.GetHandle(),
                                                     hasUserCodeReadyTopic.GetHandle(),
                                                     opModeTraceTopic.GetHandle(),
                                                     errorInfoSubscriber.GetTopic().GetHandle(),
                                                     crashInfoSubscriber.GetTopic().GetHandle(),
                                                     consoleLineSubscriber.GetTopic().GetHandle(),
                                                     displayTextSubscriber.GetTopic().GetHandle()};
  uncachedMarksListener = inst.AddListener(
      {"/Netcomm/Status/", "/Netcomm/Console/", "/Netcomm/Display/"}, EventFlags::kPublish,
      [eventTopics](const wpi::nt::Event& event) {
        const wpi::nt::TopicInfo* info = event.GetTopicInfo();
        if (info == nullptr || std::ranges::find(eventTopics, info->topic) == eventTopics.end()) {
          return;
        }
        wpi::nt::SetTopicCached(info->topic, false);
      });
  return true;
}

void Server::Stop() {
  for (wpi::nt::NT_Listener* listener :
       {&hasUserCodeListener, &statusListener, &consoleLineListener, &displayTextListener,
        &errorInfoListener, &crashInfoListener, &alertsListener, &robotPidListener,
        &uncachedMarksListener}) {
    if (*listener != 0) {
      wpi::nt::RemoveListener(*listener);
      *listener = 0;
    }
  }
}

void Server::PublishControlData(const pyx::ControlData& control) {
  watchdogPublisher.Set((control.controlWord & kControlWordWatchdogActive) != 0);
  controlDataPublisher.Set(control);
  wpi::nt::Flush(ntInstance);
}

void Server::PublishJoystickDescriptors(const pyx::JoystickDescriptors& descriptors) {
  joystickDescriptorsPublisher.Set(descriptors);
  wpi::nt::Flush(ntInstance);
}

void Server::PublishMatchInfo(const pyx::MatchInfo& info) {
  matchInfoPublisher.Set(info);
  wpi::nt::Flush(ntInstance);
}

void Server::SetDsIp(uint32_t address) { dsIpPublisher.Set(static_cast<int64_t>(address)); }

void Server::SetPacketTimeOffset(int64_t offset) { packetTimeOffsetPublisher.Set(offset); }

void Server::SetServerReady() { serverReadyPublisher.Set(true); }

double Server::GetBatteryVoltage() const { return batterySubscriber.Get(); }

bool Server::GetBrownout() const { return brownoutSubscriber.Get() != 0; }

void Server::GetCanBusUtilization(wpi::util::SmallVectorImpl<double>& buffer) const {
  buffer.clear();
  const wpi::nt::Value value = canBusSubscriber.GetValue();
  for (double element : value.GetDoubleArray()) buffer.push_back(element);
}

double Server::GetCpuUtilization() const {
  const double cpu = cpuSubscriber.Get();
  if (cpu < 0.0) return 0.0;
  if (cpu > 100.0) return 100.0;
  return cpu;
}

int64_t Server::GetFreeRam() const {
  return FreeFromTotalAndUsed(ramTotalSubscriber.Get(), ramSubscriber.Get());
}

int64_t Server::GetFreeStorage() const {
  return FreeFromTotalAndUsed(storageTotalSubscriber.Get(), storageSubscriber.Get());
}

std::optional<std::string> Server::GetTeam() const {
  wpi::nt::TimestampedString team = teamSubscriber.GetAtomic();
  if (team.time == 0) return std::nullopt;
  return std::move(team.value);
}

std::optional<int64_t> Server::TakeStatus(uint8_t& status) {
  status = statusFlags.load();
  std::scoped_lock lock(traceMutex);
  return std::exchange(pendingOpModeTrace, std::nullopt);
}

bool Server::IsRobotProgramConnected() const {
  return (statusFlags.load() & kStatusRobotProgramConnected) != 0;
}

}  // namespace tbc
