#pragma once

// What the driver station sends, as the robot program reads it. Control data is pushed: a
// listener on the kit's listener thread decodes each value into the back one of two buffers,
// swaps them under the buffer mutex and calls the program's new-data callback, so a reader
// holds the mutex only for one fixed-size copy and never waits for a decode. Match
// information and joystick descriptors are pulled: their getters decode the latest value.
// The library's owner stops the listener before it destroys this object (LibraryState.h).

#include <atomic>
#include <cstdint>
#include <mutex>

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
  DriverStationData(const DriverStationData&) = delete;
  DriverStationData& operator=(const DriverStationData&) = delete;

  // Copies the latest control data (and joysticks, when asked for) from one decoded value:
  // PYX_OK, or PYX_NO_DATA with the records zeroed.
  int32_t GetControlData(PYX_ControlData& control, PYX_Joysticks* joysticks);
  int32_t GetMatchInfo(PYX_MatchInfo& out) const;
  int32_t GetJoystickDescriptors(PYX_JoystickDescriptors& out) const;
  void SetNewDataCallback(PYX_NewDataCallback callback) noexcept;
  // Sleeps through `wait`; gives up (false) when the library's teardown begins meanwhile.
  bool WaitForSystemServer(uint32_t timeoutMs,
                           const pyx::util::SignalsOnlyWhileSleeping& wait) const;
  // Clears the callback and removes the listener: returns once no call runs and none will
  // start, except on the listener thread itself, where the running call is the caller's own.
  void StopListener();

 private:
  struct ControlBuffer {
    PYX_ControlData control{};
    PYX_Joysticks joysticks{};
    PYX_FullControlData target{&control, &joysticks};
  };

  void OnControlDataEvent(const wpi::nt::Event& event);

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
  std::atomic<PYX_NewDataCallback> m_callback{nullptr};
};

}  // namespace pyx::api
