#pragma once

// System status: what the controller's system services publish under "/sys/" and
// "/diagnostics/" (battery, CAN utilisation, team, brownout), and the two settings this
// library publishes for them (brownout thresholds, CAN bus cross detection).

#include <cstdint>
#include <mutex>
#include <string>

#include "pyx/nt/NetworkTableInstance.h"

namespace pyx::api {

inline constexpr size_t kCanBusCount = 5;
inline constexpr size_t kCanBusUtilizationElements = 2 * kCanBusCount;
inline constexpr uint16_t kMinBrownoutMillivolts = 5000;
inline constexpr uint16_t kMaxBrownoutMillivolts = 8000;
inline constexpr uint16_t kMaxRecoveryMillivolts = 8500;
inline constexpr uint16_t kMinRecoveryMarginMillivolts = 500;
inline constexpr uint8_t kMaxCanCrossDetectionValue = 31;
inline constexpr unsigned kCanCrossDetectionBitsPerBus = 5;

// The four subscribers. Their defaults never reach a caller: every getter tests the time.
// This and the two publisher objects below are kept by the library's owner (LibraryState.h).
struct ControllerState {
  explicit ControllerState(wpi::nt::NetworkTableInstance instance);

  wpi::nt::DoubleSubscriber battery;
  wpi::nt::DoubleArraySubscriber canBusUtilization;
  wpi::nt::StringSubscriber team;
  wpi::nt::IntegerSubscriber brownout;
};

class BrownoutPublishers {
 public:
  explicit BrownoutPublishers(wpi::nt::NetworkTableInstance instance);
  // Both set under one lock, so the thresholds of two calls never interleave.
  void Set(uint16_t brownout, uint16_t recovery);

 private:
  std::mutex m_mutex;
  wpi::nt::IntegerPublisher m_brownout;
  wpi::nt::IntegerPublisher m_recovery;
};

// The cross-detection word is kept here only (never read back from the topic), five bits per
// bus; every call publishes the whole word.
class CanCrossDetection {
 public:
  explicit CanCrossDetection(wpi::nt::NetworkTableInstance instance);
  void Set(uint8_t bus, uint8_t value);

 private:
  std::mutex m_mutex;
  wpi::nt::IntegerPublisher m_publisher;
  uint32_t m_word = 0;
};

}  // namespace pyx::api
