#pragma once

// Random bytes for mask keys and handshake nonces, straight from the kernel (getrandom). No
// library state lies between: OpenSSL's generator is torn down by an exit handler that OpenSSL
// registers on first use, that is after the objects whose destructors stop a client, so a
// client thread that sends a frame while the process exits would call into freed state.

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>

namespace pyx::net::ws::detail {

inline void FillRandom(std::span<uint8_t> out) noexcept {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
    if (got > 0) {
      done += static_cast<size_t>(got);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (done == out.size()) return;
  // No kernel source (a very old kernel): the standard library's stands in.
  std::random_device source;
  for (; done < out.size(); ++done) out[done] = static_cast<uint8_t>(source());
}

}  // namespace pyx::net::ws::detail
