/*
 * Exercises pyx::ControlLinkState::HandleDatagram and the link's timer methods by driving one link
 * per test with datagrams built by DsDatagram or with raw bytes. The fixture's SendBytes captures
 * everything printed while a datagram is handled and, when the verdict is accepted, stores the
 * time in link.lastAcceptedUs. Later calls within a test therefore see the accepted sender,
 * latches, rate-limit counts and snapshot that earlier calls left behind. FakeEnvironment supplies
 * the values the link queries while handling: program connection, brownout, the code-reboot
 * limiter and a one-shot TCP game data string. Timer and overdue checks are called directly with
 * explicit microsecond times.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "CapturedOutput.h"
#include "pyx/simserver/ControlDatagram.h"
#include "pyx/simserver/ControlTags.h"
#include "pyx/simserver/JoystickTags.h"
#include "support/DsDatagram.h"

namespace {

using pyx::ControlDatagramResult;
using pyx::test::DsDatagram;
using testing::HasSubstr;
using Verdict = ControlDatagramResult::Verdict;

// Two sources that differ only in the port, so the collision tests show that the port alone
// separates senders.
constexpr ncl::SocketInfo kDsA{0x7F000001, 50000};
constexpr ncl::SocketInfo kDsB{0x7F000001, 50001};

// The daemon's live values as plain fields.
struct FakeEnvironment final : pyx::ControlLinkEnvironment {
  bool programConnected = true;
  bool brownout = false;
  bool rebootAllowed = true;
  // Counts every call to CanRequestCodeReboot, allowed or refused, so the reboot test can show
  // when the limiter is consulted.
  int rebootAsks = 0;
  // Engaged means a TCP value is waiting; an engaged empty string is still a value and is
  // delivered as empty game data.
  std::optional<std::string> tcpGameData;

  bool IsRobotProgramConnected() override { return programConnected; }
  bool GetBrownout() override { return brownout; }
  bool CanRequestCodeReboot() override {
    ++rebootAsks;
    return rebootAllowed;
  }
  // Hands the waiting value over at most once: it is moved out and the optional reset, so a second
  // call returns false until a test sets a new value.
  bool TakeTcpGameData(std::string& out) override {
    if (!tcpGameData) return false;
    out = std::move(*tcpGameData);
    tcpGameData.reset();
    return true;
  }
};

class ControlDatagramTest : public testing::Test {
 protected:
  // Handles one datagram at `nowUs` and keeps what was printed.
  ControlDatagramResult Send(const DsDatagram& datagram, uint64_t nowUs,
                             ncl::SocketInfo source = kDsA) {
    // The byte vector is held in a local so the span passed on stays valid for the whole call.
    const auto bytes = datagram.Bytes();
    return SendBytes(bytes, nowUs, source);
  }
  ControlDatagramResult SendBytes(std::span<const uint8_t> bytes, uint64_t nowUs,
                                  ncl::SocketInfo source = kDsA) {
    // Capture starts before handling so every line printed for this datagram, rate-limit summaries
    // included, ends up in output, which is overwritten on each call.
    test::CaptureStdout();
    auto result = link.HandleDatagram(bytes, source, nowUs, env);
    output = test::GetCapturedStdout();
    // Only accepted datagrams move lastAcceptedUs; rejected ones leave it at the previous accepted
    // time.
    if (result.Accepted()) link.lastAcceptedUs = nowUs;
    return result;
  }
  // Both accessors dereference dsLink, so they are only meaningful after some datagram was
  // accepted.
  uint16_t Word() const { return link.dsLink->control.controlWord; }
  const pyx::ControlData& Snapshot() const { return link.dsLink->control; }

  // One link per test: state accumulates across Send calls inside a test and starts fresh in the
  // next test.
  pyx::ControlLinkState link;
  FakeEnvironment env;
  std::string output;
};

// Each case is a datagram that fails to parse, with the byte index the failure is reported at: 0
// for short inputs, including 31 bytes claiming version 2; 2 for an unknown version byte; 6 for a
// bad first tag after the six-byte version 1 header, either a zero length or a length of 3 with
// only two bytes after it.
TEST_F(ControlDatagramTest, UnparsableDatagramsAreDroppedWithTheirIndex) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* line;
  };
  const std::vector<Case> cases = {
      {{}, "Invalid UDP Packet at index 0\n"},
      {{1, 2}, "Invalid UDP Packet at index 0\n"},
      {{0, 0, 3, 0, 0, 0}, "Invalid UDP Packet at index 2\n"},
      {{0, 0, 255, 0}, "Invalid UDP Packet at index 2\n"},
      {{0, 0, 1, 0, 0}, "Invalid UDP Packet at index 0\n"},
      {std::vector<uint8_t>(31, 2), "Invalid UDP Packet at index 0\n"},
      {{0, 0, 1, 0, 0, 0, 0}, "Invalid UDP Packet at index 6\n"},
      {{0, 0, 1, 0, 0, 0, 3, 7, 1}, "Invalid UDP Packet at index 6\n"},
  };
  uint64_t nowUs = 1000;
  for (const Case& c : cases) {
    // A second apart: within one second only the first few rejections are printed.
    nowUs += 1'000'000;
    const auto result = SendBytes(c.bytes, nowUs);
    EXPECT_EQ(result.verdict, Verdict::Unparsable);
    // Unparsable datagrams carry no error code, unlike the CRC and collision verdicts tested
    // below, which each have one.
    EXPECT_EQ(result.ErrorCode(), 0);
    EXPECT_EQ(output, c.line);
  }
  // No rejected datagram, whatever its verdict, creates the driver-station link.
  EXPECT_FALSE(link.dsLink.has_value());
}

TEST_F(ControlDatagramTest, EveryLengthOfNoiseLeavesTheLinkServing) {
  // A fixed seed keeps the noise, and so any failure, reproducible.
  std::mt19937 random(12);
  std::vector<uint8_t> bytes;
  for (size_t length = 0; length <= 1500; ++length) {
    bytes.resize(length);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    // Forcing byte 2 lets most inputs pass the version check and reach the header and tag parsers
    // instead of failing at index 2.
    if (length > 2) bytes[2] = static_cast<uint8_t>(1 + length % 2);  // both versions
    // Every third length comes from kDsB one microsecond after the previous input, so once kDsA
    // has been accepted those inputs also exercise the collision check.
    const auto result = SendBytes(bytes, 1000 + length, length % 3 ? kDsA : kDsB);
    if (result.Accepted()) {
      // Whatever the noise says, an accepted snapshot never holds more joysticks or game data
      // bytes than the limits.
      EXPECT_LE(Snapshot().joystickCount, pyx::kMaxJoysticks);
      EXPECT_LE(Snapshot().gameData.size(), pyx::kMaxGameDataBytes);
    }
  }
  // Still serving: a well-formed datagram from the accepted sender goes through.
  const auto accepted = link.dsLink ? link.dsLink->source : kDsA;
  EXPECT_TRUE(Send(DsDatagram{.control = 0x04}, 10'000'000, accepted).Accepted());
}

TEST_F(ControlDatagramTest, Version2CrcFailuresAreAnsweredAndChangeNothing) {
  auto bytes = DsDatagram{.control = 0x04}.Tag(67, "abc").Bytes();
  bytes.back() ^= 1;  // payload
  // With the header intact, the payload CRC failure gets its own verdict, error code and line.
  auto result = SendBytes(bytes, 1000);
  EXPECT_EQ(result.verdict, Verdict::PayloadCrc);
  EXPECT_EQ(result.ErrorCode(), pyx::kUdpErrorPayloadCrc);
  EXPECT_EQ(output, "Invalid payload CRC\n");

  bytes = DsDatagram{.sequence = 0x1234, .control = 0x04}.Bytes();
  bytes[5] ^= 1;  // station byte, covered by the header CRC only
  result = SendBytes(bytes, 1000);
  EXPECT_EQ(result.verdict, Verdict::HeaderCrc);
  EXPECT_EQ(result.ErrorCode(), pyx::kUdpErrorHeaderCrc);
  EXPECT_EQ(output, "Invalid header CRC\n");
  // Even when the header CRC fails, the result keeps the first two header bytes, here the sequence
  // 0x1234 high byte first.
  EXPECT_EQ(result.HeaderBytes()[0], 0x12);
  EXPECT_EQ(result.HeaderBytes()[1], 0x34);

  // Restoring the station byte and damaging byte 30 instead leaves the header data correct and
  // only its CRC wrong.
  bytes[30] ^= 1;  // a wrong header CRC on its own
  bytes[5] ^= 1;
  EXPECT_EQ(SendBytes(bytes, 1000).verdict, Verdict::HeaderCrc);
  // None of the three failures created a link.
  EXPECT_FALSE(link.dsLink.has_value());

  // Version 1 carries no CRC at all.
  EXPECT_TRUE(Send(DsDatagram{.version = 1, .control = 0x04}, 1000).Accepted());
}

// The limit of five rejection lines a second is shared by all rejection kinds; the number held
// back is printed once by the first accepted datagram after the second ends, and a new second
// prints again.
TEST_F(ControlDatagramTest, RejectionLinesAreRateLimitedAndCountedAndTheLinkServes) {
  // kDsA becomes the accepted sender at 1 s, so kDsB's well-formed datagrams 100 to 400 µs later
  // fall inside the collision window.
  ASSERT_TRUE(Send(DsDatagram{.control = 0x04}, 1'000'000, kDsA).Accepted());
  auto badCrc = DsDatagram{.control = 0x04}.Bytes();
  badCrc[30] ^= 1;
  const std::vector<uint8_t> noise = {0, 0, 9, 9};
  std::string printed;
  // A flood within one second from another sender: noise, bad CRCs and colliding datagrams.
  for (int i = 0; i < 300; ++i) {
    // The flood spans 1,000,100 to 1,000,399 µs, so all 300 rejections fall inside the same
    // second.
    const uint64_t now = 1'000'100 + static_cast<uint64_t>(i);
    switch (i % 3) {
      case 0:
        EXPECT_FALSE(SendBytes(noise, now, kDsB).Accepted());
        break;
      case 1:
        EXPECT_EQ(SendBytes(badCrc, now, kDsB).verdict, Verdict::HeaderCrc);
        break;
      default:
        // Well-formed, yet blocked because kDsA was accepted less than 500,000 µs before.
        EXPECT_EQ(Send(DsDatagram{}, now, kDsB).verdict, Verdict::Colliding);
        break;
    }
    printed += output;
    // The accepted sender goes on meanwhile, every 20 ms of the flood's time.
    if (i % 100 == 99) {
      // The accepted datagrams at i = 99, 199 and 299 do not yet print the held-back count.
      EXPECT_TRUE(Send(DsDatagram{.control = 0x04}, now + 1, kDsA).Accepted());
      printed += output;
    }
  }
  const auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = printed.find(text); at != std::string::npos; at = printed.find(text, at + 1)) {
      ++n;
    }
    return n;
  };
  // Counted by text across all three kinds, exactly the limit was printed; which kinds they were
  // is not checked.
  EXPECT_EQ(count("Invalid UDP Packet") + count("Invalid header CRC") +
                count("Blocking colliding packet"),
            pyx::kRejectedDatagramLinesPerSecond)
      << printed;
  EXPECT_EQ(count("lines not printed"), 0u) << "the second is not over yet";
  // The next accepted datagram after the second prints the count of the rest, once.
  EXPECT_TRUE(Send(DsDatagram{.control = 0x04}, 2'100'000, kDsA).Accepted());
  // 300 rejections minus the 5 printed gives 295.
  EXPECT_EQ(output, "295 rejected datagram lines not printed (at most 5 a second)\n");
  EXPECT_TRUE(Send(DsDatagram{.control = 0x04}, 2'120'000, kDsA).Accepted());
  // The count is printed once and then reset, so the next accepted datagram prints nothing.
  EXPECT_EQ(output, "");
  // A new second prints again.
  EXPECT_FALSE(SendBytes(noise, 2'130'000, kDsB).Accepted());
  // The first rejection in the new second is printed in full, with the index of the unknown
  // version byte.
  EXPECT_EQ(output, "Invalid UDP Packet at index 2\n");
}

// Checks how the control and station bytes plus the brownout flag become the 16-bit control word:
// version 1 remaps the requested mode (0 and 3 give mode 2, 1 gives 3, 2 gives 1) while version 2
// keeps 0, 2 and 3 as sent; every case sets DsConnected, WatchdogActive appears only with enable
// and not under brownout, and kWordVersion2 only for version 2.
TEST_F(ControlDatagramTest, ControlWordFromTheHeader) {
  using namespace pyx;
  struct Case {
    uint8_t version;
    uint8_t control;
    uint8_t station;
    bool brownout;
    uint16_t word;
  };
  const std::vector<Case> cases = {
      // enable, requested mode 2: version 1 maps it to mode 1, version 2 keeps it
      {1, 0x06, 0, false, kWordEnabled | 1 << 1 | kWordDsConnected | kWordWatchdogActive},
      {2, 0x06, 0, false,
       kWordEnabled | 2 << 1 | kWordDsConnected | kWordWatchdogActive | kWordVersion2},
      {1, 0x00, 0, false, 2 << 1 | kWordDsConnected},
      {1, 0x01, 0, false, 3 << 1 | kWordDsConnected},
      {1, 0x03, 0, false, 2 << 1 | kWordDsConnected},
      {2, 0x03, 0, false, 3 << 1 | kWordDsConnected | kWordVersion2},
      {2, 0x18, 0x35, false,
       kWordFmsConnected | kWordTimedMatch | kWordDsConnected | kWordVersion2 | 0x0500},
      {2, 0x04, 0, true, kWordEnabled | kWordDsConnected | kWordVersion2 | kWordBrownout},
      {2, 0x60, 0, false, kWordDsConnected | kWordVersion2},  // unused bits ignored
  };
  uint64_t now = 1000;
  for (const Case& c : cases) {
    env.brownout = c.brownout;
    // Datagrams 1 ms apart from the same sender, so none is rejected as colliding and each
    // rewrites the word.
    ASSERT_TRUE(Send(DsDatagram{.version = c.version, .control = c.control, .station = c.station},
                     now += 1000)
                    .Accepted());
    EXPECT_EQ(Word(), c.word) << "version " << int(c.version) << " control " << int(c.control);
  }
}

// Version 2 header fields land in the snapshot; the packet time offset is the receive time minus
// the driver station's time, 1000 − 400 = 600 µs here.
TEST_F(ControlDatagramTest, Version2HeaderFieldsAndPacketTimeOffset) {
  DsDatagram datagram{.matchTime = 0xBEEF, .opMode = ~0ull, .dsTimeUs = 400};
  auto result = Send(datagram, 1000);
  ASSERT_TRUE(result.Accepted());
  EXPECT_EQ(Snapshot().matchTime, 0xBEEF);
  // An all-ones operating mode is cut to kOpModeMask.
  EXPECT_EQ(Snapshot().currentOpMode, pyx::kOpModeMask);
  EXPECT_EQ(result.packetTimeOffset, 600);

  datagram.dsTimeUs = 0;
  // A driver station time of zero gives an offset of 0, not 2000 − 0.
  EXPECT_EQ(Send(datagram, 2000).packetTimeOffset, 0);
  EXPECT_FALSE(Send(DsDatagram{.version = 1}, 3000).packetTimeOffset.has_value());
  // A version 1 datagram has no offset and resets match time and operating mode to zero rather
  // than keeping the version 2 values.
  EXPECT_EQ(Snapshot().matchTime, 0);
  EXPECT_EQ(Snapshot().currentOpMode, 0u);
}

// The collision window is 500,000 µs counted from the accepted sender's latest datagram: B at
// 1,700,000 is exactly 500,000 after A's 1,200,000 and is blocked, one microsecond later B takes
// over, and A becomes the one blocked.
TEST_F(ControlDatagramTest, CollidingSendersAreBlockedUntilTheAcceptedOneIsStale) {
  ASSERT_TRUE(Send(DsDatagram{}, 1'000'000, kDsA).Accepted());
  auto blocked = Send(DsDatagram{}, 1'100'000, kDsB);
  EXPECT_EQ(blocked.verdict, Verdict::Colliding);
  EXPECT_EQ(blocked.ErrorCode(), pyx::kUdpErrorColliding);
  EXPECT_EQ(output, "Blocking colliding packet\n");
  ASSERT_TRUE(Send(DsDatagram{}, 1'200'000, kDsA).Accepted());
  // Exactly the window after A's last datagram still blocks; one microsecond more does not.
  EXPECT_EQ(Send(DsDatagram{}, 1'700'000, kDsB).verdict, Verdict::Colliding);
  EXPECT_TRUE(Send(DsDatagram{}, 1'700'001, kDsB).Accepted());
  EXPECT_EQ(link.dsLink->source.port, kDsB.port);
  // Now A is the stranger.
  EXPECT_EQ(Send(DsDatagram{}, 1'800'000, kDsA).verdict, Verdict::Colliding);
  // A rejected datagram left the snapshot alone.
  EXPECT_EQ(link.dsLink->lastPacketTimeUs, 1'700'001u);
}

// Ten requests 20 ms apart produce one line and one limiter call because the first latches and the
// rest see the latch; a datagram without the bit prints the unlatch and clears it, and a second
// such datagram prints nothing.
TEST_F(ControlDatagramTest, CodeRebootIsAnEdgeLatchBehindTheLimiter) {
  uint64_t now = 1000;
  std::string printed;
  for (int i = 0; i < 10; ++i) {
    Send(DsDatagram{.request = pyx::kRequestCodeReboot}, now += 20'000);
    printed += output;
  }
  EXPECT_EQ(printed, "Code reboot requested\n");
  EXPECT_EQ(env.rebootAsks, 1);
  Send(DsDatagram{}, now += 20'000);
  EXPECT_EQ(output, "Unlatched code reboot\n");
  Send(DsDatagram{}, now += 20'000);
  EXPECT_EQ(output, "");

  // Refused by the limiter: no latch, no line, and the next datagram asks again.
  env.rebootAllowed = false;
  // The refused request still consults the limiter, making the second call.
  Send(DsDatagram{.request = pyx::kRequestCodeReboot}, now += 20'000);
  EXPECT_EQ(output, "");
  EXPECT_FALSE(link.codeRebootLatched);
  env.rebootAllowed = true;
  Send(DsDatagram{.request = pyx::kRequestCodeReboot}, now += 20'000);
  EXPECT_EQ(output, "Code reboot requested\n");
  // The first latch, the refused request and this one make three calls.
  EXPECT_EQ(env.rebootAsks, 3);
}

// The hard reboot line prints on every datagram carrying its bit, ahead of the versions line,
// while the versions request is latched: it is reported on the first datagram only, until a
// datagram without the bit unlatches it.
TEST_F(ControlDatagramTest, VersionRequestAndHardRebootLines) {
  auto result = Send(DsDatagram{.request = pyx::kRequestVersions | pyx::kRequestHardReboot}, 1000);
  EXPECT_TRUE(result.versionsRequested);
  EXPECT_EQ(output, "Hard reboot requested\nRequesting Versions\n");
  result = Send(DsDatagram{.request = pyx::kRequestVersions | pyx::kRequestHardReboot}, 2000);
  EXPECT_FALSE(result.versionsRequested);
  EXPECT_EQ(output, "Hard reboot requested\n");
  result = Send(DsDatagram{}, 3000);
  EXPECT_EQ(output, "Unlatched version sending\n");
  // After unlatching, the same request is reported again.
  EXPECT_TRUE(Send(DsDatagram{.request = pyx::kRequestVersions}, 4000).versionsRequested);
}

TEST_F(ControlDatagramTest, EmergencyStopLatchAndItsRelease) {
  using pyx::kWordEstop;
  uint64_t now = 1000;
  // No robot program: nothing latches.
  env.programConnected = false;
  // Control 0x84 carries both the stop bit and enable.
  Send(DsDatagram{.control = 0x84}, now += 20'000);
  EXPECT_FALSE(link.estopLatched);
  EXPECT_EQ(Word() & kWordEstop, 0);

  env.programConnected = true;
  Send(DsDatagram{.control = 0x84}, now += 20'000);
  EXPECT_EQ(output, "Latching E-Stop\n");
  // While latched, the word keeps Enabled but drops WatchdogActive.
  EXPECT_EQ(Word() & (kWordEstop | pyx::kWordWatchdogActive | pyx::kWordEnabled),
            kWordEstop | pyx::kWordEnabled);
  // The stop stays latched without bit 7, across timeouts too.
  Send(DsDatagram{.control = 0x04}, now += 20'000);
  EXPECT_TRUE(Word() & kWordEstop);
  // Timer calls well past both timeouts leave the latch in place.
  link.OnWatchdogTimer(now + 200'000);
  link.OnDisconnectTimer(now + 600'000);
  EXPECT_TRUE(link.estopLatched);

  // The robot program going away releases it.
  env.programConnected = false;
  Send(DsDatagram{.control = 0x04}, now += 700'000);
  EXPECT_EQ(output, "Unlatching E-Stop\n");
  EXPECT_FALSE(Word() & kWordEstop);

  // 49 version 2 unlatch commands do not release it, the 50th does; version 1 never counts.
  env.programConnected = true;
  // 0x80 alone latches again now that the program is back.
  Send(DsDatagram{.control = 0x80}, now += 20'000);
  ASSERT_TRUE(link.estopLatched);
  for (int i = 0; i < 10; ++i) {
    // Version 1 unlatch requests neither release the stop nor add to the count.
    Send(DsDatagram{.version = 1, .request = pyx::kRequestEstopUnlatch}, now += 20'000);
  }
  for (int i = 1; i < 50; ++i) {
    Send(DsDatagram{.request = pyx::kRequestEstopUnlatch}, now += 20'000);
    ASSERT_TRUE(link.estopLatched) << i;
  }
  Send(DsDatagram{.request = pyx::kRequestEstopUnlatch}, now += 20'000);
  EXPECT_EQ(output, "Unlatching E-Stop via DS command\n");
  EXPECT_FALSE(Word() & kWordEstop);

  // A held stop bit is also released by the 50 commands, and latches again on the next one.
  Send(DsDatagram{.control = 0x80}, now += 20'000);
  ASSERT_TRUE(link.estopLatched);
  for (int i = 0; i < 50; ++i) {
    Send(DsDatagram{.control = 0x80, .request = pyx::kRequestEstopUnlatch}, now += 20'000);
  }
  EXPECT_FALSE(link.estopLatched);
  // The run of 50 ended with the release, so the held stop bit latches again on the next datagram.
  Send(DsDatagram{.control = 0x80, .request = pyx::kRequestEstopUnlatch}, now += 20'000);
  EXPECT_TRUE(link.estopLatched);
  // An interrupted run of commands starts counting again.
  for (int i = 0; i < 30; ++i) {
    Send(DsDatagram{.request = pyx::kRequestEstopUnlatch}, now += 20'000);
  }
  // A datagram without the request breaks the run, so 30 plus 30 commands never reach 50.
  Send(DsDatagram{}, now += 20'000);
  for (int i = 0; i < 30; ++i) {
    Send(DsDatagram{.request = pyx::kRequestEstopUnlatch}, now += 20'000);
  }
  EXPECT_TRUE(link.estopLatched);
}

TEST_F(ControlDatagramTest, GameDataPrecedence) {
  uint64_t now = 1000;
  // Each call sends one accepted datagram 20 ms after the last and returns the game data left in
  // the snapshot.
  auto send = [&](DsDatagram datagram) {
    EXPECT_TRUE(Send(datagram, now += 20'000).Accepted());
    return Snapshot().gameData;
  };
  // Tag 67 wins over request bit 6, and is kept by the next datagram without either.
  EXPECT_EQ(send(DsDatagram{.request = pyx::kRequestClearGameData}.Tag(67, "abc")), "abc");
  EXPECT_EQ(send(DsDatagram{}), "abc");
  // With no tag present, the clear request empties the stored value.
  EXPECT_EQ(send(DsDatagram{.request = pyx::kRequestClearGameData}), "");
  EXPECT_EQ(send(DsDatagram{}.Tag(67, "xyz")), "xyz");
  // A TCP value replaces it from the next datagram on, and stays the fallback afterwards.
  env.tcpGameData = "tcp";
  // A datagram's own tag still wins over the waiting TCP value.
  EXPECT_EQ(send(DsDatagram{}.Tag(67, "udp")), "udp");
  EXPECT_EQ(send(DsDatagram{}), "tcp");
  EXPECT_EQ(send(DsDatagram{}.Tag(67, "udp")), "udp");
  EXPECT_EQ(send(DsDatagram{}), "tcp");
  // A clear request empties it for that datagram only; the stored TCP value returns on the next
  // one.
  EXPECT_EQ(send(DsDatagram{.request = pyx::kRequestClearGameData}), "");
  EXPECT_EQ(send(DsDatagram{}), "tcp");
  // An engaged empty TCP string is a new value and replaces the stored fallback with nothing.
  env.tcpGameData = "";
  EXPECT_EQ(send(DsDatagram{}), "");
  // Tag 67 longer than 64 bytes keeps its first 64.
  EXPECT_EQ(send(DsDatagram{}.Tag(67, std::string(80, 'g'))), std::string(64, 'g'));
}

// In version 1, enabled with requested mode 2, which becomes word mode 1, the snapshot keeps the
// previous datagram's joysticks; in other cases each datagram's tags replace them.
TEST_F(ControlDatagramTest, Version1EnabledModeOneKeepsThePreviousJoysticks) {
  const uint8_t axis[] = {1, 0x7F, 0, 0};   // form 12: one axis of 32767
  const uint8_t other[] = {1, 0x80, 0, 0};  // one axis of -32768
  uint64_t now = 1000;
  // Disabled: joysticks are taken from the datagram.
  Send(DsDatagram{.version = 1, .control = 0x02}.Tag(12, axis).Tag(12, axis).Tag(45),
       now += 20'000);
  // A tag with no data still takes a slot, so two axis tags and one empty tag give three
  // joysticks.
  ASSERT_EQ(Snapshot().joystickCount, 3);
  // Enabled in mode 1 (requested mode 2): this datagram's two joysticks are discarded.
  Send(DsDatagram{.version = 1, .control = 0x06}.Tag(12, other).Tag(12, other), now += 20'000);
  EXPECT_EQ(Snapshot().joystickCount, 3);
  EXPECT_EQ(Snapshot().joysticks[0].axes[0], 32767);
  EXPECT_EQ(Snapshot().joysticks[1].axes[0], 32767);
  // The third slot stays the empty joystick from the first datagram.
  EXPECT_EQ(Snapshot().joysticks[2], pyx::JoystickData{});
  // Version 2 in the same mode, or version 1 enabled in another mode, takes them.
  Send(DsDatagram{.version = 2, .control = 0x05}.Tag(12, other), now += 20'000);
  EXPECT_EQ(Snapshot().joystickCount, 1);
  EXPECT_EQ(Snapshot().joysticks[0].axes[0], -32768);
  // Version 1 control 0x04 asks for mode 0, which maps to mode 2, so the joysticks are taken.
  Send(DsDatagram{.version = 1, .control = 0x04}.Tag(12, axis).Tag(12, axis), now += 20'000);
  EXPECT_EQ(Snapshot().joystickCount, 2);
  EXPECT_EQ(Snapshot().joysticks[0].axes[0], 32767);
}

// The eight bytes of tag 50 are read high byte first; seven bytes give no request at all.
TEST_F(ControlDatagramTest, TimeSyncRequestIsReported) {
  const uint8_t value[] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(Send(DsDatagram{}.Tag(50, value), 1000).timeSync, 0x0102030405060708u);
  EXPECT_FALSE(Send(DsDatagram{}.Tag(50, {1, 2, 3, 4, 5, 6, 7}), 2000).timeSync);
}

// The watchdog period is 125,000 µs from the last accepted datagram: an early call returns the
// remaining time in whole milliseconds, rounded up, and changes nothing, while a late one clears
// only WatchdogActive and asks for a publish without dropping the driver station address.
TEST_F(ControlDatagramTest, WatchdogTimerClearsOnlyItsBitOrRetriesEarly) {
  EXPECT_FALSE(link.OnWatchdogTimer(1'000'000).publish);  // no driver station yet
  ASSERT_TRUE(Send(DsDatagram{.control = 0x04}, 1'000'000).Accepted());
  const uint16_t before = Word();
  ASSERT_TRUE(before & pyx::kWordWatchdogActive);

  auto early = link.OnWatchdogTimer(1'105'000);
  EXPECT_FALSE(early.publish);
  // 1,125,000 − 1,105,000 = 20,000 µs left, so 20 ms.
  EXPECT_EQ(early.retryMs, 20u);
  EXPECT_EQ(output, "");
  EXPECT_EQ(link.OnWatchdogTimer(1'105'001).retryMs, 20u);  // rounded up
  // At exactly the period nothing is left to wait, yet the word is still unchanged.
  EXPECT_EQ(link.OnWatchdogTimer(1'125'000).retryMs, 0u);
  EXPECT_EQ(Word(), before);

  test::CaptureStdout();
  auto late = link.OnWatchdogTimer(1'130'000);
  EXPECT_EQ(test::GetCapturedStdout(),
            "1130000: Watchdog timeout in daemon after 130000\n");
  EXPECT_TRUE(late.publish);
  EXPECT_FALSE(late.clearDsIp);
  EXPECT_EQ(Word(), before & ~pyx::kWordWatchdogActive);
}

TEST_F(ControlDatagramTest, AWatchdogIsOverdueOncePastItsPeriodUntilItHasActed) {
  EXPECT_FALSE(link.WatchdogOverdue(9'000'000));  // no driver station yet
  ASSERT_TRUE(Send(DsDatagram{.control = 0x04}, 1'000'000).Accepted());
  EXPECT_FALSE(link.WatchdogOverdue(1'125'000));  // exactly the period is not past it
  EXPECT_TRUE(link.WatchdogOverdue(1'125'001));
  test::CaptureStdout();
  EXPECT_TRUE(link.OnWatchdogTimer(1'300'000).publish);
  static_cast<void>(test::GetCapturedStdout());
  // Once the timer has acted, the link is not overdue even well past the period.
  EXPECT_FALSE(link.WatchdogOverdue(1'400'000)) << "overdue again after it acted";
  // Nothing to withdraw when the driver station asks for disabled.
  ASSERT_TRUE(Send(DsDatagram{.control = 0x00}, 2'000'000).Accepted());
  EXPECT_FALSE(link.WatchdogOverdue(3'000'000));
}

// The disconnect timeout is 500,000 µs: at 480,000 µs the timer prints both lines and retries
// after the remaining 20 ms; at 510,000 µs it clears the bits in mask 0x61, the driver station
// address and the last printed word, while dsLink stays.
TEST_F(ControlDatagramTest, DisconnectTimerWithdrawsTheLinkBits) {
  EXPECT_FALSE(link.OnDisconnectTimer(1'000'000).publish);
  ASSERT_TRUE(Send(DsDatagram{.control = 0x04, .station = 2}, 1'000'000).Accepted());
  // Printing first records this word, so the reset to zero at the timeout is visible.
  link.PrintControlWordChange(Word());
  const uint16_t before = Word();

  test::CaptureStdout();
  auto early = link.OnDisconnectTimer(1'480'000);
  EXPECT_EQ(test::GetCapturedStdout(),
            "1480000: UDP disconnect timeout in daemon\n"
            "1480000: UDP disconnect fired too early (480000 us), Retrying in 20 ms\n");
  EXPECT_EQ(early.retryMs, 20u);

  auto late = link.OnDisconnectTimer(1'510'000);
  EXPECT_TRUE(late.publish);
  EXPECT_TRUE(late.clearDsIp);
  EXPECT_EQ(Word(), before & ~0x61);
  // Zero makes the next PrintControlWordChange print the full block even when the word matches the
  // one printed before.
  EXPECT_EQ(link.lastPrintedControlWord, 0u);
  // The driver station is not forgotten, and its next datagram prints the whole block again.
  ASSERT_TRUE(link.dsLink.has_value());
  ASSERT_TRUE(Send(DsDatagram{.control = 0x04, .station = 2}, 1'600'000).Accepted());
  test::CaptureStdout();
  link.PrintControlWordChange(Word());
  // Alliance shows the station byte that was sent, 2.
  EXPECT_EQ(test::GetCapturedStdout(),
            "Control Data Changed:\n  Enabled: 1\n  Mode: 0\n  EStop: 0\n  DsConnected: 1\n"
            "  FmsConnected: 0\n  WatchdogActive: 1\n  Alliance: 2\n  RobotWifiMode: 0\n"
            "  TimedMatch: 0\n  Brownout: 0\n");
  test::CaptureStdout();
  link.PrintControlWordChange(Word());
  // An unchanged word prints nothing.
  EXPECT_EQ(test::GetCapturedStdout(), "");
  // Bit 7 alone is a change too.
  test::CaptureStdout();
  link.PrintControlWordChange(Word() ^ pyx::kWordVersion2);
  EXPECT_THAT(test::GetCapturedStdout(), HasSubstr("Control Data Changed"));
}

// Same address and port is accepted; a different address or port is accepted only when the
// candidate is more than 500,000 µs after the current link's last packet: 501,001 − 1000 =
// 500,001.
TEST(IsSameSourceOrStale, AddressAndPortBothCount) {
  pyx::DsLinkState current{.lastPacketTimeUs = 1000, .source = {0x7F000001, 1150}};
  pyx::DsLinkState candidate{.lastPacketTimeUs = 2000, .source = {0x7F000001, 1150}};
  EXPECT_TRUE(pyx::IsSameSourceOrStale(current, candidate));
  candidate.source.address = 0x7F000002;
  EXPECT_FALSE(pyx::IsSameSourceOrStale(current, candidate));
  candidate.source = {0x7F000001, 1151};
  EXPECT_FALSE(pyx::IsSameSourceOrStale(current, candidate));
  candidate.lastPacketTimeUs = 501'001;
  EXPECT_TRUE(pyx::IsSameSourceOrStale(current, candidate));
}

}  // namespace
