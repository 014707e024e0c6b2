#pragma once

// The library's process state and its one owner: the NetworkTables connection (the interface's
// own instance and the client identity) and the process-wide object of every family. The owner
// is made by the first export that needs it; each family's object is made on its first use.
//
// Teardown runs once, when the process exits or the library is unloaded, in this order:
//  1. teardown begins: from now on no export reaches the state (it returns its not-initialised
//     status or does nothing), and the waits that can last (server ready, the process-id
//     handshake) give up;
//  2. the exports still under way finish (each holds a LibraryAccess for its whole call);
//  3. the control-data listener and the new-data callback thread stop: a callback that runs
//     on another thread returns first; when the exit runs on the callback thread itself (the
//     program's callback ended the process), the running callback is the exiting one and
//     never resumes;
//  4. the families, in a fixed order (driver-station data, robot-status controller, SmartIO
//     channels, LED publisher and data subscribers, system status, IMU, console, reporting),
//     each releasing its publishers and subscribers;
//  5. the instance, with its connection and threads.
// A signal handler that calls exit() on a thread that is inside an export (waiting for the
// server or for the grant) never returns to that export: teardown does not wait for the
// accesses of the exiting thread. Those waits take signals only while they sleep
// (pyx/platform/AsyncSignals.h), so the exiting thread holds none of the locks the teardown
// takes; the library's own threads take no signal at all.
//
// In a child forked after the instance was made, the state is given up instead: its threads
// are gone, so the exports report that they are not initialised and teardown does nothing.
//
// The owner itself is never destroyed, so an export called on another thread after teardown
// still finds that it has happened. The alert registry is never destroyed either: alerts that
// the program did not destroy still point at it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pyx/nt/NetworkInterface.h"
#include "pyx/nt/NetworkTableInstance.h"
#include "pyx/platform/AsyncSignals.h"

namespace pyx::api {

inline constexpr std::string_view kSystemServerHost = "localhost";
inline constexpr unsigned kSystemServerPort = 6810;

class AlertRegistry;
class BrownoutPublishers;
class CanCrossDetection;
class ConsolePublishers;
class DriverStationData;
class ImuSubscriber;
class ImuYawTrim;
class LibraryState;
class ReportingPublishers;
class RobotStatusController;
class SmartIoChannels;
class SmartIoLedPublisher;
class SmartIoSubscribers;
struct ControllerState;

// One export's hold on the state: false once teardown has begun. Teardown waits until every
// access is released, so whatever an export reaches through it stays alive for the call.
// An export holds it before any lock of its own: the waits for the connection thread that the
// export's changes may owe are made once, at its end, when it holds no lock and has given the
// access back (so teardown does not wait for them), and for 1 s at most in all.
class LibraryAccess {
 public:
  LibraryAccess() noexcept;
  ~LibraryAccess();
  LibraryAccess(const LibraryAccess&) = delete;
  LibraryAccess& operator=(const LibraryAccess&) = delete;

  explicit operator bool() const noexcept { return m_state != nullptr; }
  LibraryState* operator->() const noexcept { return m_state; }

 private:
  // First, so that it is made first and ends last.
  wpi::nt::net::ChangeWaitScope m_changeWait;
  LibraryState* m_state;
};

// Whether teardown has begun; for waits that poll, so that they do not hold up the exit.
bool LibraryTearingDown() noexcept;

// A family object made on first use: concurrent first users wait until it is built.
template <typename T>
class Lazy {
 public:
  template <typename Make>
  T& Get(const Make& make) {
    std::call_once(m_once, [&] { m_object = make(); });
    return *m_object;
  }
  // Teardown only, when no export runs.
  T* Created() const noexcept { return m_object.get(); }
  void Destroy() noexcept { m_object.reset(); }

 private:
  std::once_flag m_once;
  std::unique_ptr<T> m_object;
};

class LibraryState {
 public:
  LibraryState(const LibraryState&) = delete;
  LibraryState& operator=(const LibraryState&) = delete;

