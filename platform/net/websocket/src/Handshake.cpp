/*
 * Carries out both sides of the WebSocket opening handshake and the helpers it needs. A server
 * runs AnswerUpgrade on a parsed request, which checks each requirement in turn and stops at the
 * first failure with its status, then FormatUpgradeResponse turns the answer into response bytes.
 * A client sends FormatUpgradeRequest with a key from MakeClientKey and runs CheckUpgradeResponse
 * on the parsed reply, which recomputes the accept key through ComputeAcceptKey (OpenSSL SHA-1,
 * then base64). Percent-decoding turns the path after the prefix into the resource name.
 */
#include "pyx/net/websocket/Handshake.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <vector>

#include "SystemRandom.h"

namespace pyx::net::ws {
namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t kClientKeyBytes = 16;

std::string Base64(const uint8_t* bytes, size_t count) {
  // Base64 takes four characters per started group of three bytes: a 20-byte SHA-1 digest gives
  // 28, a 16-byte nonce 24.
  std::string out(4 * ((count + 2) / 3), '\0');
  // EVP_EncodeBlock writes a terminating NUL after the output, hence the extra byte.
  out.resize(out.size() + 1);
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(count));
  // The returned count excludes the NUL, so this drops it again.
  out.resize(static_cast<size_t>(written));
  return out;
}

bool IsBase64Char(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// 16 bytes in base64: 22 characters and "==".
bool IsWellFormedClientKey(std::string_view key) noexcept {
  // The first 22 characters must be from the base64 alphabet and the last two must be '=' padding.
  return key.size() == kClientKeyChars && key.ends_with("==") &&
         std::all_of(key.begin(), key.end() - 2, IsBase64Char);
}

int HexDigit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view StatusText(int status) noexcept {
  switch (status) {
    case 101:
      return "Switching Protocols";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 426:
      return "Upgrade Required";
    default:
      return "Error";
  }
}

bool IsUpgradeToWebSocket(const HttpHead& head) {
  return head.HasToken("Upgrade", "websocket") && head.HasToken("Connection", "upgrade");
}

}  // namespace

std::string ComputeAcceptKey(std::string_view clientKey) {
  std::string input;
  input.reserve(clientKey.size() + kAcceptGuid.size());
  input += clientKey;
  input += kAcceptGuid;
  // Without its exit handler OpenSSL stays usable while the process exits, when a client
  // thread may still be reconnecting (see SystemRandom.h); the memory goes with the process.
  static const bool initialised = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  (void)initialised;
  // The function-local static runs the OpenSSL setup once, on the first call, before any digest is
  // taken.
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int digestSize = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &digestSize, EVP_sha1(), nullptr) != 1) {
    return {};  // no digest: the key compares unequal to anything a peer sends
  }
  return Base64(digest, digestSize);
}

std::string MakeClientKey() {
  uint8_t nonce[kClientKeyBytes];
  detail::FillRandom(nonce);
  return Base64(nonce, sizeof nonce);
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // A '%' needs two more characters: "%4" at the end fails, "%41" yields 'A'. Nothing else is
    // translated, so '+' stays '+'.
    if (text.size() - i < 3) return std::nullopt;
    const int high = HexDigit(text[i + 1]);
    const int low = HexDigit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      // Each byte outside the unreserved set, including every byte of a multi-byte UTF-8 sequence,
      // becomes %XX with upper-case digits, so a space becomes %20.
      const auto byte = static_cast<uint8_t>(c);
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  return out;
}

