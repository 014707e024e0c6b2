#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

// Signals with connectable slots. A signal belongs to one thread (the event-loop kit emits
// every handle signal on its loop thread); it is not safe to connect, disconnect or emit from
// several threads at once. Slots may connect or disconnect slots, including themselves, while
// the signal is being emitted: a slot connected during an emission is first called by the
// next one.
namespace wpi::util::sig {

namespace detail {
struct SlotState {
  bool connected = true;
};
}  // namespace detail

// Names one connected slot; disconnecting an already disconnected slot does nothing.
class Connection {
 public:
  Connection() = default;
  explicit Connection(std::weak_ptr<detail::SlotState> state) : m_state{std::move(state)} {}

  bool connected() const {
    auto state = m_state.lock();
    return state && state->connected;
  }
  void disconnect() {
    if (auto state = m_state.lock()) {
      state->connected = false;
    }
    m_state.reset();
  }

 private:
  std::weak_ptr<detail::SlotState> m_state;
};

// A connection that disconnects its slot when it goes out of scope.
class ScopedConnection : public Connection {
 public:
  ScopedConnection() = default;
  ScopedConnection(Connection c) : Connection{std::move(c)} {}  // NOLINT: implicit by design
  ScopedConnection(const ScopedConnection&) = delete;
  ScopedConnection& operator=(const ScopedConnection&) = delete;
  ScopedConnection(ScopedConnection&&) = default;
  ScopedConnection& operator=(ScopedConnection&& other) noexcept {
    if (this != &other) {
      disconnect();
      Connection::operator=(std::move(other));
    }
    return *this;
  }
  ~ScopedConnection() { disconnect(); }
};

template <typename... Args>
class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  template <typename F>
  void connect(F&& func) {
    Add(std::forward<F>(func));
  }

  template <typename F>
  Connection connect_connection(F&& func) {
    return Connection{Add(std::forward<F>(func))};
  }

  void disconnect_all() {
    for (auto& slot : m_slots) {
      slot->state->connected = false;
    }
    if (m_emitting == 0) {
      m_slots.clear();
    }
  }

  // Number of slots still connected.
  std::size_t slot_count() const {
    std::size_t n = 0;
    for (const auto& slot : m_slots) {
      n += slot->state->connected ? 1 : 0;
    }
    return n;
  }

  // Calls every connected slot in order of connection.
  void operator()(Args... args) {
    ++m_emitting;
    const std::size_t n = m_slots.size();
    for (std::size_t i = 0; i < n; ++i) {
      // The copy keeps the slot alive if it disconnects itself (or others) while it runs.
      std::shared_ptr<Slot> slot = m_slots[i];
      if (slot->state->connected) {
        slot->func(args...);
      }
    }
    if (--m_emitting == 0) {
      Compact();
    }
  }

 private:
  struct Slot {
    std::shared_ptr<detail::SlotState> state;
    std::function<void(Args...)> func;
  };

  template <typename F>
  std::shared_ptr<detail::SlotState> Add(F&& func) {
    auto slot = std::make_shared<Slot>();
    slot->state = std::make_shared<detail::SlotState>();
    slot->func = std::forward<F>(func);
    m_slots.push_back(slot);
    return slot->state;
  }

  void Compact() {
    std::erase_if(m_slots, [](const std::shared_ptr<Slot>& s) { return !s->state->connected; });
  }

  std::vector<std::shared_ptr<Slot>> m_slots;
  int m_emitting = 0;
};

}  // namespace wpi::util::sig
