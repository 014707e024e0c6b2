#include "LinkStamps.h"

#include <algorithm>

namespace wpi::nt::net {

using pyx::nt::wire::ClockAnswer;

namespace {

// The lowest stamp of a real value: above those with a meaning of their own.
constexpr int64_t kLowestStamp = static_cast<int64_t>(kOfflineTimestamp) + 1;
constexpr int64_t kMaxStamp = std::numeric_limits<int64_t>::max();

}  // namespace

LinkStamps::Publisher LinkStamps::AddPublisher(std::string_view topic) {
  auto it = m_topics.find(topic);
  if (it == m_topics.end()) {
    it = m_topics.emplace(std::string(topic), Topic{}).first;
  } else if (it->second.publishers == 0) {
    --m_withoutPublisher;  // an entry without a publisher is there only while it is counted
  }
  ++it->second.publishers;
  Publisher publisher;
  publisher.m_topic = &*it;
  return publisher;
}

void LinkStamps::RemovePublisher(const Publisher& publisher) {
  if (publisher.m_topic == nullptr) return;
  Topic& topic = publisher.m_topic->second;
  if (--topic.publishers > 0) return;
  if (topic.sent == kNone && topic.floor == kNone) {
    m_topics.erase(publisher.m_topic->first);
    return;
  }
  if (++m_withoutPublisher > kMaxTopicsWithoutPublisher) DropTopicsWithoutPublisher();
}

void LinkStamps::Opened(int64_t nowLocal) {
  m_clock.Reset();
  m_openedAt = nowLocal;
  ++m_link;
}

ClockAnswer LinkStamps::OnTimeAnswer(int64_t echo, uint64_t serverTime, int64_t nowLocal) {
  if (echo < m_openedAt) return ClockAnswer::kNotOurs;
  const bool first = !m_clock.synchronized();
  const ClockAnswer answer = m_clock.OnAnswer(echo, serverTime, nowLocal);
  if (answer != ClockAnswer::kTaken || !first || !m_carriedClock) return answer;
  int64_t drift = 0;
  if (__builtin_sub_overflow(m_clock.offset(), m_carriedClock->offset(), &drift) ||
      drift > kSameServerClockMicros || drift < -kSameServerClockMicros) {
    DropFloors();
  }
  return answer;
}

void LinkStamps::Closed() {
  if (!m_clock.synchronized()) return;  // nothing was stamped on this link
  for (auto it = m_topics.begin(); it != m_topics.end();) {
    Topic& topic = it->second;
    if (topic.sent != kNone) {
      // At the largest stamp there is, the next link's values can only equal it.
      topic.floor = std::max(topic.floor, topic.sent == kMaxStamp ? kMaxStamp : topic.sent + 1);
      topic.sent = kNone;
    } else if (topic.publishers == 0) {
      // Its floor is from the link before: what that link sent is long read.
      --m_withoutPublisher;
      it = m_topics.erase(it);
      continue;
    }
    ++it;
  }
  m_carriedClock = m_clock;
  m_clock.Reset();
}

uint64_t LinkStamps::Stamp(Publisher* publisher, int64_t local, int64_t nowLocal) {
  // A value set before this link opened was set under an earlier link's clock (or while
  // offline, which OfflineStamp serves).
  const pyx::nt::wire::ServerClock& clock =
      m_carriedClock && local < m_openedAt ? *m_carriedClock : m_clock;
  if (publisher == nullptr) {
    return static_cast<uint64_t>(std::max(clock.ToServer(local), kLowestStamp));
  }
  Publisher& p = *publisher;
  if (p.m_link != m_link) {
    p.m_order.Reset();
    p.m_link = m_link;
  }
  // A value that went on an earlier link goes with the stamp it went with.
  const bool went = p.m_wentClock == m_serverClock && p.m_wentLocal == local;
  const int64_t own = p.m_order.Stamp(local, went ? p.m_wentStamp : clock.ToServer(local));
  const int64_t floor = p.m_topic != nullptr ? p.m_topic->second.floor : kNone;
  const int64_t stamp = std::max({own, floor, kLowestStamp});
  p.m_wentLocal = local;
  p.m_wentStamp = stamp;
  p.m_wentClock = m_serverClock;
  // Set in the future by its caller: it counts as the server's time now.
  Count(p, local > nowLocal && stamp > floor
               ? std::max({std::min(stamp, m_clock.ToServer(nowLocal)), floor, kLowestStamp})
               : stamp);
  return static_cast<uint64_t>(stamp);
}

uint64_t LinkStamps::OfflineStamp(Publisher* publisher) {
  if (publisher == nullptr || publisher->m_topic == nullptr ||
      publisher->m_topic->second.floor == kNone) {
    return kOfflineTimestamp;
  }
  const int64_t floor = publisher->m_topic->second.floor;
  Count(*publisher, floor);
  return static_cast<uint64_t>(floor);
}

void LinkStamps::Count(Publisher& publisher, int64_t counted) {
  if (publisher.m_topic == nullptr) return;
  Topic& topic = publisher.m_topic->second;
  topic.sent = std::max(topic.sent, counted);
}

void LinkStamps::DropFloors() {
  m_carriedClock.reset();
  ++m_serverClock;
  for (auto it = m_topics.begin(); it != m_topics.end();) {
    it->second.floor = kNone;
    if (it->second.publishers == 0 && it->second.sent == kNone) {
      --m_withoutPublisher;
      it = m_topics.erase(it);
    } else {
      ++it;
    }
  }
}

void LinkStamps::DropTopicsWithoutPublisher() {
  std::erase_if(m_topics, [](const auto& entry) { return entry.second.publishers == 0; });
  m_withoutPublisher = 0;
}

}  // namespace wpi::nt::net
