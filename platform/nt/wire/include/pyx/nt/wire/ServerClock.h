#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

namespace pyx::nt::wire {

// What became of a time-synchronisation answer.
enum class ClockAnswer : uint8_t {
  kTaken,          // it set the estimate
  kSlower,         // its round trip is no shorter than the best one's: the estimate stays
  kNotOurs,        // its echo is no request of ours (negative, or from after its arrival)
  kBadServerTime,  // the server's time is negative as a signed number, or its offset does not fit
};

// A client's estimate of the server's clock from time-synchronisation answers (Cristian's
// algorithm). The client sends [-1, 0, int, its local time]; the server answers with
// [-1, its time, int, that same value]. The answer with the shortest round trip so far sets
// the offset: server time = the answer's time stamp + round trip / 2 at the local arrival
// time. All times are microseconds.
class ServerClock {
 public:
  // Takes an answer: `sentLocal` is the value the server echoed, `serverTime` its time stamp as
  // it came, `nowLocal` the local time of arrival. Only kTaken changes the estimate; the other
  // outcomes leave it as it was. Both values come from the peer: a server time at or above 2^63
  // would turn into a negative one, and every stamp made from it into nonsense.
  ClockAnswer OnAnswer(int64_t sentLocal, uint64_t serverTime, int64_t nowLocal) noexcept {
    if (sentLocal < 0 || sentLocal > nowLocal) return ClockAnswer::kNotOurs;
    if (serverTime > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return ClockAnswer::kBadServerTime;
    }
    const int64_t roundTrip = nowLocal - sentLocal;
    int64_t offset = 0;
    if (__builtin_add_overflow(static_cast<int64_t>(serverTime), roundTrip / 2, &offset) ||
        __builtin_sub_overflow(offset, nowLocal, &offset)) {
      return ClockAnswer::kBadServerTime;
    }
    if (m_synchronized && roundTrip >= m_roundTrip) return ClockAnswer::kSlower;
    m_roundTrip = roundTrip;
    m_offset = offset;
    m_synchronized = true;
    return ClockAnswer::kTaken;
  }

  // Forgets the estimate, as after a reconnection.
  void Reset() noexcept { *this = ServerClock{}; }

  bool synchronized() const noexcept { return m_synchronized; }
  // Server time minus local time.
  int64_t offset() const noexcept { return m_offset; }
  // The shortest round trip seen.
  int64_t roundTrip() const noexcept { return m_roundTrip; }

  // Plain conversions, held at the ends of the range (a peer's time stamp may be anything);
  // the special meaning that a protocol gives to small time stamps (0 for a default value) is
  // the caller's to keep.
  int64_t ToServer(int64_t local) const noexcept { return Shift(local, m_offset); }
  // An answer's offset is above the lowest int64_t (its server time is not negative): -offset
  // fits.
  int64_t ToLocal(int64_t server) const noexcept { return Shift(server, -m_offset); }

 private:
  static int64_t Shift(int64_t time, int64_t by) noexcept {
    int64_t out = 0;
    if (!__builtin_add_overflow(time, by, &out)) return out;
    return by > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }

  bool m_synchronized = false;
  int64_t m_roundTrip = 0;
  int64_t m_offset = 0;
};

// The time stamps of one publisher's values, kept in the order in which they were set. The
// server keeps the value with the largest stamp (equal ones too), and a shorter round trip may
// move the clock's estimate back: a value set later but stamped lower than the one before it
// would never become current there. So a value set no earlier than the previous one stamped gets
// at least that one's stamp; a value set earlier (a time its caller gave) keeps its plain
// conversion.
class StampOrder {
 public:
  // The stamp of a value set at local time `local`, whose plain conversion is `server`.
  int64_t Stamp(int64_t local, int64_t server) noexcept {
    if (local < m_lastLocal) return server;
    m_lastLocal = local;
    m_lastStamp = std::max(server, m_lastStamp);
    return m_lastStamp;
  }

  // Forgets the stamps, as for a new link, whose clock is estimated anew.
  void Reset() noexcept { *this = StampOrder{}; }

 private:
  int64_t m_lastLocal = std::numeric_limits<int64_t>::min();
  int64_t m_lastStamp = std::numeric_limits<int64_t>::min();
};

}  // namespace pyx::nt::wire
