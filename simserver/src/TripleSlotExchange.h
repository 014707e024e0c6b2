#pragma once

// Hands the latest value from one writer thread to one reader thread without a lock and
// without copying under contention: three slots, of which the writer fills one, the reader
// reads another, and the third is either the freshly published value or spare. Each side makes
// one atomic exchange per hand-over, so the time-critical reader (the UDP loop) never waits
// for the writer.
//
// The writer knows which slot the reader holds from the exchange alone: when its publish finds
// the previous value already taken, the reader has moved to that value and released the slot
// it held before, which becomes the writer's next slot. Initially the reader holds slot 0 and
// the writer's view is that slot 0 was the last value handed over, so no slot is ever shared.

#include <array>
#include <atomic>

namespace pyx {

template <typename T>
class TripleSlotExchange {
 public:
  TripleSlotExchange() = default;
  TripleSlotExchange(const TripleSlotExchange&) = delete;
  TripleSlotExchange& operator=(const TripleSlotExchange&) = delete;

  // Writer: the slot to fill before Publish. Holds whatever was written into it before.
  T& WriterSlot() noexcept { return *writerSlot; }

  // Writer: hands the filled slot over; a value the reader has not taken yet is replaced.
  void Publish() noexcept {
    T* published = writerSlot;
    T* untaken = fresh.exchange(published);
    if (untaken != nullptr) {
      writerSlot = untaken;
    } else {
      writerSlot = spareSlot;
      spareSlot = lastWritten;
    }
    lastWritten = published;
  }

  // Reader: takes the newest value if one was published since the last take; true then.
  bool Take() noexcept {
    T* taken = fresh.exchange(nullptr);
    if (taken == nullptr) {
      return false;
    }
    readerSlot = taken;
    return true;
  }

  // Reader: the value of the last take (a default value before the first).
  const T& ReaderSlot() const noexcept { return *readerSlot; }
  T& ReaderSlot() noexcept { return *readerSlot; }

 private:
  std::array<T, 3> slots{};
  T* readerSlot = &slots[0];
  // Writer's side: the slot the reader held before its last take, the last published slot and
  // the slot being filled.
  T* spareSlot = &slots[1];
  std::atomic<T*> fresh{nullptr};
  T* lastWritten = &slots[0];
  T* writerSlot = &slots[2];
};

}  // namespace pyx
