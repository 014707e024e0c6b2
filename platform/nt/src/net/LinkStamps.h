#pragma once

// The time stamps that the kit's client puts on the values it sends, and the clock it makes
// them with. A server keeps, per topic, the value with the largest stamp (an equal one wins too),
// and its peers take a stamp for the time its value was set. So a stamp is the value's time in
// the server's clock, with these exceptions, which keep the program's own values in order when
// a link comes back:
//
// - Each topic has a floor: the highest stamp this client sent for it on the last link, plus
//   one. After a reconnection the server may still hold the old link and read what is left of
//   it after the new link's values (it has not noticed yet that the old link is gone); every
//   value of the topic on the new link is stamped at least at its floor, so it wins over what
//   the program itself sent for the topic on the old link, whenever the server reads that.
// - The floor belongs to the topic, not to the whole client: a value that another client set
//   after the program's own last value of the topic is stamped above that floor and still wins
//   over the program's old value sent again. One floor for every topic would lift that old value
//   above it as soon as any other topic of the program had sent something later.
// - A value set while an earlier link was up, sent again on the new one, is stamped as that
//   link's clock stamps it, not with the new link's first estimate: that one may be off by half
//   a slow round trip (the server is busy with the burst of a reconnection), enough for an old
//   value to pass one that another client set after it.
// - A value set while no server was connected goes with its topic's floor, or with the offline
//   stamp (1) when the last link sent nothing for the topic: it wins over the program's own old
//   values and yields to every newer one.
//
// Floors and the earlier link's clock hold only while the new link's server keeps the same clock
// (offsets within kSameServerClockMicros): a server that started anew holds nothing of the old
// link, and gets plain conversions and offline stamps. A link that closes before its clock is
// known has stamped nothing, and the floors before it still hold.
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
    int64_t sent = kNone;   // the highest stamp sent for the topic on this link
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
  // The link closes at local time `nowLocal`: each topic's floor for the next link is above
  // what this link sent for it, but no higher than the server's time now plus one (a value that
  // its caller stamped in the future does not carry).
  void Closed(int64_t nowLocal);

  const pyx::nt::wire::ServerClock& clock() const noexcept { return m_clock; }

  // The stamp of a value set at local time `local` by `publisher` (null: one whose record has
  // gone), sent now on this link, whose clock is synchronised.
  uint64_t Stamp(Publisher* publisher, int64_t local);
  // The same for a value set while no server was connected.
  uint64_t OfflineStamp(Publisher* publisher);

  // Topics with an entry, and those among them that no publisher holds (for tests).
  size_t topics() const noexcept { return m_topics.size(); }
  size_t topicsWithoutPublisher() const noexcept { return m_withoutPublisher; }

 private:
  // The stamp is sent: the topic's next floor is above it.
  static uint64_t Sent(Publisher* publisher, int64_t stamp);
  // Forgets every floor (and the entries of topics without a publisher).
  void DropFloors();
  void DropTopicsWithoutPublisher();

  pyx::nt::wire::ServerClock m_clock;
  int64_t m_openedAt = 0;  // local time
  uint64_t m_link = 0;     // counts the links opened
  // The clock of the last link that was synchronised, while the floors made with it hold.
  std::optional<pyx::nt::wire::ServerClock> m_carriedClock;
  Topics m_topics;
  size_t m_withoutPublisher = 0;
};

}  // namespace wpi::nt::net
