// The daemon's UDP entry points: each control datagram is checked and applied by the link
// state, handed to the owner, published and answered, all on the transport's UDP loop; the two
// link timeouts withdraw the enable and the link when datagrams stop.


#include "RobotDaemonImpl.h"
#include "UdpLink.h"
#include "pyx/platform/Clock.h"
#include "pyx/platform/Log.h"

namespace pyx {
namespace {

// Version 1 driver stations listen for replies on this port, whatever port they sent from.
constexpr uint16_t kVersion1ReplyPort = 1150;

// The live values the datagram handling reads, taken from the bridge and the exchanges.
class DaemonLinkEnvironment final : public ControlLinkEnvironment {
 public:
  explicit DaemonLinkEnvironment(RobotDaemon::Pimpl& daemon) : daemon_(daemon) {}

  bool IsRobotProgramConnected() override { return daemon_.server.IsRobotProgramConnected(); }
  bool GetBrownout() override { return daemon_.server.GetBrownout(); }
  bool CanRequestCodeReboot() override { return daemon_.CanRequestCodeReboot(); }
  bool TakeTcpGameData(std::string& out) override {
    if (!daemon_.gameData.Take()) return false;
    std::optional<std::string>& taken = daemon_.gameData.ReaderSlot();
    if (!taken) return false;
    out = std::move(*taken);
    return true;
  }