UpgradeAnswer AnswerUpgrade(const HttpHead& request, std::string_view pathPrefix,
                            std::span<const std::string_view> protocols) {
  UpgradeAnswer answer;
  // Each refusal happens before resource, subprotocol or acceptKey is filled, so a refused answer
  // carries only status and problem.
  auto refuse = [&](int status, const char* problem) {
    answer.status = status;
    answer.problem = problem;
    return answer;
  };
  if (request.method != "GET") return refuse(400, "not a GET request");
  if (request.versionMajor < 1 || (request.versionMajor == 1 && request.versionMinor < 1)) {
    return refuse(400, "HTTP version before 1.1");
  }
  if (!IsUpgradeToWebSocket(request)) return refuse(426, "not a WebSocket upgrade");
  const std::string* version = request.Find("Sec-WebSocket-Version");
  // A repeated version or key header is refused even when each copy is valid, because Count must
  // be exactly one.
  if (version == nullptr || request.Count("Sec-WebSocket-Version") != 1 ||
      *version != kWebSocketVersion) {
    return refuse(426, "unsupported WebSocket version");
  }
  const std::string* key = request.Find("Sec-WebSocket-Key");
  if (key == nullptr || request.Count("Sec-WebSocket-Key") != 1 || !IsWellFormedClientKey(*key)) {
    return refuse(400, "missing or malformed Sec-WebSocket-Key");
  }

  // Target "/ws/alice%20b?x=1" with prefix "/ws/" loses its query, passes the prefix test and
  // yields the resource "alice b".
  std::string_view path = request.target;
  path = path.substr(0, path.find('?'));
  if (!path.starts_with(pathPrefix)) return refuse(404, "unknown resource path");
  std::optional<std::string> resource = PercentDecode(path.substr(pathPrefix.size()));
  if (!resource) return refuse(400, "malformed escape in the resource path");

  std::vector<std::string_view> offered;
  request.ListTokens("Sec-WebSocket-Protocol", offered);
  // Our list decides: the first of our protocols the client offered wins, whatever the client's
  // order; with an empty list every request is refused.
  for (std::string_view ours : protocols) {
    if (std::find(offered.begin(), offered.end(), ours) != offered.end()) {
      answer.subprotocol = ours;
      break;
    }
  }
  if (answer.subprotocol.empty()) return refuse(400, "no shared subprotocol");

  answer.status = 101;
  answer.resource = std::move(*resource);
  answer.acceptKey = ComputeAcceptKey(*key);
  return answer;
}

std::string FormatUpgradeResponse(const UpgradeAnswer& answer) {
  std::string out = "HTTP/1.1 ";
  out += std::to_string(answer.status);
  out += ' ';
  out += StatusText(answer.status);
  out += "\r\n";
  if (answer.accepted()) {
    out += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
    out += answer.acceptKey;
    out += "\r\n";
    if (!answer.subprotocol.empty()) {
      out += "Sec-WebSocket-Protocol: ";
      out += answer.subprotocol;
      out += "\r\n";
    }
  } else {
    // A 426 names the one version accepted; every refusal has an empty body and closes the
    // connection.
    if (answer.status == 426) {
      out += "Sec-WebSocket-Version: ";
      out += kWebSocketVersion;
      out += "\r\n";
    }
    out += "Content-Length: 0\r\nConnection: close\r\n";
  }
  out += "\r\n";
  return out;
}

std::string FormatUpgradeRequest(std::string_view host, std::string_view target,
                                 std::span<const std::string_view> protocols,
                                 std::string_view clientKey) {
  std::string out = "GET ";
  out += target;
  out += " HTTP/1.1\r\nHost: ";
  out += host;
  out += "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
  out += clientKey;
  out += "\r\nSec-WebSocket-Version: ";
  out += kWebSocketVersion;
  out += "\r\n";
  // Protocols go out comma-separated in one header, in the order given; with none the header is
  // left out.
  if (!protocols.empty()) {
    out += "Sec-WebSocket-Protocol: ";
    for (size_t i = 0; i < protocols.size(); ++i) {
      if (i != 0) out += ", ";
      out += protocols[i];
    }
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

UpgradeOutcome CheckUpgradeResponse(const HttpHead& response, std::string_view clientKey,
                                    std::span<const std::string_view> offered) {
  UpgradeOutcome outcome;
  auto reject = [&](const char* problem) {
    outcome.problem = problem;
    return outcome;
  };
  if (response.status != 101) return reject("the server refused the upgrade");
  if (!IsUpgradeToWebSocket(response)) return reject("missing upgrade headers");
  const std::string* accept = response.Find("Sec-WebSocket-Accept");
  // The accept value must equal the one computed from our own key, which ties the response to this
  // request.
  if (accept == nullptr || response.Count("Sec-WebSocket-Accept") != 1 ||
      *accept != ComputeAcceptKey(clientKey)) {
    return reject("wrong Sec-WebSocket-Accept");
  }
  if (response.Find("Sec-WebSocket-Extensions") != nullptr) {
    return reject("an extension that was not offered");
  }
  std::vector<std::string_view> chosen;
  response.ListTokens("Sec-WebSocket-Protocol", chosen);
  // ListTokens merges repeated headers and comma lists, so two choices in either form are refused.
  if (chosen.size() > 1) return reject("more than one subprotocol chosen");
  // When nothing was offered, a response without a subprotocol is accepted with an empty one.
  if (chosen.empty()) {
    if (!offered.empty()) return reject("no subprotocol chosen");
  } else {
    if (std::find(offered.begin(), offered.end(), chosen[0]) == offered.end()) {
      return reject("a subprotocol that was not offered");
    }
    outcome.subprotocol = chosen[0];
  }
  outcome.accepted = true;
  return outcome;
}

}  // namespace pyx::net::ws
