#pragma once

#include <string_view>

namespace pyx::nt::wire {

// The WebSocket subprotocols of NT4, spelled as every peer expects them on the wire.
inline constexpr std::string_view kSubprotocolV41 = "v4.1.networktables.first.wpi.edu";
inline constexpr std::string_view kSubprotocolV40 = "networktables.first.wpi.edu";
// A second connection that carries only time-synchronisation messages.
inline constexpr std::string_view kSubprotocolRtt = "rtt.networktables.first.wpi.edu";

// What a server accepts, in order of preference, and what a client offers.
inline constexpr std::string_view kServerSubprotocols[] = {kSubprotocolV41, kSubprotocolV40,
                                                           kSubprotocolRtt};
inline constexpr std::string_view kClientSubprotocols[] = {kSubprotocolV41, kSubprotocolV40};

// The resource path of a client is this prefix and its (percent-encoded) name.
inline constexpr std::string_view kResourcePrefix = "/nt/";

}  // namespace pyx::nt::wire
