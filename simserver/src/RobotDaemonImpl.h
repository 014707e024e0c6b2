#pragma once

// The daemon's private part. Threads that enter it: the daemon loop (heartbeat, once-a-second
// work, bridge events that are posted there, version sending), the transport's TCP loop (the
// driver station's frames and the answers to its ready tag), the transport's UDP loop
// (datagrams and the two link timeouts) and the listener thread of the daemon's NetworkTables
// instance (console lines and reports, sent on that thread). Which member belongs to which
// thread is noted with the member.
//
// Lock order: stateMutex and codeRebootMutex are never held together, and neither is held
// while a send request is handed to the transport.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "TripleSlotExchange.h"
#include "UdpLink.h"
#include "pyx/net/EventLoopRunner.h"
#include "pyx/net/MulticastServiceAnnouncer.h"
#include "pyx/net/uv/Request.h"
#include "pyx/net/uv/Timer.h"
#include "pyx/net/uv/Udp.h"
#include "pyx/platform/Clock.h"
#include "pyx/schema/Records.h"
#include "pyx/simserver/AnsiTerminal.h"
#include "pyx/simserver/RobotDaemon.h"
#include "pyx/simserver/TcpLink.h"
#include "pyx/simserver/TopicBridge.h"
#include "pyx/transport/LogLimiter.h"
#include "pyx/transport/RobotConnection.h"
#include "pyx/transport/StreamSendRequest.h"
#include "pyx/transport/TcpConnection.h"

// What the driver station may ask for with TCP tag 27.
namespace tc {
struct RobotRequest {
  enum class Type : uint8_t {
    CodeReboot = 0,
    HardReboot = 1,
    RequestVersions = 2,
    CodeStop = 3,
  };
};
}  // namespace tc

namespace pyx {

// The controller's load figures, written once a second by the daemon loop and read by the
// UDP replies.
struct SystemStats {
  uint64_t freeStorage = 0;  // bytes
  uint64_t freeMemory = 0;   // bytes
  uint32_t reserved = 0;     // always 0
  float cpuUtilization = 0;  // percent, 0 to 100
};

// The daemon's copy of one alert, kept for a driver station that becomes ready later.
struct AlertEntry {
  std::string key;
  std::string text;
  uint64_t activeValue = 0;
  bool hasText = false;
  bool hasActive = false;
  bool hasKey = false;
};

struct RobotDaemon::Pimpl {
  static constexpr uint64_t kSendBufferSize = 4096;
  // The most send buffers that may be out at once (64 MiB). Each connection's write queue is
  // bounded on its own (ncl::TcpConnection::kMaxQueuedWriteBytes) and a console line's buffers
  // are shared by every viewer, so an honest system stays far below; past it a frame is
  // dropped and a line says so.
  static constexpr size_t kMaxSendBuffers = 16384;
  // Every viewer the transport admits, each with a full write queue (whole buffers, and one
  // request past the bound), and the driver station's own queue take at most half the buffers:
  // viewers that never read cannot starve the driver station's frames.
  static_assert((ncl::RobotConnection::kMaxConsoleConnections + 1) *
                    (ncl::TcpConnection::kMaxQueuedWriteBytes + 2 * kSendBufferSize) <=
                kMaxSendBuffers * kSendBufferSize / 2);
  // Diagnostics of the driver station's TCP frames, at most this many lines a second.
  static constexpr uint32_t kTcpDiagnosticLinesPerSecond = 20;
  static constexpr std::chrono::milliseconds kWatchdogPeriod{125};
  static constexpr std::chrono::milliseconds kDisconnectPeriod{500};
  static constexpr uint64_t kCodeRebootIntervalUs = 2'500'000;
  static constexpr std::chrono::milliseconds kHeartbeatPeriod{100};
  static constexpr uint16_t kHeartbeatPort = 1135;
  static constexpr std::chrono::milliseconds kSecondTimerFirst{50};
  static constexpr std::chrono::milliseconds kSecondTimerPeriod{1000};
  static constexpr uint16_t kConsoleServicePort = 1741;
  static constexpr uint16_t kDsServicePort = 1740;
  static constexpr uint16_t kTeamHostServicePort = 3580;
  static constexpr uint16_t kTeamHostRtServicePort = 3079;
  static constexpr uint8_t kControllerDeviceType = 31;

