/*
 * Keeps the table of open SmartIO channels. Open builds a record of integer publishers under
 * "/io/<n>/" and points it at that channel's data subscriber. Close removes a record together with
 * its quadrature partner. Read and Update act on a record only while it is open in one of the
 * caller's accepted modes. Subscribers are made lazily under their own mutex and live in a
 * separate block, so a record holds only a pointer to one. Open and Close take the family mutex
 * and then channel mutexes in ascending order, while Read and Update take only their channel's
 * mutex.
 */
#include "SmartIoChannels.h"

#include <algorithm>
#include <string>

#include "CurrentValue.h"
#include "pyxcomm/pyxcomm.h"

namespace pyx::api {
namespace {

// Channel topics are sent every 5 ms, every value, duplicates included: a repeated output
// value is still a command to the I/O service.
constexpr wpi::nt::PubSubOptions kChannelOptions{
    .periodic = 0.005, .sendAll = true, .keepDuplicates = true};
// Unlike the channel options, these leave keepDuplicates at its default.
constexpr wpi::nt::PubSubOptions kLedOptions{.periodic = 0.005, .sendAll = true};

// Builds "/io/<n>/<leaf>" with one digit character, so it holds only for channels 0 to 9. For
// example, channel 3 with "valset" gives "/io/3/valset".
std::string ChannelTopic(int32_t channel, std::string_view leaf) {
  std::string name = "/io/";
  name += static_cast<char>('0' + channel);
  name += '/';
  name += leaf;
  return name;
}

// Linear search of the accepted modes; an empty list accepts nothing.
bool Accepts(std::initializer_list<int32_t> modes, int32_t mode) {
  return std::find(modes.begin(), modes.end(), mode) != modes.end();
}

}  // namespace

// Creates the channel's subscriber on the first call and returns the same object afterwards. The
// reference stays valid because the array is never resized, which is why records may keep it as a
// pointer.
const IoGetSubscriber& SmartIoSubscribers::Get(int32_t channel) {
  std::scoped_lock lock(m_mutex);
  IoGetSubscriber& subscriber = m_subscribers[channel];
  // A default-constructed subscriber tests false, so this subscribes exactly once per channel
  // under m_mutex.
  if (!subscriber) {
    subscriber = m_instance.GetStructTopic<ioget::IOGet>(ChannelTopic(channel, "dataget"))
                     .Subscribe(ioget::IOGet{}, kChannelOptions);
  }
  return subscriber;
}

void SmartIoSubscribers::SubscribeAll() {
  for (int32_t channel = 0; channel < kSmartIoChannelCount; ++channel) Get(channel);
}

int32_t SmartIoChannels::Open(int32_t channel, int32_t mode) {
  // A quadrature channel also claims channel + 1, so channel + 1 must be a valid channel.
  const bool quadrature = mode == PYX_SmartIoMode_Quadrature;
  std::unique_lock family(m_familyMutex);
  std::unique_lock own(m_channelMutexes[channel]);
  std::unique_lock<std::mutex> partnerLock;
  // The partner's mutex is taken after the own one, which keeps the ascending lock order.
  if (quadrature) partnerLock = std::unique_lock(m_channelMutexes[channel + 1]);
  // Either half already held makes the whole open fail; the locks release on return.
  if (m_slots[channel] || (quadrature && m_slots[channel + 1])) return PYX_ERR_BUSY;

  auto record = std::make_unique<SmartIoChannel>();
  record->channel = static_cast<uint8_t>(channel);
  record->mode = mode;
  record->partner = quadrature ? channel + 1 : -1;
  // Taken while the family and channel mutexes are held, which follows the documented order with
  // the subscribers' mutex last.
  record->data = &m_data.Get(channel);
  auto publish = [&](std::string_view leaf) {
    return m_instance.GetIntegerTopic(ChannelTopic(channel, leaf)).Publish(kChannelOptions);
  };
  record->type = publish("type");
  record->valset = publish("valset");
  record->periodset = publish("periodset");
  record->ratewindowset = publish("ratewindowset");
  record->ledcount = publish("ledcount");
  record->ledoffset = publish("ledoffset");
  // The kit refuses a topic or a publisher once it holds all it can: the channel stays closed,
  // and the publishers that were made are withdrawn with the record.
  if (!*record->data || !record->type || !record->valset || !record->periodset ||
      !record->ratewindowset || !record->ledcount || !record->ledoffset) {
    return PYX_ERR_VALUE;
  }
  // Output modes start at value 0 and LED mode at count and offset 0; these initial values are set
  // before the mode itself.
  if (mode == PYX_SmartIoMode_DigitalOutput || mode == PYX_SmartIoMode_PwmOutput) {
    record->valset.Set(0);
  } else if (mode == PYX_SmartIoMode_AddressableLed) {
    record->ledcount.Set(0);
    record->ledoffset.Set(0);
  }
  record->type.Set(mode);

  // The partner record has no publishers and no data pointer. Its mode, kQuadraturePartnerMode,
  // fails CheckLocked unless a caller lists -1.
  if (quadrature) {
    auto partner = std::make_unique<SmartIoChannel>();
    partner->channel = static_cast<uint8_t>(channel + 1);
    partner->mode = kQuadraturePartnerMode;
    partner->partner = channel;
    m_slots[channel + 1] = std::move(partner);
  }
  // Slots are filled only after every check has passed, so a failed open leaves both slots empty.
  m_slots[channel] = std::move(record);
  return PYX_OK;
}

// Closing either half of a pair closes both halves. Closing a channel that is not open returns
// PYX_OK.
int32_t SmartIoChannels::Close(int32_t channel) {
  std::scoped_lock family(m_familyMutex);
  if (!m_slots[channel]) return PYX_OK;
  const int32_t partner = m_slots[channel]->partner;
  if (partner < 0) {
    std::scoped_lock own(m_channelMutexes[channel]);
    m_slots[channel].reset();
    return PYX_OK;
  }
  // The pair's mutexes are locked low then high; the family mutex keeps the partner slot from
  // changing meanwhile.
  const int32_t low = std::min(channel, partner);
  const int32_t high = std::max(channel, partner);
  std::scoped_lock lowLock(m_channelMutexes[low]);
  std::scoped_lock highLock(m_channelMutexes[high]);
  m_slots[low].reset();
  m_slots[high].reset();
  return PYX_OK;
}

int32_t SmartIoChannels::CheckLocked(int32_t channel, std::initializer_list<int32_t> modes) const {
  const SmartIoChannel* record = m_slots[channel].get();
  if (record == nullptr) return PYX_ERR_NOT_OPEN;
  if (!Accepts(modes, record->mode)) return PYX_ERR_STATE;
  return PYX_OK;
}

int32_t SmartIoChannels::Read(int32_t channel, std::initializer_list<int32_t> modes,
                              SmartIoReading* reading) {
  std::scoped_lock own(m_channelMutexes[channel]);
  if (int32_t status = CheckLocked(channel, modes); status != PYX_OK) return status;
  wpi::nt::TimestampedValue<ioget::IOGet> latest = CurrentValue(*m_slots[channel]->data);
  *reading = SmartIoReading{latest.time, latest.serverTime, latest.value};
  return PYX_OK;
}

int32_t SmartIoChannels::Update(int32_t channel, std::initializer_list<int32_t> modes,
                                const std::function<int32_t(SmartIoChannel&)>& set) {
  std::scoped_lock own(m_channelMutexes[channel]);
  if (int32_t status = CheckLocked(channel, modes); status != PYX_OK) return status;
  // The status from set is returned unchanged, and set runs with the channel's mutex held.
  return set(*m_slots[channel]);
}

// A raw topic with type string "raw" and empty properties, published with the LED options.
SmartIoLedPublisher::SmartIoLedPublisher(wpi::nt::NetworkTableInstance instance)
    : m_publisher(instance.GetRawTopic("/io/leds")
                      .PublishEx("raw", nlohmann::json::object(), kLedOptions)) {}

void SmartIoLedPublisher::Set(std::span<const uint8_t> bytes) const { m_publisher.Set(bytes); }

}  // namespace pyx::api
