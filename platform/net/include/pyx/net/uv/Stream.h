#pragma once

#include <functional>
#include <memory>
#include <span>

#include "pyx/net/uv/Buffer.h"
#include "pyx/net/uv/Handle.h"
#include "pyx/net/uv/Request.h"

namespace wpi::net::uv {

// A libuv stream (the base of Tcp). Bytes read are emitted on `data`; the peer's end of
// stream on `end`; read and write errors on `error`.
class Stream : public Handle {
 public:
  uv_stream_t* GetRawStream() const { return reinterpret_cast<uv_stream_t*>(GetRawHandle()); }

  void StartRead();
  void StopRead();

  // Writes the buffers in order; they must stay valid until the request finishes.
  void Write(std::span<const Buffer> bufs, const std::shared_ptr<WriteReq>& req);
  void Write(std::span<const Buffer> bufs, std::function<void(std::span<Buffer>, Error)> callback);
  // Writes what the socket takes at once; bytes written or a libuv error code.
  int TryWrite(std::span<const Buffer> bufs);

  // Shuts the write side down after pending writes; callback on completion.
  void Shutdown(std::function<void()> callback = nullptr);

  // Read buffers: allocated before each read, freed after `data` returns.
  std::function<Buffer(size_t)> allocBuf{&Buffer::Allocate};
  std::function<void(Buffer&)> freeBuf{[](Buffer& b) { b.Deallocate(); }};

  wpi::util::sig::Signal<Buffer&, size_t> data;
  wpi::util::sig::Signal<> end;

 protected:
  explicit Stream(uv_handle_t* h) : Handle{h} {}
};

template <typename T, typename U>
using StreamImpl = HandleImpl<T, U, Stream>;

}  // namespace wpi::net::uv
