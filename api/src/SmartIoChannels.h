#pragma once

// The six SmartIO channels. An open channel publishes its mode and settings as integer topics
// under "/io/<n>/" and reads its measurements from the "struct:IOGet" payload that the
// controller's I/O service publishes on "/io/<n>/dataget"; one raw topic, "/io/leds", carries
// the addressable-LED bytes of every channel.
//
// The data subscribers, the channel table and the LED publisher are made on first use and kept
// by the library's owner (LibraryState.h), which destroys the channel table first.
//
// Lock order: family mutex, then channel mutexes in ascending channel order, then the
// subscribers' mutex. Opening and closing take the family mutex; every other channel export
// takes only its own channel's mutex, so different channels run in parallel.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "DevicePayloads.h"
#include "pyx/nt/NetworkTableInstance.h"
#include "pyx/nt/StructTopic.h"

namespace pyx::api {

inline constexpr int32_t kSmartIoChannelCount = 6;
inline constexpr int32_t kQuadraturePartnerMode = -1;  // mode of the second channel of a pair
inline constexpr int32_t kMaxPwmOutputMicroseconds = 4095;
inline constexpr int32_t kMaxPwmPeriodIndex = 3;
inline constexpr int32_t kMinRateWindow = 5;
inline constexpr int32_t kMaxRateWindow = 255;
inline constexpr int32_t kMaxLedLength = 1024;
inline constexpr int32_t kMaxLedStartIndex = 1023;

using IoGetSubscriber = wpi::nt::StructSubscriber<ioget::IOGet>;

// One open channel. Members are destroyed in reverse order, which releases the publishers in
// the order "ledoffset", "ledcount", "ratewindowset", "periodset", "valset", "type".
struct SmartIoChannel {
  uint8_t channel = 0;
  int32_t mode = 0;
  int32_t partner = -1;
  wpi::nt::IntegerPublisher type;
  wpi::nt::IntegerPublisher valset;
  const IoGetSubscriber* data = nullptr;  // owned by the subscriber block
  wpi::nt::IntegerPublisher periodset;
  wpi::nt::IntegerPublisher ratewindowset;
  wpi::nt::IntegerPublisher ledcount;
  wpi::nt::IntegerPublisher ledoffset;
};

// A channel's latest measurement; time 0 means none (nothing yet, or a short payload).
struct SmartIoReading {
  int64_t time = 0;
  int64_t serverTime = 0;
  ioget::IOGet value;
};

// The six channels' data subscribers, each subscribed on first need and kept until exit.
class SmartIoSubscribers {
 public:
  explicit SmartIoSubscribers(wpi::nt::NetworkTableInstance instance) : m_instance(instance) {}

  const IoGetSubscriber& Get(int32_t channel);
  void SubscribeAll();

 private:
  std::mutex m_mutex;  // guards the creation of the subscribers
  wpi::nt::NetworkTableInstance m_instance;
  std::array<IoGetSubscriber, kSmartIoChannelCount> m_subscribers;
};

class SmartIoChannels {
 public:
  SmartIoChannels(wpi::nt::NetworkTableInstance instance, SmartIoSubscribers& data)
      : m_instance(instance), m_data(data) {}

  int32_t Open(int32_t channel, int32_t mode);
  int32_t Close(int32_t channel);

  // The channel's latest reading when the channel is open in one of the accepted modes,
  // taken under the channel's mutex.
  int32_t Read(int32_t channel, std::initializer_list<int32_t> modes, SmartIoReading* reading);
  // Runs `set` on the channel's record when it is open in one of the accepted modes; `set`
  // returns the status. The channel's mutex is held throughout, topic sets included.
  int32_t Update(int32_t channel, std::initializer_list<int32_t> modes,
                 const std::function<int32_t(SmartIoChannel&)>& set);

 private:
  // PYX_OK (open in an accepted mode), PYX_ERR_NOT_OPEN or PYX_ERR_STATE; the caller holds the
  // channel's mutex.
  int32_t CheckLocked(int32_t channel, std::initializer_list<int32_t> modes) const;

  wpi::nt::NetworkTableInstance m_instance;
  SmartIoSubscribers& m_data;  // outlives the table
  std::array<std::unique_ptr<SmartIoChannel>, kSmartIoChannelCount> m_slots;
  std::array<std::mutex, kSmartIoChannelCount> m_channelMutexes;
  std::mutex m_familyMutex;
};

// The publisher of "/io/leds", made by the first accepted PYX_SmartIO_SetLedBuffer.
class SmartIoLedPublisher {
 public:
  explicit SmartIoLedPublisher(wpi::nt::NetworkTableInstance instance);

  void Set(std::span<const uint8_t> bytes) const;

 private:
  wpi::nt::RawPublisher m_publisher;
};

}  // namespace pyx::api
