/*
 * Hands out fixed-size data blocks, each with a pointer to its pool stored just before its data,
 * so any buffer can find its owner. DataBuffer returns its block to that owner when destroyed or
 * move-assigned. PoolBlocks keeps a free list and makes new blocks up to maxBlocks.
 * ThreadSafeDataBufferPool wraps it in a mutex.
 */
#include "pyx/transport/DataBufferPool.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace ncl {

namespace {

// Block layout: [owning pool pointer][data area of blockSize bytes].
constexpr size_t kHeaderSize = sizeof(DataBufferPool*);

// Inverse of DataOf: steps back over the header to the start of the allocation.
void* BlockOf(void* data) { return static_cast<char*>(data) - kHeaderSize; }

wpi::net::uv::Buffer DataOf(void* block, uint64_t blockSize) {
  // The length passes through uint32_t, so only the low 32 bits of blockSize reach the buffer.
  return wpi::net::uv::Buffer{static_cast<char*>(block) + kHeaderSize,
                              static_cast<size_t>(static_cast<uint32_t>(blockSize))};
}

void* NewBlock(DataBufferPool* pool, uint64_t blockSize) noexcept {
  void* block = std::malloc(static_cast<size_t>(blockSize) + kHeaderSize);
  if (block != nullptr) {
    // The pool pointer is copied byte-wise, assuming no alignment; OwnerOf reads it back the same
    // way.
    std::memcpy(block, &pool, sizeof(pool));
  }
  return block;
}

// The buffer must start at a pool block's data area: its owner is read from the header in front of
// it.
DataBuffer WrapAny(wpi::net::uv::Buffer buffer) {
  return DataBuffer{buffer, DataBufferPool::OwnerOf(buffer.base)};
}

}  // namespace

// Releases this buffer's own block before taking the other's; clearing other.owner keeps the taken
// block from being released twice.
DataBuffer& DataBuffer::operator=(DataBuffer&& other) noexcept {
  if (this != &other) {
    if (owner != nullptr) {
      owner->Release(buffer.base);
    }
    buffer = other.buffer;
    owner = other.owner;
    other.owner = nullptr;
  }
  return *this;
}

DataBuffer::~DataBuffer() {
  if (owner != nullptr) {
    owner->Release(buffer.base);
  }
}

DataBufferPool* DataBufferPool::OwnerOf(const void* data) noexcept {
  DataBufferPool* pool = nullptr;
  std::memcpy(&pool, static_cast<const char*>(data) - kHeaderSize, sizeof(pool));
  return pool;
}

wpi::net::uv::Buffer DataBufferPool::Acquire() {
  wpi::net::uv::Buffer buffer = TryAcquire();
  if (buffer.base == nullptr) {
    throw std::bad_alloc{};
  }
  return buffer;
}

DataBuffer DataBufferPool::Wrap(wpi::net::uv::Buffer buffer) { return WrapAny(buffer); }

namespace detail {

PoolBlocks::~PoolBlocks() {
  for (void* block : freeBlocks) {
    std::free(block);
  }
}

wpi::net::uv::Buffer PoolBlocks::Take(DataBufferPool* owner) noexcept {
  void* block = nullptr;
  if (!freeBlocks.empty()) {
    block = freeBlocks.pop_back_val();
  } else {
    // Returns a buffer with null base at the cap; Acquire turns that into bad_alloc, while
    // TryAcquire callers test base.
    if (blockCount >= maxBlocks) {
      return {};
    }
    // Room on the free list for every block made, taken now: a return then never allocates,
    // so it cannot fail (it runs in destructors).
    try {
      freeBlocks.reserve(blockCount + 1);
    } catch (const std::bad_alloc&) {
      return {};
    }
    block = NewBlock(owner, blockSize);
    if (block == nullptr) {
      return {};
    }
    ++blockCount;
  }
  return DataOf(block, blockSize);
}

void PoolBlocks::Put(void* data) { freeBlocks.push_back(BlockOf(data)); }

}  // namespace detail

wpi::net::uv::Buffer ThreadSafeDataBufferPool::TryAcquire() noexcept {
  std::scoped_lock lock{mutex};
  return blocks.Take(this);
}

void ThreadSafeDataBufferPool::Release(void* data) {
  std::scoped_lock lock{mutex};
  blocks.Put(data);
}

size_t ThreadSafeDataBufferPool::BlockCount() const {
  std::scoped_lock lock{mutex};
  return blocks.BlockCount();
}

size_t ThreadSafeDataBufferPool::FreeCount() const {
  std::scoped_lock lock{mutex};
  return blocks.FreeCount();
}

}  // namespace ncl
