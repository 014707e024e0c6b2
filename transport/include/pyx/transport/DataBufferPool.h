#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <span>

#include "pyx/net/uv/Buffer.h"
#include "pyx/platform/SmallVector.h"

namespace ncl {

class DataBufferPool;

namespace detail {

inline constexpr size_t kUnlimitedBlocks = std::numeric_limits<size_t>::max();

// The blocks of one pool: a last-in, first-out free list and the count of blocks made. Blocks
// are freed only with the store, so a warm pool allocates nothing. At most `limit` blocks are
// made: past that, Take hands out nothing until a block comes back.
class PoolBlocks {
 public:
  explicit PoolBlocks(uint64_t size, size_t limit = kUnlimitedBlocks) noexcept
      : blockSize{size}, maxBlocks{limit} {}
  ~PoolBlocks();
  PoolBlocks(const PoolBlocks&) = delete;
  PoolBlocks& operator=(const PoolBlocks&) = delete;

  // A free block, or a new one stamped with its owner; an empty buffer when the heap is out or
  // the limit of blocks is reached.
  wpi::net::uv::Buffer Take(DataBufferPool* owner) noexcept;
  // Takes back the buffer whose data starts at data.
  void Put(void* data);

  uint64_t BlockSize() const { return blockSize; }
  size_t BlockCount() const { return blockCount; }
  size_t FreeCount() const { return freeBlocks.size(); }
  size_t MaxBlocks() const { return maxBlocks; }

 private:
  wpi::util::SmallVector<void*, 4> freeBlocks;
  uint64_t blockSize;
  size_t maxBlocks;
  size_t blockCount = 0;
};

}  // namespace detail

// A move-only handle on one pooled buffer. Destroying a handle that has an owner returns the
// whole buffer to that pool, whatever length it was shortened to.
class DataBuffer {
 public:
  DataBuffer() = default;
  DataBuffer(wpi::net::uv::Buffer buf, DataBufferPool* pool) noexcept : buffer{buf}, owner{pool} {}
  DataBuffer(DataBuffer&& other) noexcept : buffer{other.buffer}, owner{other.owner} {
    other.owner = nullptr;
  }
  DataBuffer& operator=(DataBuffer&& other) noexcept;
  DataBuffer(const DataBuffer&) = delete;
  DataBuffer& operator=(const DataBuffer&) = delete;
  ~DataBuffer();

  const wpi::net::uv::Buffer& GetBuffer() const { return buffer; }
  uint8_t* Data() const { return reinterpret_cast<uint8_t*>(buffer.base); }
  size_t Length() const { return buffer.len; }
  std::span<const uint8_t> Bytes() const { return {Data(), Length()}; }
  // Sets the count of valid bytes (never more than the buffer holds).
  void SetLength(size_t length) { buffer.len = length; }
  DataBufferPool* Owner() const { return owner; }
  bool Empty() const { return owner == nullptr; }

 private:
  wpi::net::uv::Buffer buffer;
  DataBufferPool* owner = nullptr;
};

// A pool of buffers of one fixed size. Each buffer lives in one heap block whose first word
// points at the pool that made it; the data area follows that word. Blocks are reused last in,
// first out and are freed only with the pool, so once warm the pool allocates nothing.
class DataBufferPool {
 public:
  // A whole buffer (length = block size). Throws std::bad_alloc when the heap cannot supply
  // a new block.
  virtual wpi::net::uv::Buffer Acquire();
  // An owning handle on a buffer of any pool: the owner is read from the block.
  virtual DataBuffer Wrap(wpi::net::uv::Buffer buffer);
  virtual ~DataBufferPool() = default;
  // Takes back the buffer whose data starts at data.
  virtual void Release(void* data) = 0;
  // As Acquire, but an empty buffer instead of an exception when the heap is exhausted; used
  // on the loop threads, where a read is skipped instead.
  virtual wpi::net::uv::Buffer TryAcquire() noexcept = 0;

  // The pool that made the buffer whose data starts at data.
  static DataBufferPool* OwnerOf(const void* data) noexcept;

 protected:
  DataBufferPool() = default;
  DataBufferPool(const DataBufferPool&) = delete;
  DataBufferPool& operator=(const DataBufferPool&) = delete;
};

// A pool used by one thread only: no lock.
class SingleThreadedDataBufferPool final : public DataBufferPool {
 public:
  explicit SingleThreadedDataBufferPool(uint64_t size) : blocks{size} {}

  void Release(void* data) override { blocks.Put(data); }
  wpi::net::uv::Buffer TryAcquire() noexcept override { return blocks.Take(this); }

  uint64_t BlockSize() const { return blocks.BlockSize(); }
  // Blocks made so far (none is freed before the pool), and how many of them are free.
  size_t BlockCount() const { return blocks.BlockCount(); }
  size_t FreeCount() const { return blocks.FreeCount(); }

 private:
  detail::PoolBlocks blocks;
};

// A pool shared by several threads: Acquire and Release take the pool's mutex. With a limit,
// at most that many blocks are ever made (the pool's high-water mark).
class ThreadSafeDataBufferPool final : public DataBufferPool {
 public:
  explicit ThreadSafeDataBufferPool(uint64_t size, size_t limit = detail::kUnlimitedBlocks)
      : blocks{size, limit} {}

  void Release(void* data) override;
  wpi::net::uv::Buffer TryAcquire() noexcept override;

  uint64_t BlockSize() const { return blocks.BlockSize(); }
  size_t MaxBlocks() const { return blocks.MaxBlocks(); }
  size_t BlockCount() const;
  size_t FreeCount() const;

 private:
  mutable std::mutex mutex;
  detail::PoolBlocks blocks;
};

}  // namespace ncl