  Pimpl();
  ~Pimpl();
  Pimpl(const Pimpl&) = delete;
  Pimpl& operator=(const Pimpl&) = delete;

  // Lifecycle (RobotDaemon.cpp).
  ncl::CommStatus InitAndStartComms(int ntInstance, Callbacks newCallbacks, bool newBindAll);
  void StartHeartbeat(wpi::net::uv::Loop& loop);
  void StartSecondTimer(wpi::net::uv::Loop& loop);
  void OnSecondTimer();
  void UpdateTeamAnnouncers();
  void HandleRobotRequest(tc::RobotRequest::Type request);
  // Posts a version list to the daemon loop unless one of that form is still waiting there:
  // repeated requests fold into the one pending.
  void RequestVersions(bool full);
  // One grant per kCodeRebootIntervalUs, shared by the TCP request and the datagram bit.
  bool CanRequestCodeReboot();

  // UDP side (transport UDP loop).
  void UdpCallback(ncl::SocketInfo source, ncl::AncillaryData ancillary, ncl::DataBuffer datagram,
                   bool secondPort);
  void OnWatchdogTimeout();
  // Whether the disconnect timeout stands (false when its timer fired early and was re-armed).
  bool OnDisconnectTimeout();
  // Gives a newly accepted sender's datagrams a receive queue of their own.
  void PreferAcceptedPeer(ncl::SocketInfo source, bool secondPort, uint64_t nowUs);
  // The 4-byte error reply to a rejected version 2 datagram (nothing for version 1).
  void SendUdpErrorReply(ncl::SocketInfo source, const ncl::AncillaryData& ancillary,
                         std::span<const uint8_t> requestHeader, bool secondPort, uint8_t code);

  // TCP side (TcpLink.cpp; transport TCP loop).
  void OnDsConnected();
  void HandleTcpData(ncl::DataBuffer chunk);
  void HandleTcpFrame(uint8_t id, const TcpPayload& payload);
  void OnPeerReady();
  // Daemon loop: what tag 254 asks for (op-mode list, uptime, alerts, screen).
  void SendReadyAnswers();

  // Relays (Relays.cpp).
  void SendConsoleLine(std::string_view text, std::chrono::microseconds time);
  void SendErrorInfo(const ErrorInfo& report, std::chrono::microseconds time);
  void SendProgramCrashInfo(const ProgramCrashInfo& report, std::chrono::microseconds time);
  void UpdateDisplay(std::string_view text);
  void ClearDisplay();
  void SendDisplayScreen();
  void SendAlertAdded(uint64_t alertId, std::string key);
  void SendAlertText(uint64_t alertId, std::string text);
  void SendAlertActive(uint64_t alertId, uint64_t value);
  void RemoveAlertText(uint64_t alertId);
  void RemoveAlertActive(uint64_t alertId);
  void ResendAlerts();
  void SendUptime();
  // Microseconds since the daemon started and since the robot program connected (0 when none
  // is connected); any thread.
  struct Uptimes {
    uint64_t daemonUs = 0;
    uint64_t programUs = 0;
  };
  Uptimes CurrentUptimes() const;
  void SendOpModeOptions();
  // Daemon loop: the version list, full (tags 28) or short (tags 10).
  void SendVersions(bool full);
  void OnRobotProgramConnection(bool connected);
  // Builds the bridge's eleven callbacks.
  tbc::Server::ServerCallbacks MakeServerCallbacks();

