/*
 * Builds the robot's reply to an accepted control datagram, or a four-byte error reply. Build
 * composes the header in a local array from the request header and ReplyInputs, and appends tags
 * through a UdpReplyWriter that starts just past the header's space. Once all tags are in, it
 * writes the status, trace and flags bytes and, for version 2, both CRCs, then copies the header
 * into place. The builder remembers across builds whether the battery is high-voltage.
 */
#include "pyx/simserver/UdpReply.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "pyx/platform/Log.h"
#include "pyx/simserver/ControlDatagram.h"
#include "pyx/simserver/Crc32c.h"
#include "pyx/simserver/UdpPacket.h"

namespace pyx {
namespace {

// Big-endian field writer over a small stack array.
template <size_t N>
class TagData {
 public:
  // There are no bounds checks, so N must cover every byte a caller puts. Multi-byte values go out
  // most significant byte first: Put32(0x01020304) writes 01 02 03 04.
  void Put8(uint8_t value) noexcept { bytes_[size_++] = value; }
  void Put16(uint16_t value) noexcept {
    Put8(static_cast<uint8_t>(value >> 8));
    Put8(static_cast<uint8_t>(value));
  }
  void Put32(uint32_t value) noexcept {
    Put16(static_cast<uint16_t>(value >> 16));
    Put16(static_cast<uint16_t>(value));
  }
  void Put64(uint64_t value) noexcept {
    Put32(static_cast<uint32_t>(value >> 32));
    Put32(static_cast<uint32_t>(value));
  }
  void PutBytes(std::span<const uint8_t> data) noexcept {
    std::memcpy(bytes_.data() + size_, data.data(), data.size());
    size_ += data.size();
  }
  std::span<const uint8_t> View() const noexcept { return {bytes_.data(), size_}; }

