#pragma once

// What the driver station sends, as the robot program reads it. Control data is pushed: a
// listener on the kit's listener thread decodes each value into the back one of two buffers
// and swaps them under the buffer mutex, so a reader holds the mutex only for one fixed-size
// copy and never waits for a decode. Match information and joystick descriptors are pulled:
// their getters decode the latest value.
//
// The program's new-data callback runs on a thread of this object's own, not on the listener
// thread: a callback that is slow, blocks or never returns would otherwise hold back every
// later swap, so the getters would answer with old values while the kit's queue of events
// grew without a bound. The listener only raises a flag and wakes that thread; changes that
// come while the callback runs fold into that one flag, so a callback that fell behind is
// called once more, for the newest value, and never for the values it missed. The thread is
// started with the first callback: a program without one has no extra thread.
//
// The library's owner stops the listener before it destroys this object (LibraryState.h).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "pyx/nt/NetworkTableInstance.h"
#include "pyx/nt/ProtobufTopic.h"
#include "pyx/nt/TypedTopics.h"
#include "pyx/platform/AsyncSignals.h"
#include "pyx/schema/ProtobufTypes.h"
#include "pyx/schema/Records.h"
#include "pyxcomm/pyxcomm.h"

namespace pyx::api {

class DriverStationData {
 public:
  explicit DriverStationData(wpi::nt::NetworkTableInstance instance);
  ~DriverStationData();
  DriverStationData(const DriverStationData&) = delete;
  DriverStationData& operator=(const DriverStationData&) = delete;

  // Copies the latest control data (and joysticks, when asked for) from one decoded value:
  // PYX_OK, or PYX_NO_DATA with the records zeroed.
  int32_t GetControlData(PYX_ControlData& control, PYX_Joysticks* joysticks);
  int32_t GetMatchInfo(PYX_MatchInfo& out) const;
  int32_t GetJoystickDescriptors(PYX_JoystickDescriptors& out) const;
  // Starts the callback thread with the first callback; when it cannot be started, says so
  // and lets the listener thread call the callback itself.
  void SetNewDataCallback(PYX_NewDataCallback callback) noexcept;
  // Sleeps through `wait`; gives up (false) when the library's teardown begins meanwhile.
  bool WaitForSystemServer(uint32_t timeoutMs,
                           const pyx::util::SignalsOnlyWhileSleeping& wait) const;
  // Clears the callback, removes the listener and ends the callback thread: returns once no
  // call runs and none will start, except on the thread that runs the callback, where the
  // running call is the caller's own (that thread is then let go, not joined).
  void StopListener();

 private:
  struct ControlBuffer {
    PYX_ControlData control{};
    PYX_Joysticks joysticks{};
    PYX_FullControlData target{&control, &joysticks};
  };

  // Who calls the program's callback.
  enum class CallbackRunner {
    kNone,       // no callback was ever set
    kOwnThread,  // m_callbackThread
    kListener,   // the listener thread, since the callback thread could not be started
  };

  void OnControlDataEvent(const wpi::nt::Event& event);
  void RunCallbacks();

  ControlBuffer m_bufferA;
  ControlBuffer m_bufferB;
  ControlBuffer* m_front = &m_bufferA;  // read by the getters
  ControlBuffer* m_back = &m_bufferB;   // written by the listener only
  bool m_hasData = false;               // whether m_front holds a decoded value
  std::mutex m_bufferMutex;             // guards m_front, m_back, m_hasData, *m_front

  wpi::nt::NetworkTableInstance m_instance;
  wpi::nt::RawSubscriber m_controlData;
  wpi::nt::ProtobufSubscriber<pyx::MatchInfo> m_matchInfo;
  wpi::nt::ProtobufSubscriber<pyx::JoystickDescriptors> m_descriptors;
  wpi::nt::BooleanSubscriber m_serverReady;
  wpi::nt::NT_Listener m_listener = 0;
  // Read once per call, without a lock: a call already under way may still run the old one.
  std::atomic<PYX_NewDataCallback> m_callback{nullptr};

  std::mutex m_callbackMutex;  // guards the members below; never held during a callback
  std::condition_variable m_callbackWake;
  CallbackRunner m_runner = CallbackRunner::kNone;
  // Set by the listener after each swap, cleared by the callback thread before each call: any
  // number of changes during one call make one more call.
  bool m_newData = false;
  bool m_stopCallbacks = false;  // set once, by StopListener
  std::thread m_callbackThread;
};

}  // namespace pyx::api
