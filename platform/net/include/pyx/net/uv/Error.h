#pragma once

#include <uv.h>

namespace wpi::net::uv {

// A libuv error code (negative) or success (0).
class Error {
 public:
  Error() = default;
  explicit Error(int err) : m_err{err} {}

  // True when this holds an error.
  explicit operator bool() const { return m_err < 0; }
  int code() const { return m_err; }
  const char* str() const { return uv_strerror(m_err); }
  const char* name() const { return uv_err_name(m_err); }

 private:
  int m_err = 0;
};

}  // namespace wpi::net::uv
