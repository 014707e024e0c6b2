#include "DriverStationData.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>

#include "CurrentValue.h"
#include "LibraryState.h"

namespace pyx::api {
namespace {

constexpr std::string_view kControlDataTopic = "/Netcomm/Control/ControlData";
constexpr std::string_view kMatchInfoTopic = "/Netcomm/Control/MatchInfo";
constexpr std::string_view kJoystickDescriptorsTopic = "/Netcomm/Control/JoystickDescriptors";
constexpr std::string_view kServerReadyTopic = "/Netcomm/Control/ServerReady";

constexpr auto kServerReadyPollStep = std::chrono::milliseconds(20);
constexpr size_t kMaxDescriptorNameBytes = sizeof(PYX_JoystickDescriptor::name);

// Every control value the server publishes has to reach the listener: a short period, every
// value, duplicates too.
wpi::nt::PubSubOptions ControlDataOptions() {
  wpi::nt::PubSubOptions options;
  options.periodic = 0.005;
  options.sendAll = true;
  options.keepDuplicates = true;
  return options;
}

pyx::JoystickDescriptors DefaultDescriptors() { return pyx::JoystickDescriptors{}; }

void ConvertMatchInfo(const pyx::MatchInfo& in, PYX_MatchInfo& out) noexcept {
  out.matchNumber = in.matchNumber;
  out.replayNumber = in.replayNumber;
  out.matchType = in.matchType;
  const size_t length = std::min(in.eventName.size(), sizeof(out.eventName));
  out.eventNameLength = static_cast<uint8_t>(length);
  std::memcpy(out.eventName, in.eventName.data(), length);
}

void ConvertJoystickDescriptors(const pyx::JoystickDescriptors& in,
                                PYX_JoystickDescriptors& out) noexcept {
  const size_t count = std::min<size_t>(in.count, pyx::kMaxJoysticks);
  out.count = static_cast<uint8_t>(count);
  for (size_t i = 0; i < count; ++i) {
    const pyx::JoystickDescriptor& from = in.descriptors[i];
    PYX_JoystickDescriptor& to = out.descriptors[i];
    to.isGamepad = from.isGamepad ? 1 : 0;
    to.gamepadType = from.gamepadType;
    to.supportedOutputs = from.supportedOutputs;
    // A plain cut: the record holds one byte less than the longest name.
    const size_t length = std::min(from.name.size(), kMaxDescriptorNameBytes);
    to.nameLength = static_cast<uint8_t>(length);
    std::memcpy(to.name, from.name.data(), length);
  }
}

}  // namespace

DriverStationData::DriverStationData(wpi::nt::NetworkTableInstance instance)
    : m_instance(instance) {
  m_controlData =
      m_instance.GetRawTopic(kControlDataTopic)
          .SubscribeEx(wpi::nt::ProtobufTypeStringOf<pyx::ControlData>(), {}, ControlDataOptions());
  m_matchInfo =
      m_instance.GetProtobufTopic<pyx::MatchInfo>(kMatchInfoTopic).Subscribe(pyx::MatchInfo{});
  m_descriptors = m_instance.GetProtobufTopic<pyx::JoystickDescriptors>(kJoystickDescriptorsTopic)
                      .Subscribe(DefaultDescriptors());
  m_serverReady = m_instance.GetBooleanTopic(kServerReadyTopic).Subscribe(false);
  // Unpublish and remote values only: a value that is already there is no new data.
  m_listener = m_instance.AddListener(
      m_controlData, wpi::nt::EventFlags::kUnpublish | wpi::nt::EventFlags::kValueRemote,
      [this](const wpi::nt::Event& event) { OnControlDataEvent(event); });
}

void DriverStationData::StopListener() {
  m_callback.store(nullptr);
  if (m_listener != 0) wpi::nt::NetworkTableInstance::RemoveListener(m_listener);
  m_listener = 0;
}

// On the kit's listener thread.
void DriverStationData::OnControlDataEvent(const wpi::nt::Event& event) {
  bool decoded = false;
  if (event.Is(wpi::nt::EventFlags::kValueRemote)) {
    const wpi::nt::ValueEventData* data = event.GetValueEventData();
    if (data != nullptr && data->value.IsRaw()) {
      // Only this thread touches the back buffer, and no getter can see it.
      decoded = pyx::util::UnpackProtobufInto(&m_back->target, data->value.GetRaw());
    }
  }
  if (!decoded) {
    m_back->control = PYX_ControlData{};
    m_back->joysticks = PYX_Joysticks{};
  }
  {
    std::scoped_lock lock(m_bufferMutex);
    std::swap(m_front, m_back);
    m_hasData = decoded;
  }
  if (PYX_NewDataCallback callback = m_callback.load()) callback();
}

int32_t DriverStationData::GetControlData(PYX_ControlData& control, PYX_Joysticks* joysticks) {
  std::scoped_lock lock(m_bufferMutex);
  if (!m_hasData) {
    control = PYX_ControlData{};
    if (joysticks != nullptr) *joysticks = PYX_Joysticks{};
    return PYX_NO_DATA;
  }
  control = m_front->control;
  if (joysticks != nullptr) *joysticks = m_front->joysticks;
  return PYX_OK;
}

int32_t DriverStationData::GetMatchInfo(PYX_MatchInfo& out) const {
  const auto latest = CurrentValue(m_matchInfo);
  if (latest.time == 0) {
    out = PYX_MatchInfo{};
    return PYX_NO_DATA;
  }
  ConvertMatchInfo(latest.value, out);
  return PYX_OK;
}

int32_t DriverStationData::GetJoystickDescriptors(PYX_JoystickDescriptors& out) const {
  const auto latest = CurrentValue(m_descriptors);
  if (latest.time == 0) {
    out = PYX_JoystickDescriptors{};
    return PYX_NO_DATA;
  }
  ConvertJoystickDescriptors(latest.value, out);
  return PYX_OK;
}

void DriverStationData::SetNewDataCallback(PYX_NewDataCallback callback) noexcept {
  m_callback.exchange(callback);
}

bool DriverStationData::WaitForSystemServer(uint32_t timeoutMs,
                                            const pyx::util::SignalsOnlyWhileSleeping& wait) const {
  // A withdrawn value is no ready server.
  auto ready = [this] { return CurrentValue(m_serverReady).value; };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return ready();
    if (ready()) return true;
    if (LibraryTearingDown()) return false;
    wait.Sleep(kServerReadyPollStep);
  }
}

}  // namespace pyx::api
