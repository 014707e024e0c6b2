#pragma once

// Alerts: each alert owns a pair of topics under "/Netcomm/Alerts/". Which alert owns a path is
// recorded in the per-topic user value of its text topic (the alert's address, 0 when free),
// so the registry itself keeps no list: a path check is one look-up in the kit's storage,
// made atomic with creation and destruction by the registry mutex.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "pyx/nt/NetworkTableInstance.h"
#include "pyxcomm/pyxcomm.h"

// The C interface's opaque alert. Everything but `text` and `activeSince` is fixed at creation.
struct PYX_Alert {
  std::string key;    // group "/" level "/" name
  std::string group;  // as given
  std::string name;   // as given
  // Guards `text`, and orders every change of `text` and `activeSince` with the value it sets
  // on the topic, so that a topic's last value is the alert's state.
  std::mutex mutex;
  std::string text;
  int32_t level = 0;                    // 0 to 255
  std::atomic<int64_t> activeSince{0};  // microseconds, 0 while inactive
  wpi::nt::StringPublisher textPublisher;
  wpi::nt::IntegerPublisher activePublisher;
};

namespace pyx::api {

inline constexpr std::string_view kAlertTopicPrefix = "/Netcomm/Alerts/";
inline constexpr int32_t kMaxAlertLevel = 255;

std::string FormatAlertKey(std::string_view group, std::string_view levelText,
                           std::string_view name);

// Made by the first create or destroy and kept by the library's owner (LibraryState.h), which
// never destroys it: alerts that the program did not destroy outlive the exit.
class AlertRegistry {
 public:
  explicit AlertRegistry(wpi::nt::NetworkTableInstance instance) : m_instance(instance) {}

  // PYX_OK with the new alert; PYX_ERR_VALUE (and null) for a group and name, or a text, past
  // the header's limits, or when the kit refuses a topic or publisher (it holds all it can);
  // PYX_ERR_BUSY (and null) when the path is owned.
  int32_t Create(std::string_view group, std::string_view name, std::string_view text,
                 int32_t level, PYX_Alert** out);
  void Destroy(PYX_Alert* alert);

  // PYX_OK, or PYX_ERR_VALUE for a text past the header's limit (nothing changes).
  static int32_t SetText(PYX_Alert& alert, std::string_view text);
  static void SetActive(PYX_Alert& alert, bool active);
  // PYX_OK or PYX_ERR_ALLOC; `allocate` null means the library's own (fatal on failure).
  static int32_t CopyText(PYX_Alert& alert, PYX_String* out, PYX_AllocateFunction allocate);
  static int32_t CopyInfo(PYX_Alert& alert, PYX_AlertInfo* out, PYX_AllocateFunction allocate);

 private:
  wpi::nt::NetworkTableInstance m_instance;
  std::mutex m_mutex;  // path check and ownership change of create and destroy
};

}  // namespace pyx::api
