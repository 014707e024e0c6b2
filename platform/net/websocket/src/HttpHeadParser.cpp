/*
 * Builds the head of an HTTP/1.x upgrade exchange and offers case-insensitive lookups on it. Feed
 * hands bytes to http_parser, whose callbacks reach the Impl through parser.data and append the
 * target and header pieces to an HttpHead while enforcing the count and length limits. The
 * headers-complete callback pauses the parser so that bytes after the blank line are left for the
 * WebSocket stream. Feed reports how many bytes belonged to the head and whether it is complete,
 * needs more or failed; once it is not kNeedMore, that status sticks.
 */
#include "pyx/net/websocket/HttpHeadParser.h"

#include <http_parser.h>

#include <algorithm>

namespace pyx::net::ws {
namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // ASCII letters only; every other byte must match exactly.
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

std::string_view Trim(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls `visit` with each trimmed, non-empty entry of a comma-separated header value.
template <typename Visit>
void ForEachToken(std::string_view value, Visit&& visit) {
  // Empty entries are skipped: "a, ,b," yields "a" and "b".
  while (!value.empty()) {
    const size_t comma = value.find(',');
    const std::string_view token = Trim(value.substr(0, comma));
    if (!token.empty()) visit(token);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

const std::string* HttpHead::Find(std::string_view name) const noexcept {
  for (const HttpHeader& header : headers) {
    // The first match wins; the pointer stays valid only while headers is unchanged.
    if (EqualsIgnoreCase(header.name, name)) return &header.value;
  }
  return nullptr;
}

size_t HttpHead::Count(std::string_view name) const noexcept {
  return static_cast<size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) {
    return EqualsIgnoreCase(h.name, name);
  }));
}

bool HttpHead::HasToken(std::string_view name, std::string_view token) const noexcept {
  bool found = false;
  for (const HttpHeader& header : headers) {
    if (!EqualsIgnoreCase(header.name, name)) continue;
    // Every header with that name is searched, so "Upgrade" in a second Connection header is still
    // found.
    ForEachToken(header.value,
                 [&](std::string_view t) { found = found || EqualsIgnoreCase(t, token); });
  }
  return found;
}

void HttpHead::ListTokens(std::string_view name, std::vector<std::string_view>& out) const {
  for (const HttpHeader& header : headers) {
    if (!EqualsIgnoreCase(header.name, name)) continue;
    ForEachToken(header.value, [&](std::string_view t) { out.push_back(t); });
  }
}

struct HttpHeadParser::Impl {
  Impl(Kind kind, HttpLimits limitsIn) : limits(limitsIn) {
    http_parser_init(&parser, kind == Kind::kRequest ? HTTP_REQUEST : HTTP_RESPONSE);
    // Static callbacks find this object through parser.data; the Impl sits behind a unique_ptr, so
    // its address stays fixed while the parser holds it.
    parser.data = this;
    http_parser_settings_init(&settings);
    settings.on_url = &Impl::OnUrl;
    settings.on_header_field = &Impl::OnHeaderField;
    settings.on_header_value = &Impl::OnHeaderValue;
    settings.on_headers_complete = &Impl::OnHeadersComplete;
  }

  static Impl& Of(http_parser* p) { return *static_cast<Impl*>(p->data); }

  // A nonzero return makes http_parser stop with a callback error; Feed keeps this text because it
  // fills problem only when empty.
  int Refuse(const char* why) {
    problem = why;
    return 1;
  }

  static int OnUrl(http_parser* p, const char* at, size_t length) {
    Impl& self = Of(p);
    // The target can arrive in pieces across Feed calls, so the limit applies to the running
    // total.
    if (self.head.target.size() + length > self.limits.maxTargetBytes) {
      return self.Refuse("request target too long");
    }
    self.head.target.append(at, length);
    return 0;
  }

  static int OnHeaderField(http_parser* p, const char* at, size_t length) {
    Impl& self = Of(p);
    // The parser may hand over a name in several pieces; a new header starts after a value.
    if (!self.inName) {
      if (self.head.headers.size() >= self.limits.maxHeaderCount) {
        return self.Refuse("too many headers");
      }
      self.head.headers.emplace_back();
      self.inName = true;
    }
    self.head.headers.back().name.append(at, length);
    return 0;
  }

  static int OnHeaderValue(http_parser* p, const char* at, size_t length) {
    Impl& self = Of(p);
    if (self.head.headers.empty()) return self.Refuse("header value without a name");
    // A value ends the name, so the next field callback starts a new header.
    self.inName = false;
    self.head.headers.back().value.append(at, length);
    return 0;
  }

  static int OnHeadersComplete(http_parser* p) {
    Impl& self = Of(p);
    self.complete = true;
    if (p->type == HTTP_REQUEST) {
      self.head.method = http_method_str(static_cast<http_method>(p->method));
    } else {
      self.head.status = p->status_code;
    }
    self.head.versionMajor = p->http_major;
    self.head.versionMinor = p->http_minor;
    // Stop at the blank line: whatever follows is not HTTP any more.
    http_parser_pause(p, 1);
    return 0;
  }

  HttpLimits limits;
  http_parser parser{};
  http_parser_settings settings{};
  HttpHead head;
  size_t headBytes = 0;
  bool inName = false;
  bool complete = false;
  Status status = Status::kNeedMore;
  std::string_view problem;
};

HttpHeadParser::HttpHeadParser(Kind kind, HttpLimits limits)
    : m_impl(std::make_unique<Impl>(kind, limits)) {}

HttpHeadParser::~HttpHeadParser() = default;

const HttpHead& HttpHeadParser::head() const noexcept { return m_impl->head; }

std::string_view HttpHeadParser::problem() const noexcept { return m_impl->problem; }

HttpHeadParser::Status HttpHeadParser::Feed(std::span<const uint8_t> bytes, size_t& consumed) {
  Impl& impl = *m_impl;
  consumed = 0;
  if (impl.status != Status::kNeedMore || bytes.empty()) return impl.status;
  // Never hand the parser more than the head may still take, so an endless head ends here.
  const size_t budget = impl.limits.maxHeadBytes - impl.headBytes;
  const size_t offered = std::min(bytes.size(), budget);
  const char* data = reinterpret_cast<const char*>(bytes.data());
  size_t parsed = http_parser_execute(&impl.parser, &impl.settings, data, offered);
  const http_errno error = HTTP_PARSER_ERRNO(&impl.parser);
  // The pause marks the end of the head; consumed counts up to and including the line feed of the
  // blank line.
  if (impl.complete && error == HPE_PAUSED) {
    // A pause from the headers callback returns before the line feed that triggered it.
    if (parsed < offered && data[parsed] == '\n') ++parsed;
    consumed = parsed;
    impl.headBytes += parsed;
    impl.status = Status::kComplete;
    return impl.status;
  }
  if (error != HPE_OK) {
    if (impl.problem.empty()) impl.problem = http_errno_description(error);
    impl.status = Status::kError;
    return impl.status;
  }
  consumed = parsed;
  impl.headBytes += parsed;
  // The budget filled without reaching the blank line, so the head is refused; a head ending
  // exactly at the limit took the paused branch above.
  if (impl.headBytes >= impl.limits.maxHeadBytes) {
    impl.problem = "head too large";
    impl.status = Status::kError;
  }
  return impl.status;
}

}  // namespace pyx::net::ws