  // Writes frames into a pooled send request and hands it to the driver-station connection
  // (SendToDs) or to every console viewer and then the driver station (SendToConsoles).
  // `write` takes the request's output stream; when it returns false nothing is sent. A send
  // that cannot get its memory (the buffer limit, or the heap) is dropped, never fatal.
  template <typename Write>
  void SendToDs(Write&& write) {
    if (ncl::StreamSendRequest request = BuildRequest(write)) {
      connection.SendStreamData(std::move(request));
    }
  }
  // False when nothing was sent: dropped for want of memory, or not wanted by `write`.
  template <typename Write>
  bool SendToConsoles(Write&& write) {
    ncl::StreamSendRequest request = BuildRequest(write);
    if (!request) return false;
    connection.SendConsoleStream(std::move(request));
    return true;
  }
  template <typename Write>
  ncl::StreamSendRequest BuildRequest(Write& write) {
    try {
      ncl::StreamSendRequest request = sendRequestPool.CreateRequest();
      if (!request) {
        NoteSendDropped();
        return {};
      }
      bool complete = true;
      bool wanted = true;
      {
        // The stream hands its last buffer to the request when it goes, so it ends before a
        // send.
        auto out = request.CreateOStream();
        if constexpr (std::is_void_v<decltype(write(out))>) {
          write(out);
        } else {
          wanted = write(out);
        }
        complete = !out.has_error();
      }
      if (!complete) {
        NoteSendDropped();
        return {};
      }
      if (sendsDropping.load(std::memory_order_relaxed)) {
        sendsDropping.store(false, std::memory_order_relaxed);
      }
      return wanted ? std::move(request) : ncl::StreamSendRequest{};
    } catch (const std::bad_alloc&) {
      NoteSendDropped();
      return {};
    }
  }
  // One line when sends start being dropped for want of memory; again only after a send has
  // gone through.
  void NoteSendDropped();

  // Runs work on the daemon loop without waiting. False when there was no memory to post it
  // (the work is dropped).
  template <typename F>
  bool Post(F&& work) {
    try {
      daemonLoop.ExecAsync([w = std::forward<F>(work)](wpi::net::uv::Loop&) mutable { w(); });
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  std::string imageVersion;
  TcpFrameReader frameReader;  // TCP loop
  ncl::StreamSendRequestPool sendRequestPool{kSendBufferSize, kMaxSendBuffers};
  std::atomic<uint16_t> consoleSequence{0};
  // Console lines dropped for want of send buffers since the last one that went; the next line
  // that finds room is preceded by one line with their count. Listener thread only.
  uint64_t consoleLinesDropped = 0;
  std::atomic<uint16_t> errorSequence{0};
  wpi::net::EventLoopRunner daemonLoop;
  tbc::Server server;
  ncl::RobotConnection connection;
  Callbacks callbacks;
  // Set by TCP tag 254, cleared by every new driver-station connection.
  std::atomic<bool> dsPeerReady{false};
  // Set while the answers to tag 254, or a version list (short, full), wait on the daemon
  // loop; requests that come meanwhile are served by the one waiting.
  std::atomic<bool> readyAnswersPending{false};
  std::atomic<bool> versionsPending[2] = {false, false};
  std::atomic<bool> sendsDropping{false};  // see NoteSendDropped
  ncl::LogLimiter tcpLog{kTcpDiagnosticLinesPerSecond, "driver-station TCP"};  // TCP loop
  UdpLinkState udpLink;                                                        // UDP loop
  TripleSlotExchange<SystemStats> systemStats;              // daemon loop -> UDP loop
  TripleSlotExchange<std::optional<std::string>> gameData;  // TCP loop -> UDP loop
  // Daemon loop (see InitAndStartComms for the one exception).
  std::optional<wpi::net::MulticastServiceAnnouncer> teamHostAnnouncer;
  std::optional<wpi::net::MulticastServiceAnnouncer> teamHostRtAnnouncer;
  std::optional<wpi::net::MulticastServiceAnnouncer> serviceAnnouncer;
  wpi::net::MulticastServiceAnnouncer consoleAnnouncer;
  std::optional<std::string> lastTeam;
  bool bindAll = false;
  uint64_t daemonStartUs = 0;
  std::atomic<uint64_t> programStartUs{0};  // 0: no robot program connected
  std::mutex stateMutex;                    // guards alerts and screen
  std::mutex codeRebootMutex;               // guards lastCodeRebootUs
  uint64_t lastCodeRebootUs = 0;
  // The limiter's clock, replaced by a test that orders two racing requests.
  uint64_t (*codeRebootClock)() = &util::NowMicros;
  std::unordered_map<uint64_t, AlertEntry> alerts;
  std::unique_ptr<AnsiTerminal> screen;
  // Daemon loop handles, closed when the loop stops.
  std::shared_ptr<wpi::net::uv::Udp> heartbeatSocket;
  std::shared_ptr<wpi::net::uv::UdpSendReq> heartbeatRequest;
  std::shared_ptr<wpi::net::uv::Timer> heartbeatTimer;
  std::shared_ptr<wpi::net::uv::Timer> secondTimer;
};

}  // namespace pyx
