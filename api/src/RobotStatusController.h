#pragma once

// The robot-status controller: what the robot program reports to the driver station (user
// code present and ready, joystick outputs, op-mode options and trace, display text). Only the
// process that the system server has granted the robot-program role owns one: it is created by
// PYX_InitializeMainRobotApp after a process-id handshake and is kept by the library's owner
// (LibraryState.h) until the process exits.

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "pyx/nt/NetworkTableInstance.h"
#include "pyx/nt/ProtobufTopic.h"
#include "pyx/nt/TypedTopics.h"
#include "pyx/platform/AsyncSignals.h"
#include "pyx/schema/ProtobufTypes.h"
#include "pyx/schema/Records.h"
#include "pyxcomm/pyxcomm.h"

namespace pyx::api {

// The handshake polls for the grant at this step and gives up once this much has passed.
inline constexpr std::chrono::milliseconds kPidPollStep{20};
inline constexpr std::chrono::nanoseconds kPidGrantTimeout{3'000'000'000};

class RobotStatusController {
 public:
  // Runs the handshake; Status() tells whether it was granted (PYX_OK) or not
  // (PYX_ERR_PID_DENIED, and nothing but the handshake's own topics was touched). The wait
  // for the grant sleeps through `wait` and gives up when the library's teardown begins.
  RobotStatusController(wpi::nt::NetworkTableInstance instance,
                        const pyx::util::SignalsOnlyWhileSleeping& wait);
  ~RobotStatusController();
  RobotStatusController(const RobotStatusController&) = delete;
  RobotStatusController& operator=(const RobotStatusController&) = delete;

  int32_t Status() const noexcept { return m_status; }

  // Any thread may call these, concurrently: the flag's publisher is replaced under its own
  // mutex, so the last call decides whether the topic stays published.
  void SetHasUserCode(bool present);
  void SetHasUserCodeReady(bool ready);
  void SetJoystickOutputs(size_t index, const PYX_JoystickOutput& outputs);
  void SetOpModeOptions(const PYX_OpModeOption* options, uint16_t count);
  void SetOpModeTrace(int64_t trace);
  void WriteAnsi(std::string_view text);

 private:
  bool RequestRobotPid(const pyx::util::SignalsOnlyWhileSleeping& wait);

  std::mutex m_hasUserCodeMutex;  // guards m_hasUserCode
  std::optional<wpi::nt::BooleanPublisher> m_hasUserCode;
  std::mutex m_hasUserCodeReadyMutex;  // guards m_hasUserCodeReady
  std::optional<wpi::nt::BooleanPublisher> m_hasUserCodeReady;
  wpi::nt::PubSubOptions m_options;
  std::array<wpi::nt::ProtobufPublisher<pyx::JoystickOutput>, pyx::kMaxJoysticks> m_joystickOutputs;
  wpi::nt::ProtobufPublisher<std::vector<pyx::OpMode>> m_opModes;
  wpi::nt::IntegerPublisher m_opModeTrace;
  wpi::nt::StringPublisher m_displayText;
  wpi::nt::IntegerPublisher m_pidRequest;
  wpi::nt::IntegerSubscriber m_pidGrant;
  wpi::nt::NetworkTableInstance m_instance;
  int32_t m_status = PYX_ERR_PID_DENIED;
};

}  // namespace pyx::api
