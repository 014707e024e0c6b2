#pragma once

#include <cstdint>

namespace ncl {

// Result of the transport's start operations. Callers test for Ok and pass anything else up.
enum class CommStatus : int32_t {
  Ok = 0,
  // A loop-only operation was called on another thread.
  NotCalledFromLoop = 2,
  // A socket, socket option, libuv or event-loop handle call failed.
  Failed = 6,
};

// An IPv4 peer, both fields in host byte order.
struct SocketInfo {
  uint32_t address = 0;
  uint16_t port = 0;
};

// Packet information of one datagram. With length kPacketInfoLength the first four payload
// bytes are the local address on which the datagram arrived (network byte order) and the next
// four the index of the interface (host order); a reply that carries it leaves from that
// address. Length 0: no packet information.
struct AncillaryData {
  static constexpr uint8_t kPacketInfoLength = 8;
  static constexpr uint8_t kCapacity = 12;

  uint8_t data[kCapacity] = {};
  uint8_t length = 0;
  // A received datagram only: how long it waited in the system's receive queue before it was
  // read, in microseconds (0 when not known). A process that was stopped, or a loop that was
  // held, finds the datagrams of that time waiting with their true age. Sends ignore it.
  uint64_t waitedUs = 0;
};

}  // namespace ncl
