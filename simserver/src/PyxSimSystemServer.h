#pragma once

// The simulated system server that a robot program can start inside its own process: an NT4
// server on port 6810 as the hub, a second NetworkTables instance joined to it as the client
// "SimPyxCommDaemon", and the robot daemon on that client. One per process; a failed start is
// final. Everything it started is stopped when the process exits or the library is unloaded
// (the exports then give -3). The three exports of the SimSystemServer family call these
// functions.

#include <cstdint>
#include <optional>
#include <string_view>

namespace pyx {

// Starts the server on the first call; every call then gives 0 while it runs, -3 after a
// failed start.
int32_t InitializeSimSystemServer();
// -3 unless the server runs; else sets "/sys/team" (nullopt: the empty text) and gives 0.
int32_t SetSimServerTeam(std::optional<std::string_view> team);
// -3 unless the server runs; else sets "/sys/battery" to the value unchanged and gives 0.
int32_t SetSimServerBatteryVoltage(double volts);

// The bind-all switch: off at load, read once by the start. When on, the driver-station
// sockets and the hub listen on every interface instead of the loopback address. No export
// sets it.
void SetSimServerBindAll(bool bindAll);
bool GetSimServerBindAll();

}  // namespace pyx
