#include "LinkStamps.h"

#include <algorithm>

namespace wpi::nt::net {

using pyx::nt::wire::ClockAnswer;

namespace {

// The lowest stamp of a real value: above those with a meaning of their own.
constexpr int64_t kLowestStamp = static_cast<int64_t>(kOfflineTimestamp) + 1;

}  // namespace

LinkStamps::Publisher LinkStamps::AddPublisher(std::string_view topic) {
  auto it = m_topics.find(topic);
  if (it == m_topics.end()) it = m_topics.emplace(std::string(topic), Topic{}).first;
  if (it->second.publishers++ == 0 && (it->second.sent != kNone || it->second.floor != kNone)) {
    --m_withoutPublisher;  // it kept its stamps while it had none
  }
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

void LinkStamps::Closed(int64_t nowLocal) {
  if (!m_clock.synchronized()) return;  // nothing was stamped on this link
  const int64_t serverNow = m_clock.ToServer(nowLocal);
  for (auto it = m_topics.begin(); it != m_topics.end();) {
    Topic& topic = it->second;
    if (topic.sent != kNone) {
      const int64_t last = std::min(topic.sent, serverNow);
      if (last < std::numeric_limits<int64_t>::max()) {
        topic.floor = std::max({topic.floor, last + 1, kLowestStamp});
      }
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

uint64_t LinkStamps::Stamp(Publisher* publisher, int64_t local) {
  // A value set before this link opened was set under an earlier link's clock (or while
  // offline, which OfflineStamp serves).
  const pyx::nt::wire::ServerClock& clock =
      m_carriedClock && local < m_openedAt ? *m_carriedClock : m_clock;
  int64_t stamp = clock.ToServer(local);
  if (publisher != nullptr) {
    if (publisher->m_link != m_link) {
      publisher->m_order.Reset();
      publisher->m_link = m_link;
    }
    stamp = publisher->m_order.Stamp(local, stamp);
    if (publisher->m_topic != nullptr) {
      stamp = std::max(stamp, publisher->m_topic->second.floor);
    }
  }
  return Sent(publisher, std::max(stamp, kLowestStamp));
}

uint64_t LinkStamps::OfflineStamp(Publisher* publisher) {
  if (publisher == nullptr || publisher->m_topic == nullptr ||
      publisher->m_topic->second.floor == kNone) {
    return kOfflineTimestamp;
  }
  return Sent(publisher, publisher->m_topic->second.floor);
}

uint64_t LinkStamps::Sent(Publisher* publisher, int64_t stamp) {
  if (publisher != nullptr && publisher->m_topic != nullptr) {
    Topic& topic = publisher->m_topic->second;
    topic.sent = std::max(topic.sent, stamp);
  }
  return static_cast<uint64_t>(stamp);
}

void LinkStamps::DropFloors() {
  m_carriedClock.reset();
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
