/*
 * Opens the four status subscriptions and the three setting publishers on one instance. Each
 * setter takes its object's own mutex.
 */
#include "ControllerState.h"

namespace pyx::api {

ControllerState::ControllerState(wpi::nt::NetworkTableInstance instance)
    : battery(instance.GetDoubleTopic("/sys/battery").Subscribe(0.0)),
      canBusUtilization(instance.GetDoubleArrayTopic("/diagnostics/canbusutil").Subscribe({})),
      team(instance.GetStringTopic("/sys/team").Subscribe("")),
      brownout(instance.GetIntegerTopic("/sys/brownout").Subscribe(0)) {}

BrownoutPublishers::BrownoutPublishers(wpi::nt::NetworkTableInstance instance)
    : m_brownout(instance.GetIntegerTopic("/sys/vbrownout").Publish()),
      m_recovery(instance.GetIntegerTopic("/sys/vrecovery").Publish()) {}

void BrownoutPublishers::Set(uint16_t brownout, uint16_t recovery) {
  std::scoped_lock lock(m_mutex);
  m_brownout.Set(brownout);
  m_recovery.Set(recovery);
}

CanCrossDetection::CanCrossDetection(wpi::nt::NetworkTableInstance instance)
    : m_publisher(instance.GetIntegerTopic("/sys/canbuscross").Publish()) {}

void CanCrossDetection::Set(uint8_t bus, uint8_t value) {
  std::scoped_lock lock(m_mutex);
  // Each bus owns a five-bit field. For bus 2 and value 7, shift is 10 and mask is 31 << 10 (bits
  // 10 to 14). Those bits become 7 and the other buses' bits stay as they were. With bus at most
  // 4, the highest field ends at bit 24.
  const unsigned shift = kCanCrossDetectionBitsPerBus * bus;
  const uint32_t mask = ((1u << kCanCrossDetectionBitsPerBus) - 1) << shift;
  m_word = (m_word & ~mask) | (static_cast<uint32_t>(value) << shift);
  // The whole word is published, so the topic carries every bus's last value.
  m_publisher.Set(m_word);
}

}  // namespace pyx::api
