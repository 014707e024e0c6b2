#pragma once

// Creation of the families' process-wide subscriber objects, for PYX_InitializeAllSubscribers.
// Each makes sure its object exists (creating the NetworkTables instance first) and starts no
// client.

namespace pyx::api {

void EnsureDriverStationData();     // control data, match information, descriptors
void EnsureImuSubscriber();         // IMU data
void EnsureSmartIoSubscribers();    // the six SmartIO channel subscribers
void EnsureSystemStatusSubscribers();  // battery, brownout, CAN, team, watchdog

}  // namespace pyx::api
