// Placeholders until the device families exist; removed when they land.
#include "Subscribers.h"

namespace pyx::api {

void EnsureImuSubscriber() {}
void EnsureSmartIoSubscribers() {}
void EnsureSystemStatusSubscribers() {}

}  // namespace pyx::api
