/*
 * Runs the process-id handshake with the system server and, only when it is granted, publishes the
 * robot program's outputs to the driver station. The constructor stores the handshake result in
 * m_status; on refusal it returns before any output topic is made, so the setters must only be
 * called on a granted controller. Every output publisher is made once in the constructor and then
 * only set, except the two user-code flags, which are made and released on demand under their own
 * mutexes. The destructor releases the publishers in a fixed order.
 */
#include "RobotStatusController.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "LibraryState.h"

namespace pyx::api {
namespace {

constexpr std::string_view kPidRequestedTopic = "/Netcomm/Control/RobotPidRequested";
constexpr std::string_view kPidAllowedTopic = "/Netcomm/Control/RobotPidAllowed";
constexpr std::string_view kJoystickOutputTopicPrefix = "/Netcomm/Outputs/JoystickOutput/";
constexpr std::string_view kOpModeOptionsTopic = "/Netcomm/OpModeOptions";
constexpr std::string_view kOpModeTraceTopic = "/Netcomm/Status/CurrentOpModeTrace";
constexpr std::string_view kDisplayTextTopic = "/Netcomm/Display/AnsiText";
constexpr std::string_view kHasUserCodeTopic = "/Netcomm/Status/HasUserCode";
constexpr std::string_view kHasUserCodeReadyTopic = "/Netcomm/Status/HasUserCodeReady";

// Clips a caller-supplied text length to kOpModeTextLimit, so a length larger than the limit only
// reads the first kOpModeTextLimit bytes of that text.
size_t TextLength(uint8_t length) { return std::min<size_t>(length, pyx::kOpModeTextLimit); }

}  // namespace

RobotStatusController::RobotStatusController(wpi::nt::NetworkTableInstance instance,
                                             const pyx::util::SignalsOnlyWhileSleeping& wait)
    : m_instance(instance) {
  // These options (5 ms period, every value sent, duplicates kept) are shared by the joystick
  // outputs, trace, display text, pid request and ready flag; the op-mode list and the
  // has-user-code flag are published without them.
  m_options.periodic = 0.005;
  m_options.sendAll = true;
  m_options.keepDuplicates = true;
  // On refusal only m_pidGrant and m_pidRequest exist; m_status keeps PYX_ERR_PID_DENIED.
  if (!RequestRobotPid(wait)) {
    m_status = PYX_ERR_PID_DENIED;
    return;
  }
  // One publisher per joystick slot, named by its index: slot 0 is
  // "/Netcomm/Outputs/JoystickOutput/0".
  for (size_t index = 0; index < m_joystickOutputs.size(); ++index) {
    const std::string name = std::string(kJoystickOutputTopicPrefix) + std::to_string(index);
    m_joystickOutputs[index] =
        m_instance.GetProtobufTopic<pyx::JoystickOutput>(name).Publish(m_options);
  }
  m_opModes = m_instance.GetProtobufTopic<std::vector<pyx::OpMode>>(kOpModeOptionsTopic).Publish();
  // An empty list is set at once, so the topic carries a value before the program gives any
  // options.
  m_opModes.Set({});
  // The server keeps no last value of the trace: it reaches the subscribers present when set.
  m_opModeTrace = m_instance.GetIntegerTopic(kOpModeTraceTopic).Publish(m_options);
  wpi::nt::SetTopicCached(m_opModeTrace.GetTopic().GetHandle(), false);
  m_displayText = m_instance.GetStringTopic(kDisplayTextTopic).Publish(m_options);
  m_status = PYX_OK;
}

RobotStatusController::~RobotStatusController() {
  // Release order: the handshake's topics, then the outputs newest first, then the user-code
  // flags.
  m_pidGrant = {};
  m_pidRequest = {};
  m_displayText = {};
  m_opModeTrace = {};
  m_opModes = {};
  // Counting down with index-- > 0 visits size-1 down to 0 and stops without wrapping the unsigned
  // index.
  for (size_t index = m_joystickOutputs.size(); index-- > 0;) m_joystickOutputs[index] = {};
  m_hasUserCodeReady.reset();
  m_hasUserCode.reset();
}

bool RobotStatusController::RequestRobotPid(const pyx::util::SignalsOnlyWhileSleeping& wait) {
  // The grant subscriber defaults to 0 and the request publishes this process's id.
  m_pidGrant = m_instance.GetIntegerTopic(kPidAllowedTopic).Subscribe(0);
  m_pidRequest = m_instance.GetIntegerTopic(kPidRequestedTopic).Publish(m_options);
  // Narrowed to 32 bits and widened again, so the value compared with the grant is exactly the one
  // published.
  const int64_t pid = static_cast<int64_t>(static_cast<int32_t>(getpid()));
  m_pidRequest.SetDefault(pid);
  const auto start = std::chrono::steady_clock::now();
  // Checked once before the first sleep, so an existing grant returns without waiting.
  if (m_pidGrant.Get() == pid) return true;
  for (;;) {
    wait.Sleep(kPidPollStep);
    // After each 20 ms sleep the 3 s timeout is tested first, then teardown, then the grant: about
    // 150 sleeps before giving up.
    if (std::chrono::steady_clock::now() - start > kPidGrantTimeout) return false;
    if (LibraryTearingDown()) return false;
    if (m_pidGrant.Get() == pid) return true;
  }
}

void RobotStatusController::SetHasUserCode(bool present) {
  std::scoped_lock lock(m_hasUserCodeMutex);
  // Resetting the optional releases the publisher, which unpublishes the flag.
  if (!present) {
    m_hasUserCode.reset();
    return;
  }
  // The new publisher keeps the topic published while the old one is released.
  wpi::nt::BooleanPublisher publisher = m_instance.GetBooleanTopic(kHasUserCodeTopic).Publish();
  // The old publisher is destroyed only by this assignment, after the new one exists.
  m_hasUserCode = std::move(publisher);
  m_hasUserCode->Set(true);
}

void RobotStatusController::SetHasUserCodeReady(bool ready) {
  std::scoped_lock lock(m_hasUserCodeReadyMutex);
  if (!ready) {
    m_hasUserCodeReady.reset();
    return;
  }
  wpi::nt::BooleanPublisher publisher =
      m_instance.GetBooleanTopic(kHasUserCodeReadyTopic).Publish(m_options);
  m_hasUserCodeReady = std::move(publisher);
  m_hasUserCodeReady->Set(true);
}

// index is used unchecked, so it must be below kMaxJoysticks.
void RobotStatusController::SetJoystickOutputs(size_t index, const PYX_JoystickOutput& outputs) {
  pyx::JoystickOutput record;
  record.ledRed = outputs.ledRed;
  record.ledGreen = outputs.ledGreen;
  record.ledBlue = outputs.ledBlue;
  record.rumbleLeft = outputs.rumbleLeft;
  record.rumbleRight = outputs.rumbleRight;
  record.triggerRumbleLeft = outputs.triggerRumbleLeft;
  record.triggerRumbleRight = outputs.triggerRumbleRight;
  m_joystickOutputs[index].Set(record);
}

// options must point at count entries; each name, group and description pointer must hold at least
// its clipped length.
void RobotStatusController::SetOpModeOptions(const PYX_OpModeOption* options, uint16_t count) {
  std::vector<pyx::OpMode> modes;
  modes.reserve(count);
  for (uint16_t i = 0; i < count; ++i) {
    const PYX_OpModeOption& option = options[i];
    // The hash is widened to 64 bits and masked with kOpModeWordMask before it is stored.
    modes.emplace_back(static_cast<uint64_t>(option.hash) & pyx::kOpModeWordMask,
                       std::string_view(option.name, TextLength(option.nameLength)),
                       std::string_view(option.group, TextLength(option.groupLength)),
                       std::string_view(option.description, TextLength(option.descriptionLength)),
                       option.textColor, option.backgroundColor);
  }
  // The whole list is sent each time, replacing the previous one.
  m_opModes.Set(modes);
}

void RobotStatusController::SetOpModeTrace(int64_t trace) { m_opModeTrace.Set(trace); }

void RobotStatusController::WriteAnsi(std::string_view text) { m_displayText.Set(text); }

}  // namespace pyx::api
