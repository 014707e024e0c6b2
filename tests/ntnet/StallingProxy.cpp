/*
 * Runs a loopback TCP relay on its own thread. The constructor binds a listening port chosen by
 * the kernel and starts Run. Run polls the listener and both ends of every link, holding m_mutex
 * except while it waits in poll. Accept pairs each accepted client with a new connection to the
 * server's port. Client bytes are buffered and forwarded only up to the end of the request head
 * and then in whole frames, so a pong injected while stalled falls between frames. Server bytes
 * pass straight through. The public calls change link state from the test's thread under the same
 * mutex.
 */
#include "StallingProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <span>
#include <string_view>

namespace ntnet_test {
namespace {

// Each stalled link injects pongs at least this far apart. They are checked only when poll
// returns, which happens within 20 ms.
constexpr auto kPongEvery = std::chrono::milliseconds(200);
// A masked, empty pong: what a client sends.
constexpr uint8_t kPong[] = {0x8A, 0x80, 0x11, 0x22, 0x33, 0x44};

// Short sends just advance the pointer. MSG_NOSIGNAL turns a write to a closed peer into an error
// instead of a SIGPIPE that would end the test process.
bool SendAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The length of the whole frame at the front of `bytes`, or 0 when it has not all arrived.
size_t FrameLength(std::span<const uint8_t> bytes) {
  if (bytes.size() < 2) return 0;
  size_t header = 2;
  // The low 7 bits hold the WebSocket payload length; 126 or 127 mean that a 16- or 64-bit
  // big-endian length follows. For example, 0x81 0x7E 0x01 0x00 gives payload 256 and header 4.
  uint64_t payload = bytes[1] & 0x7F;
  if (payload == 126 || payload == 127) {
    const size_t extended = payload == 126 ? 2 : 8;
    if (bytes.size() < header + extended) return 0;
    payload = 0;
    for (size_t i = 0; i < extended; ++i) payload = (payload << 8) | bytes[header + i];
    header += extended;
  }
  // A set mask bit adds a 4-byte key. A masked 5-byte text frame is therefore 2+4+5 = 11 bytes,
  // and with only 8 bytes buffered this returns 0.
  if ((bytes[1] & 0x80) != 0) header += 4;
  const uint64_t total = header + payload;
  return bytes.size() >= total ? static_cast<size_t>(total) : 0;
}

}  // namespace

// sin_port is left 0, so bind picks a free port and getsockname reads it back. On any failure the
// listener is closed, m_port stays 0 and no thread starts.
StallingProxy::StallingProxy(unsigned serverPort) : m_serverPort(serverPort) {
  m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(m_listen, 8) != 0 ||
      ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Close(m_listen);
    return;
  }
  m_port = ntohs(addr.sin_port);
  // The thread starts last, after m_listen and m_port are set.
  m_thread = std::thread([this] { Run(); });
}

// The thread is joined before any socket closes, so Run never polls a closed or reused fd. Run
// sees m_stop within one 20 ms poll.
StallingProxy::~StallingProxy() {
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
  for (Link& link : m_open) {
    Close(link.client);
    Close(link.server);
  }
  Close(m_listen);
}

void StallingProxy::Stall() {
  std::scoped_lock lock(m_mutex);
  for (Link& link : m_open) link.stalled = true;
}

void StallingProxy::Resume() {
  std::scoped_lock lock(m_mutex);
  for (Link& link : m_open) link.stalled = false;
}

// Run's fd comparison skips such a link for the current turn. Afterwards the link polls -1, which
// poll ignores. Keeping it stalled keeps the pongs flowing to the server's end.
void StallingProxy::CutClientSide() {
  std::scoped_lock lock(m_mutex);
  for (Link& link : m_open) {
    Close(link.client);
    link.stalled = true;  // nothing more of that client reaches the server
  }
}

void StallingProxy::ReleaseServerSides() {
  std::scoped_lock lock(m_mutex);
  // Links whose recv failed are erased by Run itself, so any link found here with client -1 was
  // cut and still holds an open server end.
  std::erase_if(m_open, [](Link& link) {
    if (link.client >= 0) return false;
    Close(link.server);
    return true;
  });
}

