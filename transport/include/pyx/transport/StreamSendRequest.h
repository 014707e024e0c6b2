#pragma once

#include <uv.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>

#include "pyx/net/raw_uv_ostream.h"
#include "pyx/platform/SmallVector.h"
#include "pyx/transport/DataBufferPool.h"

namespace ncl {

class StreamSendRequestPool;

// The pooled body of one TCP send request: the bytes of one frame in a list of pool buffers,
// a reference count, and storage for the libuv write request of the first connection that
// writes it.
struct StreamSendRequestBlock {
  std::atomic<int32_t> refCount{0};
  // Points at writeStorage until a write takes it.
  std::atomic<uv_write_t*> writeSlot{nullptr};
  uv_write_t writeStorage{};
  wpi::util::SmallVector<wpi::net::uv::Buffer, 4> buffers;
  StreamSendRequestPool* owner = nullptr;
};

// A reference-counted handle on a request block. Copies share the block; the last reference
// returns the buffers and the block to their pools, on whatever thread drops it.
class StreamSendRequest {
 public:
  StreamSendRequest() = default;
  StreamSendRequest(const StreamSendRequest& other) noexcept;
  StreamSendRequest& operator=(const StreamSendRequest& other) noexcept;
  StreamSendRequest(StreamSendRequest&& other) noexcept : block{other.block} {
    other.block = nullptr;
  }
  StreamSendRequest& operator=(StreamSendRequest&& other) noexcept;
  ~StreamSendRequest() { Reset(); }

  explicit operator bool() const { return block != nullptr; }

  // An unbuffered stream that appends to the request's buffer list, taking 4096-byte (pool
  // size) buffers from the owning pool as it fills them. Write the whole frame, then hand the
  // request on; do not write to the stream afterwards. When the pool can give no buffer (its
  // limit, or the heap), the stream reports has_error() and the request must not be sent.
  wpi::net::raw_uv_ostream CreateOStream();

  std::span<const wpi::net::uv::Buffer> Buffers() const {
    return {block->buffers.data(), block->buffers.size()};
  }
  StreamSendRequestBlock* Block() const { return block; }
  // Drops this handle's reference.
  void Reset() noexcept;

  // For writers that carry the reference through a C callback: Detach gives up the handle's
  // block without dropping the reference; Adopt takes such a reference back.
  StreamSendRequestBlock* Detach() noexcept {
    auto* b = block;
    block = nullptr;
    return b;
  }
  static StreamSendRequest Adopt(StreamSendRequestBlock* b) noexcept {
    StreamSendRequest r;
    r.block = b;
    return r;
  }

 private:
  friend class StreamSendRequestPool;
  StreamSendRequestBlock* block = nullptr;
};

// Hands out empty send requests whose buffers come from a thread-safe pool; takes the blocks
// back when their last reference drops. Every request must be dropped before the pool is
// destroyed. With a limit, the buffer pool never holds more than that many buffers.
class StreamSendRequestPool {
 public:
  explicit StreamSendRequestPool(uint64_t bufferSize, size_t maxBuffers = detail::kUnlimitedBlocks)
      : bufferPool{bufferSize, maxBuffers} {}
  ~StreamSendRequestPool();
  StreamSendRequestPool(const StreamSendRequestPool&) = delete;
  StreamSendRequestPool& operator=(const StreamSendRequestPool&) = delete;

  // A request holding one reference, with an armed write slot and no bytes; an empty request
  // when the heap cannot supply a new block.
  StreamSendRequest CreateRequest() noexcept;

  ThreadSafeDataBufferPool& BufferPool() { return bufferPool; }
  // Request blocks made so far, and how many of them are free.
  size_t RequestCount() const;
  size_t FreeRequestCount() const;

 private:
  friend class StreamSendRequest;
  void Recycle(StreamSendRequestBlock* b);

  ThreadSafeDataBufferPool bufferPool;
  wpi::util::SmallVector<StreamSendRequestBlock*, 4> freeRequests;
  mutable std::mutex requestMutex;
  size_t requestCount = 0;
};

}  // namespace ncl