 private:
  RobotDaemon::Pimpl& daemon_;
};

void SendReplyBytes(ncl::RobotConnection& connection, ncl::LogLimiter& errorLog,
                    std::span<const uint8_t> bytes, ncl::SocketInfo destination,
                    const ncl::AncillaryData& ancillary, bool secondPort) {
  const wpi::net::uv::Buffer buffer{reinterpret_cast<char*>(const_cast<uint8_t*>(bytes.data())),
                                    bytes.size()};
  const auto sent = connection.SendUdp(buffer, destination, ancillary, secondPort);
  if (!sent && errorLog.Allow(util::NowMicros())) {
    pyx::util::PrintOut("Error sending UDP response %d\n", sent.error());
  }
}

}  // namespace

void RobotDaemon::Pimpl::SendUdpErrorReply(ncl::SocketInfo source,
                                           const ncl::AncillaryData& ancillary,
                                           std::span<const uint8_t> requestHeader, bool secondPort,
                                           uint8_t code) {
  const size_t length = udpLink.reply.BuildError(requestHeader, code);
  if (length == 0) return;
  SendReplyBytes(connection, udpLink.sendErrorLog, udpLink.reply.Bytes(length), source, ancillary,
                 secondPort);
}

void RobotDaemon::Pimpl::PreferAcceptedPeer(ncl::SocketInfo source, bool secondPort,
                                            uint64_t nowUs) {
  const std::optional<ncl::SocketInfo>& current = udpLink.preferredPeer;
  if (current && current->address == source.address && current->port == source.port &&
      udpLink.preferredSecondPort == secondPort) {
    return;
  }
  // Tried once per new accepted sender: on failure its datagrams keep sharing the port's queue.
  udpLink.preferredPeer = source;
  udpLink.preferredSecondPort = secondPort;
  if (connection.PreferUdpPeer(source, secondPort) != ncl::CommStatus::Ok &&
      udpLink.preferLog.Allow(nowUs)) {
    pyx::util::PrintOut("Could not give the driver station its own UDP queue\n");
  }
}

void RobotDaemon::Pimpl::UdpCallback(ncl::SocketInfo source, ncl::AncillaryData ancillary,
                                     ncl::DataBuffer datagram, bool secondPort) {
  ControlLinkState& link = udpLink.link;
  const uint64_t now = util::NowMicros();
  // Any datagram read after a gap in control finds the watchdog's rule applied first.
  if (link.WatchdogOverdue(now)) OnWatchdogTimeout();
  if (ancillary.waitedUs > kMaxDatagramWaitUs) {
    udpLink.stale.Add(ancillary.waitedUs);
    // Its sender still gets the queue of its own that acceptance would give it: a driver
    // station that starts while a flood keeps the shared queue deep would otherwise never
    // have a datagram read in time to be accepted.
    if (link.WouldAccept(datagram.Bytes(), source, now))
      PreferAcceptedPeer(source, secondPort, now);
    return;
  }
  DaemonLinkEnvironment environment(*this);
  const ControlDatagramResult result =
      link.HandleDatagram(datagram.Bytes(), source, now, environment);
  if (!result.Accepted()) {
    const uint8_t code = result.ErrorCode();
    if (code != 0 && udpLink.errorReplies.Allow(now)) {
      SendUdpErrorReply(source, ancillary, result.HeaderBytes(), secondPort, code);
    }
    return;
  }
  PreferAcceptedPeer(source, secondPort, now);

  if (result.packetTimeOffset) server.SetPacketTimeOffset(*result.packetTimeOffset);
  if (result.versionsRequested) RequestVersions(false);
  server.SetDsIp(source.address);
  const ControlData& snapshot = link.dsLink->control;
  callbacks.OnControlData(snapshot);
  server.PublishControlData(snapshot);
  connection.RestartTimeouts();
  link.lastAcceptedUs = util::NowMicros();

  // The reply: what the bridge and the once-a-second work report at this moment.
  const bool version2 = result.Version() == kUdpVersion2;
  ReplyInputs inputs{
      .requestHeader = result.HeaderBytes(),
      .controlWord = snapshot.controlWord,
      .estopLatched = link.estopLatched,
      .wallClockSet = link.wallClockSet,
      .brownout = (snapshot.controlWord & kWordBrownout) != 0,
      .packetTimeOffset = result.packetTimeOffset.value_or(0),
      .timeSync = result.timeSync,
      .acceptedUs = now,
  };
  inputs.opModeTrace = server.TakeStatus(inputs.programStatus);
  inputs.batteryVolts = server.GetBatteryVoltage();
  if (version2) {
    server.GetCanBusUtilization(udpLink.canUtilization);
    inputs.canUtilization = {udpLink.canUtilization.data(), udpLink.canUtilization.size()};
  }
  ReplySystemStats stats;
  if (systemStats.Take()) {
    const SystemStats& taken = systemStats.ReaderSlot();
    stats = {.freeStorage = taken.freeStorage,
             .freeMemory = taken.freeMemory,
             .reserved = taken.reserved,
             .cpuPercent = taken.cpuUtilization};
    inputs.newStats = &stats;
  }
  ReplyPowerFrames frames;
  if (const auto fresh = server.GetPowerDistributionFrames()) {
    frames.deviceId = fresh->deviceId;
    for (size_t i = 0; i < frames.frames.size(); ++i) frames.frames[i] = fresh->frames[i];
    inputs.newPowerFrames = &frames;
  }

  const size_t length = udpLink.reply.Build(inputs, [this](UdpReplyWriter& writer) {
    tbc::UdpReplyWriter bridgeWriter{writer.Bytes(), writer.Length(), writer.Capacity()};
    const bool written = server.AppendJoystickOutputsTag(bridgeWriter);
    writer.SetLength(bridgeWriter.length);
    return written;
  });
  if (length == 0) {
    SendUdpErrorReply(source, ancillary, result.HeaderBytes(), secondPort, kUdpErrorEncoding);
    return;
  }
  const ncl::SocketInfo destination{source.address, version2 ? source.port : kVersion1ReplyPort};
  SendReplyBytes(connection, udpLink.sendErrorLog, udpLink.reply.Bytes(length), destination,
                 ancillary, secondPort);
  link.PrintControlWordChange(snapshot.controlWord);
  udpLink.stale.Flush(now);
}

void RobotDaemon::Pimpl::OnWatchdogTimeout() {
  ControlLinkState& link = udpLink.link;
  const LinkTimerResult result = link.OnWatchdogTimer(util::NowMicros());
  if (result.retryMs) {
    connection.UpdateWatchdogTimeoutTime(std::chrono::milliseconds(*result.retryMs));
  }
  if (result.publish) {
    callbacks.OnControlData(link.dsLink->control);
    server.PublishControlData(link.dsLink->control);
  }
}

bool RobotDaemon::Pimpl::OnDisconnectTimeout() {
  ControlLinkState& link = udpLink.link;
  const uint64_t now = util::NowMicros();
  const LinkTimerResult result = link.OnDisconnectTimer(now);
  if (result.retryMs) {
    connection.UpdateDisconnectTimeoutTime(std::chrono::milliseconds(*result.retryMs));
  }
  if (result.publish) {
    callbacks.OnControlData(link.dsLink->control);
    server.PublishControlData(link.dsLink->control);
  }
  if (result.clearDsIp) server.SetDsIp(0);
  udpLink.stale.Flush(now);
  // The link is withdrawn only when the timeout stands; the transport then ends the driver
  // station's TCP connection too.
  return result.publish;
}

}  // namespace pyx