// Resetting to -1 makes repeated closes harmless and lets poll ignore the slot.
void StallingProxy::Close(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Accept runs on the relay thread with m_mutex held, and connect blocks until the server answers.
// If the server refuses, the client is closed at once and is not counted.
void StallingProxy::Accept() {
  const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(m_serverPort));
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(client);
    if (server >= 0) ::close(server);
    return;
  }
  Link link;
  link.client = client;
  link.server = server;
  m_open.push_back(std::move(link));
  ++m_links;
}

// Nothing is forwarded until the request head's terminator arrives. For example, a 100-byte head,
// one 11-byte frame and 3 bytes of the next frame relay 111 bytes and leave 3 pending.
void StallingProxy::RelayClientBytes(Link& link) {
  size_t relayed = 0;
  if (!link.upgraded) {
    const std::string_view text(reinterpret_cast<const char*>(link.pending.data()),
                                link.pending.size());
    const size_t end = text.find("\r\n\r\n");
    if (end == std::string_view::npos) return;
    relayed = end + 4;
    link.upgraded = true;
  }
  while (const size_t frame = FrameLength(std::span(link.pending).subspan(relayed))) {
    relayed += frame;
  }
  if (relayed == 0) return;
  SendAll(link.server, link.pending.data(), relayed);
  link.pending.erase(link.pending.begin(), link.pending.begin() + static_cast<ptrdiff_t>(relayed));
}

void StallingProxy::Run() {
  std::vector<pollfd> fds;
  uint8_t buffer[65536];
  while (!m_stop) {
    std::unique_lock lock(m_mutex);
    fds.clear();
    fds.push_back(pollfd{m_listen, POLLIN, 0});
    for (const Link& link : m_open) {
      // Polling a stalled client for no events leaves its data in the kernel, so its socket
      // buffers fill.
      fds.push_back(pollfd{link.client, static_cast<short>(link.stalled ? 0 : POLLIN), 0});
      fds.push_back(pollfd{link.server, POLLIN, 0});
    }
    lock.unlock();
    ::poll(fds.data(), fds.size(), 20);
    lock.lock();
    // A link added here has no pollfd entries this turn; the loop bound below stops at the end of
    // the snapshot.
    if ((fds[0].revents & POLLIN) != 0) Accept();
    const auto now = std::chrono::steady_clock::now();
    // Links that were cut or added meanwhile are looked at on the next turn.
    for (size_t i = 0; i < m_open.size() && 1 + 2 * i + 1 < fds.size(); ++i) {
      Link& link = m_open[i];
      const pollfd& client = fds[1 + 2 * i];
      const pollfd& server = fds[2 + 2 * i];
      // A different fd means the link was cut or moved by an erase since the snapshot, so its
      // revents do not belong to it.
      if (client.fd != link.client || server.fd != link.server) continue;
      if (link.client >= 0 && !link.stalled && (client.revents & (POLLIN | POLLHUP)) != 0) {
        const ssize_t n = ::recv(link.client, buffer, sizeof(buffer), 0);
        // EOF or an error on either side closes both ends. The erase at the end of the turn then
        // drops the link.
        if (n <= 0) {
          Close(link.client);
          Close(link.server);
          continue;
        }
        link.pending.insert(link.pending.end(), buffer, buffer + n);
        RelayClientBytes(link);
      }
      if ((server.revents & (POLLIN | POLLHUP)) != 0) {
        const ssize_t n = ::recv(link.server, buffer, sizeof(buffer), 0);
        if (n <= 0) {
          Close(link.client);
          Close(link.server);
          continue;
        }
        // A cut link still reads the server's frames but drops them.
        if (link.client >= 0) SendAll(link.client, buffer, static_cast<size_t>(n));
      }
      if (link.stalled && link.upgraded && now - link.lastPong >= kPongEvery) {
        SendAll(link.server, kPong, sizeof(kPong));
        link.lastPong = now;
      }
    }
    // Only links that failed above have a closed server end at this point.
    std::erase_if(m_open, [](const Link& link) { return link.server < 0; });
  }
}

}  // namespace ntnet_test
