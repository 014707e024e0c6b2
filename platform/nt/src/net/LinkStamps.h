#pragma once

// The time stamps that the kit's client puts on the values it sends, and the clock it makes
// them with. A server keeps, per topic, the value with the largest stamp (an equal one wins too),
// and its peers take a stamp for the time its value was set. So a stamp is the value's time in
// the server's clock, with these exceptions, which keep the program's own values in order when
// a link comes back:
//
// - Each topic has a floor: the highest stamp this client sent for it on the last link, plus
//   one (a value whose caller set it in the future counts as the server's time when it went).
//   The server may still hold the old link and read what is left of it after the new link's
//   values; every value of the topic on the new link is stamped at least at the floor, so it
//   wins over the program's own old values whenever the server reads them. The floor is the
//   topic's own: another client's value set after the program's last value of the topic stays
//   above it, however much later the program sent other topics.
// - A value goes again with the stamp it first went with, lifted only to its topic's floor: a
//   later link's estimate of the server's clock may be off by half a slow round trip (a server
//   busy with a reconnection's burst), enough to pass another client's newer value. A value set
//   under the old link that never went out on it is stamped with that link's clock.
// - A value set while no server was connected goes with its topic's floor, or with the offline
//   stamp (1) when the last link sent nothing for the topic: it wins over the program's own old
//   values and yields to every newer one.
//
// All of this holds only while the new link's server keeps the same clock (offsets within
// kSameServerClockMicros): a server that started anew holds nothing of the old link, and gets
// plain conversions and offline stamps. A link that closes before its clock is known has
// stamped nothing, and what came before it still holds.
//
// The server's time answers are input from a peer: one whose server time is negative as a signed
// number, or whose echo is no request of this link, is refused and leaves the clock as it was.
// Every stamp made is at least the offline stamp and at most 2^63 - 1: none wraps.
//
// Loop thread only.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pyx/nt/wire/ServerClock.h"

namespace wpi::nt::net {

// Time stamps with a meaning of their own: a default value, and a value set while offline.
inline constexpr uint64_t kDefaultTimestamp = 0;
inline constexpr uint64_t kOfflineTimestamp = 1;

// Server clocks whose offsets from ours differ by no more than this are taken for the same
// clock: the estimates of one server's clock differ by their round trips' error, milliseconds
// on a loaded machine, while a server that started anew elsewhere keeps a time base of its own.
inline constexpr int64_t kSameServerClockMicros = 1'000'000;

// Topics that no publisher of the program holds any longer keep their stamps (values they sent
// on this link, the floor from the last) until the next link has closed; at most this many of
// them: beyond it, all of them are forgotten at once. Only a program that makes and drops more
// topics than this within a link comes near it, and what it loses is the floor of a topic it
// drops and makes again across a reconnection.
inline constexpr size_t kMaxTopicsWithoutPublisher = 4096;

class LinkStamps {
 private:
  struct Topic {
    size_t publishers = 0;  // of the program, holding this entry
    int64_t sent = kNone;   // the highest stamp sent for the topic on this link (see Count)
    int64_t floor = kNone;  // the lowest stamp its values may have on this link
  };
  // Map nodes stay where they are: publishers point at their topic's entry.
  using Topics = std::map<std::string, Topic, std::less<>>;
  static constexpr int64_t kNone = std::numeric_limits<int64_t>::min();

 public:
  // What a publisher holds: its topic's entry and the order of its own values' stamps. Kept by
  // the publisher's record from AddPublisher until RemovePublisher.
  class Publisher {
   private:
    friend class LinkStamps;
    Topics::value_type* m_topic = nullptr;
    pyx::nt::wire::StampOrder m_order;
    uint64_t m_link = 0;  // the link that m_order is of
    // The last value stamped: its time, and the stamp it went with to server clock m_wentClock
    // (0: none).
    int64_t m_wentLocal = 0;
    int64_t m_wentStamp = 0;
    uint64_t m_wentClock = 0;
  };

  LinkStamps() = default;
  LinkStamps(const LinkStamps&) = delete;
  LinkStamps& operator=(const LinkStamps&) = delete;

  Publisher AddPublisher(std::string_view topic);
  void RemovePublisher(const Publisher& publisher);

  // A link opens at local time `nowLocal`: its clock is estimated anew.
  void Opened(int64_t nowLocal);
  // A time-synchronisation answer: `echo` is the value the server sent back, `serverTime` the
  // answer's time stamp as it came. On the first answer taken, a floor carried from a server
  // with another clock is dropped. kNotOurs also for an echo from before this link opened.
  pyx::nt::wire::ClockAnswer OnTimeAnswer(int64_t echo, uint64_t serverTime, int64_t nowLocal);
  // The link closes: each topic's floor for the next link is above what this link sent for it.
  void Closed();

  const pyx::nt::wire::ServerClock& clock() const noexcept { return m_clock; }

  // The stamp of a value set at local time `local` by `publisher` (null: one whose record has
  // gone), sent now (local time `nowLocal`) on this link, whose clock is synchronised.
  uint64_t Stamp(Publisher* publisher, int64_t local, int64_t nowLocal);
  // The same for a value set while no server was connected.
  uint64_t OfflineStamp(Publisher* publisher);

  // Topics with an entry, and those among them that no publisher holds (for tests).
  size_t topics() const noexcept { return m_topics.size(); }
  size_t topicsWithoutPublisher() const noexcept { return m_withoutPublisher; }

 private:
  // A value of the publisher's topic is sent: the topic's next floor is above `counted`, which
  // is the value's stamp unless its caller set the value in the future.
  static void Count(Publisher& publisher, int64_t counted);
  // Forgets every floor (and the entries of topics without a publisher).
  void DropFloors();
  void DropTopicsWithoutPublisher();

  pyx::nt::wire::ServerClock m_clock;
  int64_t m_openedAt = 0;  // local time
  uint64_t m_link = 0;     // counts the links opened
  // The clock of the last link that was synchronised, while the floors made with it hold.
  std::optional<pyx::nt::wire::ServerClock> m_carriedClock;
  // Counts the server clocks met, from 1 (a publisher's 0 kept no stamp): a stamp kept is of one.
  uint64_t m_serverClock = 1;
  Topics m_topics;
  size_t m_withoutPublisher = 0;
};

}  // namespace wpi::nt::net
