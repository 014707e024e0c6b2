#include "LibraryState.h"

#include <pthread.h>

#include <chrono>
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

// The accesses that this thread holds. A thread that ends the process while it is inside an
// export (a signal handler that calls exit() during a wait) never releases them: teardown
// waits only for the others'.
thread_local uint32_t tHeldAccesses = 0;

}  // namespace

void TearDownLibraryState() noexcept { LibraryState::Get().TearDown(); }

void AbandonLibraryStateInChild() noexcept { LibraryState::Get().AbandonInChild(); }

LibraryState& LibraryState::Get() {
  static LibraryState* const state = [] {
    auto* made = new LibraryState();
    pthread_atfork(nullptr, nullptr, &AbandonLibraryStateInChild);
    return made;
  }();
  // Registered after the kit's instance table was set up (when the library was loaded), so
  // this runs before the table's own exit-time teardown. An object's destructor rather than an
  // atexit() function: it is tied to this library, so it also runs when the library is
  // unloaded, and never after.
  struct TearDownAtExit {
    ~TearDownAtExit() { TearDownLibraryState(); }
  };
  static const TearDownAtExit teardown;
  return *state;
}

void LibraryState::AbandonInChild() noexcept {
  // Only the forking thread exists in the child. An instance made before the fork has lost its
  // threads, so the state is given up as if torn down: exports report that they are not
  // initialised and the exit-time teardown does nothing. Without an instance the state is
  // still whole; the accesses that other threads held are gone with them.
  if (m_instanceMade.load(std::memory_order_relaxed)) {
    m_users.store(kTearingDown | tHeldAccesses, std::memory_order_relaxed);
  } else {
    m_users.store(tHeldAccesses, std::memory_order_relaxed);
  }
}

void LibraryState::Leave() noexcept {
  --tHeldAccesses;
  // The last access to leave after teardown began wakes the teardown.
  if ((m_users.fetch_sub(1, std::memory_order_release) & kTearingDown) != 0) {
    m_users.notify_all();
  }
}

LibraryAccess::LibraryAccess() noexcept : m_state(&LibraryState::Get()) {
  ++tHeldAccesses;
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
  // The families' withdrawals do not each wait for a connection thread that is behind: the
  // one wait they owe comes after the instance, and its connection, are gone.
  wpi::nt::net::ChangeWaitScope changeWait;
  // The accesses of this thread stay held: the calls that hold them never resume.
  const uint32_t own = kTearingDown | tHeldAccesses;
  for (uint32_t users = m_users.load(std::memory_order_acquire); users != own;
       users = m_users.load(std::memory_order_acquire)) {
    m_users.wait(users, std::memory_order_acquire);
  }
  if (DriverStationData* data = m_driverStation.Created()) data->StopListener();
  m_driverStation.Destroy();
  m_controller.store(nullptr, std::memory_order_relaxed);
  m_controllerOwner.reset();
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
    m_instanceMade.store(true, std::memory_order_relaxed);
    m_instance.SetServer(kSystemServerHost, kSystemServerPort);
  }
  return m_instance;
}

int32_t LibraryState::InitializeWithIdentity(std::string_view identity) {
  const wpi::nt::NetworkTableInstance instance = Instance();
  std::scoped_lock lock(m_connectionMutex);
  if (m_identity.empty()) {
    m_identity.assign(identity);
    // A client without its thread (said in one line) is no start: the identity is not kept,
    // and a later call tries again.
    if (!instance.StartClient4(m_identity)) {
      m_identity.clear();
      return PYX_ERR_STATE;
    }
    return PYX_OK;
  }
  return m_identity == identity ? PYX_OK : PYX_ERR_STATE;
}

int32_t LibraryState::CreateRobotStatusController(const pyx::util::SignalsOnlyWhileSleeping& wait) {
  // The count first: a handshake publishes its controller before it raises the count to even.
  uint32_t handshakes = m_handshakes.load(std::memory_order_acquire);
  for (;;) {
    if (handshakes % 2 != 0) return JoinHandshake(handshakes, wait);
    if (RobotStatus() != nullptr) return PYX_OK;
    if (m_handshakes.compare_exchange_weak(handshakes, handshakes + 1, std::memory_order_acq_rel)) {
      break;
    }
  }
  // This thread runs the handshake; the count goes back to even however it ends.
  struct EndHandshake {
    std::atomic<uint32_t>& handshakes;
    ~EndHandshake() { handshakes.fetch_add(1, std::memory_order_release); }
  } end{m_handshakes};
  auto controller = std::make_unique<RobotStatusController>(Instance(), wait);
  const int32_t status = controller->Status();
  if (status != PYX_OK) return status;  // releases its handles before the count is raised
  m_controllerOwner = std::move(controller);
  m_controller.store(m_controllerOwner.get(), std::memory_order_release);
  return PYX_OK;
}

int32_t LibraryState::JoinHandshake(uint32_t running,
                                    const pyx::util::SignalsOnlyWhileSleeping& wait) {
  // The running handshake ends within its own limit from a moment before this call; the
  // margin covers the controller's construction after a grant. Past it (the thread that runs
  // the handshake does not come back), this call gives up as a refused handshake would.
  constexpr auto kJoinLimit = kPidGrantTimeout + std::chrono::seconds(2);
  const auto deadline = std::chrono::steady_clock::now() + kJoinLimit;
  while (m_handshakes.load(std::memory_order_acquire) == running) {
    if (LibraryTearingDown() || std::chrono::steady_clock::now() >= deadline) {
      return PYX_ERR_PID_DENIED;
    }
    wait.Sleep(kPidPollStep);
  }
  return RobotStatus() != nullptr ? PYX_OK : PYX_ERR_PID_DENIED;
}

// The instance is looked up only when the object is made, so that an object that exists costs
// its users no lock.
template <typename T>
T& LibraryState::Made(Lazy<T>& slot) {
  return slot.Get([this] { return std::make_unique<T>(Instance()); });
}

DriverStationData& LibraryState::DriverStation() {
  return Made<DriverStationData>(m_driverStation);
}

ControllerState& LibraryState::SystemStatus() {
  return Made<ControllerState>(m_systemStatus);
}

BrownoutPublishers& LibraryState::Brownout() {
  return Made<BrownoutPublishers>(m_brownout);
}

CanCrossDetection& LibraryState::CanCross() {
  return Made<CanCrossDetection>(m_canCross);
}

ImuSubscriber& LibraryState::Imu() { return Made<ImuSubscriber>(m_imu); }

ImuYawTrim& LibraryState::YawTrim() { return Made<ImuYawTrim>(m_yawTrim); }

SmartIoSubscribers& LibraryState::SmartIoData() {
  return Made<SmartIoSubscribers>(m_smartIoData);
}

SmartIoChannels& LibraryState::SmartIo() {
  SmartIoSubscribers& data = SmartIoData();
  return m_smartIo.Get([&] { return std::make_unique<SmartIoChannels>(Instance(), data); });
}

SmartIoLedPublisher& LibraryState::SmartIoLeds() {
  return Made<SmartIoLedPublisher>(m_smartIoLeds);
}

ConsolePublishers& LibraryState::Console() {
  return Made<ConsolePublishers>(m_console);
}

ReportingPublishers& LibraryState::Reporting() {
  return Made<ReportingPublishers>(m_reporting);
}

AlertRegistry& LibraryState::Alerts() { return Made<AlertRegistry>(m_alerts); }

}  // namespace pyx::api
