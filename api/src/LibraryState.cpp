#include "LibraryState.h"

#include <cstdlib>

#include "AlertRegistry.h"
#include "ConsolePublishers.h"
#include "ControllerState.h"
#include "DriverStationData.h"
#include "ImuState.h"
#include "ReportingPublishers.h"
#include "RobotStatusController.h"
#include "SmartIoChannels.h"
#include "pyxcomm/pyxcomm.h"

namespace pyx::api {
namespace {

constexpr uint32_t kTearingDown = 1u << 31;

template <typename T>
auto MakeWith(wpi::nt::NetworkTableInstance instance) {
  return [instance] { return std::make_unique<T>(instance); };
}

}  // namespace

void TearDownLibraryState() noexcept { LibraryState::Get().TearDown(); }

LibraryState& LibraryState::Get() {
  static LibraryState* const state = [] {
    auto* made = new LibraryState();
    // Registered after the kit's instance table was set up (when the library was loaded), so
    // this runs before the table's own exit-time teardown.
    std::atexit(&TearDownLibraryState);
    return made;
  }();
  return *state;
}

void LibraryState::Leave() noexcept {
  // The last access to leave after teardown began wakes the teardown.
  if (m_users.fetch_sub(1, std::memory_order_release) == (kTearingDown | 1)) m_users.notify_all();
}

LibraryAccess::LibraryAccess() noexcept : m_state(&LibraryState::Get()) {
  if ((m_state->m_users.fetch_add(1, std::memory_order_acquire) & kTearingDown) == 0) return;
  m_state->Leave();
  m_state = nullptr;
}

LibraryAccess::~LibraryAccess() {
  if (m_state != nullptr) m_state->Leave();
}

bool LibraryTearingDown() noexcept {
  return (LibraryState::Get().m_users.load(std::memory_order_relaxed) & kTearingDown) != 0;
}

void LibraryState::TearDown() noexcept {
  if ((m_users.fetch_or(kTearingDown, std::memory_order_acq_rel) & kTearingDown) != 0) return;
  for (uint32_t users = m_users.load(std::memory_order_acquire); users != kTearingDown;
       users = m_users.load(std::memory_order_acquire)) {
    m_users.wait(users, std::memory_order_acquire);
  }
  if (DriverStationData* data = m_driverStation.Created()) data->StopListener();
  m_driverStation.Destroy();
  m_controller.reset();
  m_smartIo.Destroy();
  m_smartIoLeds.Destroy();
  m_smartIoData.Destroy();
  m_systemStatus.Destroy();
  m_brownout.Destroy();
  m_canCross.Destroy();
  m_imu.Destroy();
  m_yawTrim.Destroy();
  m_console.Destroy();
  m_reporting.Destroy();
  if (m_instance) {
    wpi::nt::NetworkTableInstance::Destroy(m_instance);
    m_instance = wpi::nt::NetworkTableInstance();
  }
}

wpi::nt::NetworkTableInstance LibraryState::Instance() {
  std::scoped_lock lock(m_connectionMutex);
  if (!m_instance) {
    m_instance = wpi::nt::NetworkTableInstance::Create();
    m_instance.SetServer(kSystemServerHost, kSystemServerPort);
  }
  return m_instance;
}

int32_t LibraryState::InitializeWithIdentity(std::string_view identity) {
  const wpi::nt::NetworkTableInstance instance = Instance();
  std::scoped_lock lock(m_connectionMutex);
  if (m_identity.empty()) {
    m_identity.assign(identity);
    instance.StartClient4(m_identity);
    return PYX_OK;
  }
  return m_identity == identity ? PYX_OK : PYX_ERR_STATE;
}

int32_t LibraryState::CreateRobotStatusController() {
  const wpi::nt::NetworkTableInstance instance = Instance();
  std::scoped_lock lock(m_controllerMutex);
  if (m_controller) return PYX_OK;
  auto controller = std::make_unique<RobotStatusController>(instance);
  if (controller->Status() != PYX_OK) return controller->Status();  // releases its handles
  m_controller = std::move(controller);
  return PYX_OK;
}

RobotStatusController* LibraryState::RobotStatus() {
  (void)Instance();
  std::scoped_lock lock(m_controllerMutex);
  return m_controller.get();
}

DriverStationData& LibraryState::DriverStation() {
  return m_driverStation.Get(MakeWith<DriverStationData>(Instance()));
}

ControllerState& LibraryState::SystemStatus() {
  return m_systemStatus.Get(MakeWith<ControllerState>(Instance()));
}

BrownoutPublishers& LibraryState::Brownout() {
  return m_brownout.Get(MakeWith<BrownoutPublishers>(Instance()));
}

CanCrossDetection& LibraryState::CanCross() {
  return m_canCross.Get(MakeWith<CanCrossDetection>(Instance()));
}

ImuSubscriber& LibraryState::Imu() { return m_imu.Get(MakeWith<ImuSubscriber>(Instance())); }

ImuYawTrim& LibraryState::YawTrim() { return m_yawTrim.Get(MakeWith<ImuYawTrim>(Instance())); }

SmartIoSubscribers& LibraryState::SmartIoData() {
  return m_smartIoData.Get(MakeWith<SmartIoSubscribers>(Instance()));
}

SmartIoChannels& LibraryState::SmartIo() {
  SmartIoSubscribers& data = SmartIoData();
  return m_smartIo.Get([&] { return std::make_unique<SmartIoChannels>(Instance(), data); });
}

SmartIoLedPublisher& LibraryState::SmartIoLeds() {
  return m_smartIoLeds.Get(MakeWith<SmartIoLedPublisher>(Instance()));
}

ConsolePublishers& LibraryState::Console() {
  return m_console.Get(MakeWith<ConsolePublishers>(Instance()));
}

ReportingPublishers& LibraryState::Reporting() {
  return m_reporting.Get(MakeWith<ReportingPublishers>(Instance()));
}

AlertRegistry& LibraryState::Alerts() { return m_alerts.Get(MakeWith<AlertRegistry>(Instance())); }

}  // namespace pyx::api
