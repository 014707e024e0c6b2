#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pyx::net::ws {

// Limits on the head of an upgrade request or response. Everything past them is refused
// rather than buffered.
inline constexpr size_t kDefaultMaxHeadBytes = 8192;
inline constexpr size_t kDefaultMaxHeaderCount = 64;
inline constexpr size_t kDefaultMaxTargetBytes = 2048;

struct HttpLimits {
  size_t maxHeadBytes = kDefaultMaxHeadBytes;  // request or status line, headers, blank line
  size_t maxHeaderCount = kDefaultMaxHeaderCount;
  size_t maxTargetBytes = kDefaultMaxTargetBytes;  // the request target (URL)
};

struct HttpHeader {
  std::string name;
  std::string value;
};

// The head of an HTTP/1.x request or response.
struct HttpHead {
  std::string method;  // requests
  std::string target;  // requests: the request target as sent
  int status = 0;      // responses
  unsigned versionMajor = 0;
  unsigned versionMinor = 0;
  std::vector<HttpHeader> headers;

  // The value of the first header with this name (names compare case-insensitively).
  const std::string* Find(std::string_view name) const noexcept;
  // How many headers have this name.
  size_t Count(std::string_view name) const noexcept;
  // Whether any header with this name lists `token` in its comma-separated value
  // (case-insensitively), as "Connection: keep-alive, Upgrade" lists "upgrade".
  bool HasToken(std::string_view name, std::string_view token) const noexcept;
  // Appends the comma-separated entries of every header with this name, trimmed.
  void ListTokens(std::string_view name, std::vector<std::string_view>& out) const;
};

// Reads the head of an HTTP/1.x request (server side) or response (client side) from a byte
// stream fed in chunks, with the http_parser library, and stops at the blank line that ends
// it: bytes after it belong to the WebSocket stream.
class HttpHeadParser {
 public:
  enum class Kind : uint8_t { kRequest, kResponse };
  enum class Status : uint8_t { kNeedMore, kComplete, kError };

  explicit HttpHeadParser(Kind kind, HttpLimits limits = {});
  ~HttpHeadParser();
  HttpHeadParser(const HttpHeadParser&) = delete;
  HttpHeadParser& operator=(const HttpHeadParser&) = delete;

  // Parses from `bytes`; `consumed` tells how many belong to the head (on kComplete, the
  // rest is the start of the stream after it). After kComplete or kError it consumes nothing.
  Status Feed(std::span<const uint8_t> bytes, size_t& consumed);
  Status Feed(std::string_view text, size_t& consumed) {
    return Feed({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, consumed);
  }

  const HttpHead& head() const noexcept;
  // Why parsing failed, for a diagnostic line.
  std::string_view problem() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace pyx::net::ws