  // The instance, created and configured as a client of the system server on first call (no
  // connection is attempted until a start).
  wpi::nt::NetworkTableInstance Instance();
  // The common core of the start functions: 0 when the client is (now or already) started with
  // this identity, PYX_ERR_STATE when it was started with another one. `identity` is not empty.
  int32_t InitializeWithIdentity(std::string_view identity);

  // Creates the robot-status controller unless it exists: PYX_OK when it exists afterwards,
  // PYX_ERR_PID_DENIED when the handshake was refused (a later call tries again). One
  // handshake runs at a time, holding no lock: a call that finds one running waits for its end
  // (sleeping through `wait`) and returns its result instead of starting a second.
  int32_t CreateRobotStatusController(const pyx::util::SignalsOnlyWhileSleeping& wait);
  // The controller, or null when none has been granted; never waits for a handshake.
  RobotStatusController* RobotStatus() const noexcept {
    return m_controller.load(std::memory_order_acquire);
  }

  DriverStationData& DriverStation();
  ControllerState& SystemStatus();
  BrownoutPublishers& Brownout();
  CanCrossDetection& CanCross();
  ImuSubscriber& Imu();
  ImuYawTrim& YawTrim();
  SmartIoSubscribers& SmartIoData();
  SmartIoChannels& SmartIo();
  SmartIoLedPublisher& SmartIoLeds();
  ConsolePublishers& Console();
  ReportingPublishers& Reporting();
  AlertRegistry& Alerts();

 private:
  friend class LibraryAccess;
  friend bool LibraryTearingDown() noexcept;
  friend void TearDownLibraryState() noexcept;
  friend void AbandonLibraryStateInChild() noexcept;

  LibraryState() = default;
  // Made by the first caller, with the exit-time teardown registered then; never destroyed.
  static LibraryState& Get();
  void TearDown() noexcept;
  void AbandonInChild() noexcept;
  void Leave() noexcept;
  template <typename T>
  T& Made(Lazy<T>& slot);

  // Count of held accesses, with kTearingDown set once teardown has begun.
  std::atomic<uint32_t> m_users{0};

  std::mutex m_connectionMutex;  // guards the instance's creation and the identity
  wpi::nt::NetworkTableInstance m_instance;
  std::string m_identity;  // empty until the client is started
  std::atomic<bool> m_instanceMade{false};  // read by the fork handler, which takes no lock

  int32_t JoinHandshake(uint32_t running, const pyx::util::SignalsOnlyWhileSleeping& wait);

  // The granted controller: owned by m_controllerOwner, written once by the thread whose
  // handshake was granted (m_handshakes lets one run at a time) and freed by the teardown;
  // read through m_controller, without a lock, so the family never waits for a handshake.
  std::unique_ptr<RobotStatusController> m_controllerOwner;
  std::atomic<RobotStatusController*> m_controller{nullptr};
  // Handshakes begun and ended: odd while one runs. Raised to odd by the start that runs it,
  // and to even once its result is in m_controller.
  std::atomic<uint32_t> m_handshakes{0};

  Lazy<DriverStationData> m_driverStation;
  Lazy<ControllerState> m_systemStatus;
  Lazy<BrownoutPublishers> m_brownout;
  Lazy<CanCrossDetection> m_canCross;
  Lazy<ImuSubscriber> m_imu;
  Lazy<ImuYawTrim> m_yawTrim;
  Lazy<SmartIoSubscribers> m_smartIoData;
  Lazy<SmartIoChannels> m_smartIo;
  Lazy<SmartIoLedPublisher> m_smartIoLeds;
  Lazy<ConsolePublishers> m_console;
  Lazy<ReportingPublishers> m_reporting;
  Lazy<AlertRegistry> m_alerts;  // never destroyed
};

}  // namespace pyx::api
