/*
 * Gives the loopback tests their shared pieces: a free port, a polling wait, and a fixture with
 * one server and two clients. SetUp picks the port, starts the server on it, then starts and
 * connects each client. TearDown destroys the clients before the server.
 */
#include "NetFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ntnet_test {

// Binding to port 0 lets the system pick an unused port, which getsockname then reads back. The
// socket is closed before returning, so the port is left unbound. If the socket, bind or
// getsockname fails, the result is 0.
unsigned FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  unsigned port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// `done` is checked before the deadline, so it runs at least once even with a zero timeout. A
// condition that comes true between polls is seen within about 2 ms.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The server must be listening before either client starts, because StartClient waits until its
// client is connected.
void NetFixture::SetUp() {
  port = FreePort();
  ASSERT_NE(port, 0u);
  StartServer();
  StartClient(clientA, "clientA");
  StartClient(clientB, "clientB");
}

void NetFixture::TearDown() {
  wpi::nt::NetworkTableInstance::Destroy(clientA);
  wpi::nt::NetworkTableInstance::Destroy(clientB);
  StopServer();
}

void NetFixture::StartServer() {
  server = wpi::nt::NetworkTableInstance::Create();
  server.StartServer("", "127.0.0.1", "", port);
}

// Resetting the handle makes a second call do nothing, so a test may stop the server and TearDown
// may stop it again.
void NetFixture::StopServer() {
  if (server) wpi::nt::NetworkTableInstance::Destroy(server);
  server = {};
}

void NetFixture::StartClient(wpi::nt::NetworkTableInstance inst, std::string_view identity) {
  inst.SetServer("localhost", port);
  inst.StartClient4(identity);
  ASSERT_TRUE(WaitUntil([&] { return inst.IsConnected(); })) << identity << " did not connect";
}

}  // namespace ntnet_test
