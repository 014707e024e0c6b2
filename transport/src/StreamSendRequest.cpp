#include "pyx/transport/StreamSendRequest.h"

#include <new>

namespace ncl {

StreamSendRequest::StreamSendRequest(const StreamSendRequest& other) noexcept : block{other.block} {
  if (block != nullptr) {
    block->refCount.fetch_add(1, std::memory_order_relaxed);
  }
}

StreamSendRequest& StreamSendRequest::operator=(const StreamSendRequest& other) noexcept {
  if (this != &other) {
    StreamSendRequest copy{other};
    *this = std::move(copy);
  }
  return *this;
}

StreamSendRequest& StreamSendRequest::operator=(StreamSendRequest&& other) noexcept {
  if (this != &other) {
    Reset();
    block = other.block;
    other.block = nullptr;
  }
  return *this;
}

void StreamSendRequest::Reset() noexcept {
  StreamSendRequestBlock* b = block;
  if (b == nullptr) {
    return;
  }
  block = nullptr;
  // acq_rel: the last dropper sees every write made to the block by the other holders.
  if (b->refCount.fetch_sub(1, std::memory_order_acq_rel) != 1) {
    return;
  }
  // Each buffer goes back under the buffer pool's lock; the request lock is taken only after,
  // so the two locks are never held together.
  for (const auto& buffer : b->buffers) {
    DataBuffer owned = b->owner->bufferPool.Wrap(buffer);
  }
  b->owner->Recycle(b);
}

wpi::net::raw_uv_ostream StreamSendRequest::CreateOStream() {
  StreamSendRequestBlock* b = block;
  return wpi::net::raw_uv_ostream{b->buffers, [b] { return b->owner->bufferPool.TryAcquire(); }};
}

StreamSendRequestPool::~StreamSendRequestPool() {
  std::scoped_lock lock{requestMutex};
  for (StreamSendRequestBlock* b : freeRequests) {
    delete b;
  }
  freeRequests.clear();
}

StreamSendRequest StreamSendRequestPool::CreateRequest() noexcept {
  StreamSendRequestBlock* b = nullptr;
  {
    std::scoped_lock lock{requestMutex};
    if (!freeRequests.empty()) {
      b = freeRequests.pop_back_val();
    } else {
      // Room on the free list for every block made, taken now: the recycling of the last
      // reference then never allocates, so dropping a request cannot fail.
      try {
        freeRequests.reserve(requestCount + 1);
      } catch (const std::bad_alloc&) {
        return {};
      }
      b = new (std::nothrow) StreamSendRequestBlock;
      if (b == nullptr) {
        return {};
      }
      b->owner = this;
      ++requestCount;
    }
  }
  b->refCount.store(1, std::memory_order_relaxed);
  b->writeSlot.store(&b->writeStorage, std::memory_order_release);
  b->buffers.clear();
  StreamSendRequest r;
  r.block = b;
  return r;
}

void StreamSendRequestPool::Recycle(StreamSendRequestBlock* b) {
  std::scoped_lock lock{requestMutex};
  freeRequests.push_back(b);
}

size_t StreamSendRequestPool::RequestCount() const {
  std::scoped_lock lock{requestMutex};
  return requestCount;
}

size_t StreamSendRequestPool::FreeRequestCount() const {
  std::scoped_lock lock{requestMutex};
  return freeRequests.size();
}

}  // namespace ncl