 private:
  std::array<uint8_t, N> bytes_{};
  size_t size_ = 0;
};

// Little-endian, unlike TagData; this is used for the op-mode trace and the CRCs in the header.
void PutLe32(uint8_t* p, uint32_t value) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

void PutLe64(uint8_t* p, uint64_t value) noexcept {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Clamps to lo..hi; NaN gives lo.
double Clamp(double value, double lo, double hi) noexcept {
  // Every comparison with NaN is false, so this test also sends NaN to lo.
  if (!(value >= lo)) return lo;
  return value > hi ? hi : value;
}

float CpuPercent(float value) noexcept { return static_cast<float>(Clamp(value, 0, 100)); }

// The version 1 trace bit of an op-mode trace value.
uint8_t Version1TraceBit(uint64_t trace) noexcept {
  // If bit 58 is clear the result is 0x01; otherwise bits 56..57 pick the bit, where 1 gives 0x04,
  // 3 gives 0x08, and 0 or 2 gives 0x02.
  if ((trace & (1ull << 58)) == 0) return 0x01;
  switch ((trace >> 56) & 0x03) {
    case 1:
      return 0x04;
    case 3:
      return 0x08;
    default:
      return 0x02;
  }
}

// Build returns this false as a length of 0, which its caller treats as a failed reply.
bool Fail(const char* message) {
  pyx::util::WriteOut(message);
  return false;
}

}  // namespace

// The length byte counts the id plus the data, so 8 data bytes give a length byte of 9 and take 10
// bytes. Data over 254 bytes would not fit the length byte. The writer must also have at least
// room bytes free, which lets a caller reserve space beyond this tag.
bool UdpReplyWriter::AppendTag(uint8_t id, std::span<const uint8_t> data, size_t room) noexcept {
  const size_t size = data.size() + 2;
  if (data.size() > 254 || Free() < size || Free() < room) return false;
  bytes_[length_] = static_cast<uint8_t>(data.size() + 1);
  bytes_[length_ + 1] = id;
  if (!data.empty()) std::memcpy(bytes_ + length_ + 2, data.data(), data.size());
  length_ = static_cast<uint16_t>(length_ + size);
  return true;
}

bool AppendJoystickOutputsTag(UdpReplyWriter& writer,
                              const std::array<JoystickOutput, kMaxJoysticks>& outputs) noexcept {
  size_t count = 0;
  // Joystick outputs still at their default values after the last non-default one are left out. If
  // all are default, no tag is written, and that counts as success.
  for (size_t i = kMaxJoysticks; i-- > 0;) {
    if (outputs[i] != JoystickOutput{}) {
      count = i + 1;
      break;
    }
  }
  if (count == 0) return true;
  if (writer.Free() < kJoystickOutputsTagRoom) return false;
  TagData<kMaxJoysticks * 11> data;
  for (size_t i = 0; i < count; ++i) {
    const JoystickOutput& out = outputs[i];
    data.Put8(out.ledRed);
    data.Put8(out.ledGreen);
    data.Put8(out.ledBlue);
    data.Put16(out.rumbleLeft);
    data.Put16(out.rumbleRight);
    data.Put16(out.triggerRumbleLeft);
    data.Put16(out.triggerRumbleRight);
  }
  return writer.AppendTag(kReplyTagJoystickOutputs, data.View(), kJoystickOutputsTagRoom);
}

// The whole volts go in the first byte and the fraction in 1/256ths in the second. 12.5 V gives
// {12, 128}. Negative input clamps both bytes to 0, and NaN gives {0, 0}.
std::array<uint8_t, 2> EncodeBatteryVolts(double volts) noexcept {
  if (std::isnan(volts)) return {0, 0};
  const double whole = std::trunc(volts);
  const double fraction = (volts - whole) * 256.0;
  return {static_cast<uint8_t>(Clamp(whole, 0, 255)),
          static_cast<uint8_t>(Clamp(fraction, 0, 255))};
}

UdpReplyBuilder::UdpReplyBuilder(size_t capacity) noexcept
    : capacity_(
          static_cast<uint16_t>(capacity < kUdpReplyCapacity ? capacity : kUdpReplyCapacity)) {}

size_t UdpReplyBuilder::BuildError(std::span<const uint8_t> requestHeader, uint8_t code) noexcept {
  // Requests whose version byte is below 2 get no error reply; the 0 tells the caller to send
  // nothing.
  if (requestHeader.size() <= kUdpVersionOffset || requestHeader[kUdpVersionOffset] < 2) return 0;
  buffer_[0] = requestHeader[0];
  buffer_[1] = requestHeader[1];
  buffer_[2] = kUdpVersionError;
  buffer_[3] = code;
  return kRobotErrorHeaderSize;
}

size_t UdpReplyBuilder::Build(const ReplyInputs& in,
                              FunctionRef<bool(UdpReplyWriter&)> appendJoystickOutputs) {
  const std::span<const uint8_t> request = in.requestHeader;
  const bool version2 = request[kUdpVersionOffset] == kUdpVersion2;
  const size_t headerSize = version2 ? kRobotV2HeaderSize : kRobotV1HeaderSize;
  const uint8_t controlByte = request[kDsControlByteOffset];

  // The header is composed here and copied in front of the tags once they are done.
  std::array<uint8_t, kRobotV2HeaderSize> header{};
  header[0] = request[0];
  header[1] = request[1];
  header[2] = request[kUdpVersionOffset];
  // The mode and enabled bits start as the request's control byte asked.
  uint8_t status = controlByte & (kStatusModeMask | kStatusEnabled);
  if (in.estopLatched) status |= kStatusEstop;
  if (in.brownout) status |= kStatusBrownout;
  // Enabled is cleared when the control word is enabled but neither watchdog-active nor brownout
  // is set.
  if ((in.controlWord & kWordEnabled) && !(in.controlWord & kWordWatchdogActive) &&
      !(in.controlWord & kWordBrownout)) {
    status &= static_cast<uint8_t>(~kStatusEnabled);
  }
  uint8_t flags = in.wallClockSet ? 0 : kFlagsWallClockUnset;

  uint8_t trace = in.programStatus;
  if (in.opModeTrace) {
    const uint64_t value = static_cast<uint64_t>(*in.opModeTrace) & kOpModeMask;
    // Version 2 carries the whole masked trace in the header; version 1 keeps only one trace bit.
    if (version2) {
      trace |= kTraceOpModeV2;
      PutLe64(header.data() + kRobotV2OpModeTraceOffset, value);
    } else {
      trace |= Version1TraceBit(value);
    }
  }

  // The first non-zero reading decides high-voltage for the rest of the builder's life. Zero
  // readings leave it undecided and unflagged.
  if (in.batteryVolts != 0 && !highVoltageBattery_) {
    highVoltageBattery_ = in.batteryVolts > kHighVoltageBatteryVolts;
  }
  if (highVoltageBattery_.value_or(false)) status |= kStatusHighVoltageBattery;
  const auto battery = EncodeBatteryVolts(in.batteryVolts);
  header[kReplyBatteryOffset] = battery[0];
  header[kReplyBatteryOffset + 1] = battery[1];

  UdpReplyWriter writer(buffer_.data(), static_cast<uint16_t>(headerSize), capacity_);
  if (!appendJoystickOutputs(writer)) return Fail("Failed to write joystick tags\n");

  if (version2) {
    // The tag is written only with exactly kCanUtilizationValues values, and it uses every second
    // one. Each is a percentage times 256, so 50% goes out as 12800.
    if (in.canUtilization.size() == kCanUtilizationValues) {
      TagData<10> data;
      for (size_t i = 0; i < kCanUtilizationValues; i += 2) {
        data.Put16(static_cast<uint16_t>(Clamp(in.canUtilization[i], 0, 100) * 256));
      }
      if (!writer.AppendTag(kReplyTagCanUtilization, data.View())) {
        return Fail("Failed to write CAN bus utilization\n");
      }
    }
    TagData<8> delay;
    // A negative offset is sent as its two's-complement bits.
    delay.Put64(static_cast<uint64_t>(in.packetTimeOffset));
    if (!writer.AppendTag(kReplyTagComputedDelay, delay.View())) {
      return Fail("Failed to encode computed delay\n");
    }
  }

  if (in.newStats) {
    const ReplySystemStats& stats = *in.newStats;
    // The CPU percentage is clamped to 0..100 and sent as the raw bits of a float.
    const uint32_t cpuBits = std::bit_cast<uint32_t>(CpuPercent(stats.cpuPercent));
    if (version2) {
      TagData<20> data;
      data.Put32(cpuBits);
      data.Put64(stats.freeStorage);
      data.Put64(stats.freeMemory);
      if (!writer.AppendTag(kReplyTagSystemInfo, data.View())) {
        return Fail("Failed to encode system info\n");
      }
    } else {
      TagData<8> disk;
      disk.Put64(stats.freeStorage);
      if (!writer.AppendTag(kReplyTagDiskUsage, disk.View())) {
        return Fail("Failed to write disk usage\n");
      }
      TagData<8> memory;
      // A zero word, then free memory truncated to 32 bits.
      memory.Put32(0);
      memory.Put32(static_cast<uint32_t>(stats.freeMemory));
      if (!writer.AppendTag(kReplyTagMemoryInfo, memory.View())) {
        return Fail("Failed to write memory info\n");
      }
      TagData<17> cpu;
      // A count of 1, the CPU value, then three zero words.
      cpu.Put8(1);
      cpu.Put32(cpuBits);
      for (int i = 0; i < 3; ++i) cpu.Put32(0);
      if (!writer.AppendTag(kReplyTagCpuUtilization, cpu.View())) {
        return Fail("Failed to encode CPU utilization\n");
      }
    }
  }

  if (in.newPowerFrames) {
    const ReplyPowerFrames& pd = *in.newPowerFrames;
    // The low six bits are the device. The hub bit picks a single tag with every frame; otherwise
    // frames 0..2 go in a status tag and frame 3 in an energy tag.
    const auto device = static_cast<uint8_t>(pd.deviceId & 0x3F);
    if (pd.deviceId & kPdHubDeviceBit) {
      TagData<33> data;
      data.Put8(device);
      for (const auto& frame : pd.frames) data.PutBytes(frame);
      if (!writer.AppendTag(kReplyTagPdHub, data.View())) return Fail("Bad length for pd hub\n");
    } else {
      TagData<25> status3;
      status3.Put8(device);
      for (size_t i = 0; i < 3; ++i) status3.PutBytes(pd.frames[i]);
      if (!writer.AppendTag(kReplyTagPdPanelStatus, status3.View())) {
        return Fail("Bad length for pd panel status\n");
      }
      TagData<9> energy;
      energy.Put8(device);
      energy.PutBytes(pd.frames[3]);
      if (!writer.AppendTag(kReplyTagPdPanelEnergy, energy.View())) {
        return Fail("Bad length for pd panel energy\n");
      }
    }
  }

  // An enable request is refused and flagged while the program-connected bit is missing from the
  // trace. The test must come before version 1 strips that bit below.
  if ((controlByte & kControlEnable) && !(trace & kTraceProgramConnected)) {
    status &= static_cast<uint8_t>(~kStatusEnabled);
    flags |= kFlagsEnableRefused;
  }
  if (!version2) trace &= static_cast<uint8_t>(~kTraceProgramConnected);

  // Echoes the request's time-sync value alongside the time the datagram was accepted.
  if (in.timeSync) {
    TagData<16> data;
    data.Put64(*in.timeSync);
    data.Put64(in.acceptedUs);
    if (!writer.AppendTag(kReplyTagTimeSync, data.View())) {
      return Fail("Failed to encode timesync server\n");
    }
  }

  // These bytes are written only now, because the enable-refused check above can still change
  // status and flags.
  header[kReplyStatusOffset] = status;
  header[kReplyTraceOffset] = trace;
  header[kReplyFlagsOffset] = flags;
  const size_t length = writer.Length();
  // The payload CRC goes in first, because the header CRC covers every header byte up to and
  // including it.
  if (version2) {
    PutLe32(header.data() + kRobotV2PayloadCrcOffset,
            Crc32c(buffer_.data() + headerSize, static_cast<uint32_t>(length - headerSize), 0));
    PutLe32(header.data() + kRobotV2HeaderCrcOffset,
            Crc32c(header.data(), kRobotV2PayloadCrcOffset + 4, 0));
  }
  // Header fields never set stay zero from the array's initialisation.
  std::memcpy(buffer_.data(), header.data(), headerSize);
  return length;
}

}  // namespace pyx
