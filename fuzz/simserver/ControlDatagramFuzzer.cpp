// Whole driver-station datagrams through the daemon's handling: the checks, latches, control
// word, tags and game data of the link state, then the reply builder for every accepted one.
// The input is a run of records, each a 2-byte length, one byte of live values (robot program
// present, brownout, code reboot allowed, TCP game data pending, second sender, time step) and
// the datagram, so that the latches and the collision rule see sequences of datagrams.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "pyx/simserver/ControlDatagram.h"
#include "pyx/simserver/Crc32c.h"
#include "pyx/simserver/UdpPacket.h"
#include "pyx/simserver/UdpReply.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

struct Environment final : pyx::ControlLinkEnvironment {
  uint8_t live = 0;
  bool IsRobotProgramConnected() override { return live & 0x01; }
  bool GetBrownout() override { return live & 0x02; }
  bool CanRequestCodeReboot() override { return live & 0x04; }
  bool TakeTcpGameData(std::string& out) override {
    if (!(live & 0x08)) return false;
    out.assign(live & 0x40 ? 64 : 3, 'g');
    return true;
  }
};

uint32_t Le32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every rejected datagram and changed control word prints a line.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pyx::ControlLinkState link;
  pyx::UdpReplyBuilder builder;
  Environment environment;
  std::array<pyx::JoystickOutput, pyx::kMaxJoysticks> outputs{};
  uint64_t now = 1'000'000;

  size_t at = 0;
  while (at + 3 <= size) {
    const size_t length = std::min<size_t>(data[at] << 8 | data[at + 1], size - at - 3);
    environment.live = data[at + 2];
    const std::span<const uint8_t> datagram(data + at + 3, length);
    at += 3 + length;
    now += (environment.live >> 4 & 0x03) * 300'000 + 1;
    const ncl::SocketInfo source{0x7F000001,
                                 static_cast<uint16_t>(environment.live & 0x80 ? 2 : 1)};

    const auto result = link.HandleDatagram(datagram, source, now, environment);
    if (!result.Accepted()) {
      Check(result.verdict != pyx::ControlDatagramResult::Verdict::Accepted);
      const size_t error = builder.BuildError(result.HeaderBytes(), result.ErrorCode());
      Check(error == 0 || (error == 4 && result.Version() == 2));
      continue;
    }
    link.lastAcceptedUs = now;
    const pyx::ControlData& snapshot = link.dsLink->control;
    Check(snapshot.joystickCount <= pyx::kMaxJoysticks);
    Check(snapshot.gameData.size() <= pyx::kMaxGameDataBytes);
    Check((snapshot.controlWord & 0x9000) == 0);
    Check(snapshot.currentOpMode <= pyx::kOpModeMask);
    Check(((snapshot.controlWord & pyx::kWordEstop) != 0) == link.estopLatched);

    outputs[environment.live % pyx::kMaxJoysticks].rumbleLeft ^= environment.live;
    const pyx::ReplySystemStats stats{.freeStorage = now, .freeMemory = now, .cpuPercent = 150};
    const pyx::ReplyPowerFrames frames{.deviceId = environment.live * 0x1111u};
    const pyx::ReplyInputs inputs{
        .requestHeader = result.HeaderBytes(),
        .controlWord = snapshot.controlWord,
        .estopLatched = link.estopLatched,
        .wallClockSet = link.wallClockSet,
        .brownout = (snapshot.controlWord & pyx::kWordBrownout) != 0,
        .programStatus = static_cast<uint8_t>(environment.live & 0x60),
        .opModeTrace = static_cast<int64_t>(now),
        .batteryVolts = static_cast<double>(environment.live) / 3.0,
        .packetTimeOffset = result.packetTimeOffset.value_or(0),
        .newStats = environment.live & 0x10 ? &stats : nullptr,
        .newPowerFrames = environment.live & 0x20 ? &frames : nullptr,
        .timeSync = result.timeSync,
        .acceptedUs = now,
    };
    const size_t replyLength = builder.Build(inputs, [&](pyx::UdpReplyWriter& writer) {
      return pyx::AppendJoystickOutputsTag(writer, outputs);
    });
    Check(replyLength > 0);  // every tag together fits the buffer many times over
    const auto reply = builder.Bytes(replyLength);
    const auto parsed = pyx::ParseUdpPacket(pyx::UdpDirection::RobotToDs, reply);
    Check(parsed.has_value());
    Check(reply[0] == result.header[0] && reply[1] == result.header[1]);
    if (result.Version() == 2) {
      Check(parsed->kind == pyx::UdpHeaderKind::RobotV2);
      Check(Le32(reply.data() + 16) ==
            pyx::Crc32c(reply.data() + 24, static_cast<uint32_t>(replyLength - 24), 0));
      Check(Le32(reply.data() + 20) == pyx::Crc32c(reply.data(), 20, 0));
    } else {
      Check(parsed->kind == pyx::UdpHeaderKind::RobotV1);
      Check((reply[4] & pyx::kTraceProgramConnected) == 0);
    }
    link.PrintControlWordChange(snapshot.controlWord);
  }
  link.OnWatchdogTimer(now + 200'000);
  link.OnDisconnectTimer(now + 600'000);
  return 0;
}
