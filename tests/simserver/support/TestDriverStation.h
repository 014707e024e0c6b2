#pragma once

// A driver station for the simulated server's tests, on plain loopback sockets: its TCP side
// (port 1740) and console viewers (port 1741) read whole frames, split into tag id and data,
// and send frames the way a driver station does. Frames are read on the caller's thread with
// generous deadlines; nothing here asserts timing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace test {

inline constexpr uint16_t kDsTcpPort = 1740;
inline constexpr uint16_t kConsolePort = 1741;
inline constexpr std::chrono::milliseconds kFrameWait{10'000};

// One received frame: the tag id (none for an empty keep-alive frame) and the data after it.
struct TcpFrame {
  std::optional<uint8_t> id;
  std::string data;
  std::chrono::steady_clock::time_point received;
};

// Big-endian readers over a frame's data.
uint16_t Be16(std::string_view data, size_t offset);
uint32_t Be32(std::string_view data, size_t offset);
uint64_t Be64(std::string_view data, size_t offset);
float BeFloat(std::string_view data, size_t offset);

// A frame's bytes: the 16-bit length, the id and the data.
std::string MakeFrame(uint8_t id, std::string_view data);

// One TCP connection of the test driver station or of a console viewer.
class TcpFrameClient {
 public:
  // Connects to 127.0.0.1 at the port; ok() tells whether it worked.
  explicit TcpFrameClient(uint16_t port);
  ~TcpFrameClient();
  TcpFrameClient(const TcpFrameClient&) = delete;
  TcpFrameClient& operator=(const TcpFrameClient&) = delete;

  bool ok() const { return fd >= 0; }
  bool SendBytes(std::string_view bytes) const;
  bool SendFrame(uint8_t id, std::string_view data) const { return SendBytes(MakeFrame(id, data)); }

  // The next frame, or nothing when none arrived in time (or the server closed).
  std::optional<TcpFrame> ReadFrame(std::chrono::milliseconds limit = kFrameWait);
  // Reads frames until one matches (skipping and keeping the others in Skipped()); nothing
  // when none matched in time.
  std::optional<TcpFrame> WaitFor(const std::function<bool(const TcpFrame&)>& match,
                                  std::chrono::milliseconds limit = kFrameWait);
  std::optional<TcpFrame> WaitForTag(uint8_t id, std::chrono::milliseconds limit = kFrameWait);
  // Every frame that arrives within the window.
  std::vector<TcpFrame> ReadFor(std::chrono::milliseconds window);
  const std::vector<TcpFrame>& Skipped() const { return skipped; }
  void ClearSkipped() { skipped.clear(); }
  // True once the server has closed the connection (waits up to the limit).
  bool SeesEnd(std::chrono::milliseconds limit = kFrameWait);
  void Close();

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline);

  int fd = -1;
  bool closed = false;
  std::string pending;
  std::vector<TcpFrame> skipped;
};

// The driver station: its TCP connection on port 1740.
class TestDriverStation {
 public:
  TestDriverStation() : tcp{kDsTcpPort} {}

  bool Connected() const { return tcp.ok(); }
  TcpFrameClient& Tcp() { return tcp; }
  // Tag 254: the driver station is ready for the display, alerts, op modes and uptime.
  bool SendReady() const { return tcp.SendFrame(254, {}); }
  bool SendRobotRequest(uint8_t request) const {
    return tcp.SendFrame(27, std::string(1, static_cast<char>(request)));
  }
  bool SendGameData(std::string_view text) const { return tcp.SendFrame(14, text); }
  bool SendMatchInfo(std::string_view eventName, uint8_t matchType, uint16_t matchNumber,
                     uint8_t replayNumber) const;
  struct Descriptor {
    bool isGamepad = false;
    uint8_t gamepadType = 0;
    uint8_t supportedOutputs = 0;
    std::string name;
  };
  bool SendJoystickDescriptors(const std::vector<Descriptor>& descriptors) const;

 private:
  TcpFrameClient tcp;
};

inline constexpr uint16_t kDsUdpPort = 1110;
// Version 1 replies go to this port of the sender's address.
inline constexpr uint16_t kVersion1ReplyPort = 1150;

// The driver station's UDP side: a datagram socket on 127.0.0.1 (an ephemeral port unless one
// is given) that sends control datagrams to the daemon and receives its replies.
class UdpDsSocket {
 public:
  explicit UdpDsSocket(uint16_t localPort = 0);
  ~UdpDsSocket();
  UdpDsSocket(const UdpDsSocket&) = delete;
  UdpDsSocket& operator=(const UdpDsSocket&) = delete;

  bool ok() const { return fd >= 0; }
  uint16_t Port() const { return port; }
  bool Send(std::span<const uint8_t> bytes, uint16_t toPort = kDsUdpPort) const;
  // The next datagram, or nothing when none arrived in time.
  std::optional<std::vector<uint8_t>> Receive(std::chrono::milliseconds limit = kFrameWait);
  // Every datagram that arrives within the window.
  std::vector<std::vector<uint8_t>> ReceiveFor(std::chrono::milliseconds window);

 private:
  int fd = -1;
  uint16_t port = 0;
};

// True when a TCP socket can be bound to the port on 127.0.0.1 (nobody holds it).
bool TcpPortIsFree(uint16_t port);
bool UdpPortIsFree(uint16_t port);
// Waits up to the limit for every driver-station port (TCP 1740 and 1741, UDP 1110 and 1115)
// to be free; the message names the first one still held, empty when all are free. Other
// programs on the machine may hold them for a moment.
std::string WaitForFreeDsPorts(std::chrono::milliseconds limit = std::chrono::milliseconds{30'000});

// Runs start (which binds the driver-station ports) until it succeeds, waiting for the ports
// between tries: another program on the machine may take them between the check and the bind.
// The last result.
template <typename Start>
auto StartWhenDsPortsFree(Start&& start, int tries = 10) {
  auto result = start();
  for (int i = 1; i < tries && !static_cast<bool>(result); ++i) {
    WaitForFreeDsPorts();
    result = start();
  }
  return result;
}

// Number of threads of this process, the output path's writer left out; and a wait until it
// equals `expected` (a joined thread may be listed a little longer on a loaded machine). Returns
// the last count seen.
size_t ThreadCount();
size_t WaitForThreadCount(size_t expected);
// The count once it has stayed the same for 200 ms (at most 5 s): a count to compare with later
// when the number expected is not known, so that a thread still leaving is not counted.
size_t SettledThreadCount();

// Polls pred until it holds or the time is up.
bool Eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::milliseconds{10'000});

}  // namespace test
