#include "DriverStationData.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <string_view>
#include <utility>

#include "CurrentValue.h"
#include "LibraryState.h"
#include "pyx/platform/Log.h"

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

DriverStationData::~DriverStationData() { StopListener(); }

void DriverStationData::StopListener() {
  m_callback.store(nullptr);
  // After this no swap and no wake comes, except from a listener call that is the caller.
  if (m_listener != 0) wpi::nt::NetworkTableInstance::RemoveListener(m_listener);
  m_listener = 0;
  std::thread thread;
  {
    std::scoped_lock lock(m_callbackMutex);
    m_stopCallbacks = true;
    thread = std::move(m_callbackThread);
  }
  m_callbackWake.notify_one();
  if (!thread.joinable()) return;
  // The program's callback ended the process: the exit runs on the callback thread, inside
  // the call, which never resumes.
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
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
  CallbackRunner runner;
  bool wake = false;
  {
    std::scoped_lock lock(m_callbackMutex);
    runner = m_runner;
    if (runner == CallbackRunner::kOwnThread && !m_newData) {
      m_newData = true;
      wake = true;
    }
  }
  if (wake) m_callbackWake.notify_one();
  if (runner == CallbackRunner::kListener) {
    if (PYX_NewDataCallback callback = m_callback.load()) callback();
  }
}

// On the callback thread.
void DriverStationData::RunCallbacks() {
  std::unique_lock lock(m_callbackMutex);
  for (;;) {
    m_callbackWake.wait(lock, [this] { return m_stopCallbacks || m_newData; });
    if (m_stopCallbacks) return;
    m_newData = false;
    lock.unlock();
    // The callback may call SetNewDataCallback, or end the process (see StopListener).
    if (PYX_NewDataCallback callback = m_callback.load()) callback();
    lock.lock();
  }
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
  m_callback.store(callback);
  if (callback == nullptr) return;
  std::scoped_lock lock(m_callbackMutex);
  if (m_runner != CallbackRunner::kNone || m_stopCallbacks) return;
  try {
    m_callbackThread = std::thread([this] {
      // As every thread of the library: the program's signal handlers run on its own threads.
      pyx::util::BlockAsyncSignals();
      RunCallbacks();
    });
    m_runner = CallbackRunner::kOwnThread;
  } catch (const std::exception& e) {
    // The callback still runs, though the getters then wait for it as the listener does.
    pyx::util::PrintErr(
        "DsComms: cannot start the new-data callback thread (%s); the listener "
        "thread calls the callback\n",
        e.what());
    m_runner = CallbackRunner::kListener;
  }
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
