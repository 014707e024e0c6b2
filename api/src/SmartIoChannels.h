#pragma once

// The six SmartIO channels. An open channel publishes its mode and settings as integer topics
// under "/io/<n>/" and reads its measurements from the "struct:IOGet" payload that the
// controller's I/O service publishes on "/io/<n>/dataget"; one raw topic, "/io/leds", carries
// the addressable-LED bytes of every channel.
//
// The channel table and the LED-publisher slot exist from the moment the library is loaded
// and are destroyed after the NetworkTables kit's instance table (their handles then name
// nothing and releasing them is a no-op). The data subscribers are created on first use.
//
// Lock order: family mutex, then channel mutexes in ascending channel order, then the
// subscribers' mutex. Opening and closing take the family mutex; every other channel export
// takes only its own channel's mutex, so different channels run in parallel.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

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

// Subscribes channel n's "dataget" topic on first need; the subscription lasts until exit.
const IoGetSubscriber& GetSmartIoChannelSubscriber(int32_t channel);
void InitializeAllSmartIoSubscribers();

class SmartIoChannels {
 public:
  SmartIoChannels() noexcept;  // run when the library is loaded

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

  std::array<std::unique_ptr<SmartIoChannel>, kSmartIoChannelCount> m_slots;
  std::array<std::mutex, kSmartIoChannelCount> m_channelMutexes;
  std::mutex m_familyMutex;
};

class SmartIoLedPublisher {
 public:
  SmartIoLedPublisher() noexcept;  // run when the library is loaded

  void Set(std::span<const uint8_t> bytes);

 private:
  std::mutex m_mutex;  // guards only the creation of the publisher
  std::optional<wpi::nt::RawPublisher> m_publisher;
};

SmartIoChannels& GetSmartIoChannels();
SmartIoLedPublisher& GetSmartIoLedPublisher();

}  // namespace pyx::api
