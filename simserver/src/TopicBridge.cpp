#include "pyx/simserver/TopicBridge.h"

#include "pyx/net/raw_uv_ostream.h"

namespace tbc {

Server::Server() = default;

Server::~Server() { Stop(); }

void Server::Start(int ntInstanceHandle, ServerCallbacks serverCallbacks) {
  callbacks = std::move(serverCallbacks);
  ntInstance = static_cast<wpi::nt::NT_Inst>(ntInstanceHandle);
}

void Server::Stop() {}

void Server::PublishControlData(const pyx::ControlData&) {}
void Server::PublishJoystickDescriptors(const pyx::JoystickDescriptors&) {}
void Server::PublishMatchInfo(const pyx::MatchInfo&) {}
void Server::SetDsIp(uint32_t) {}
void Server::SetPacketTimeOffset(int64_t) {}
void Server::SetServerReady() {}

double Server::GetBatteryVoltage() const { return 0.0; }
bool Server::GetBrownout() const { return false; }
void Server::GetCanBusUtilization(wpi::util::SmallVectorImpl<double>& buffer) const {
  buffer.clear();
}
double Server::GetCpuUtilization() const { return 0.0; }
int64_t Server::GetFreeRam() const { return 0; }
int64_t Server::GetFreeStorage() const { return 0; }
std::optional<std::string> Server::GetTeam() const { return std::nullopt; }
std::optional<int64_t> Server::TakeStatus(uint8_t& status) {
  status = statusFlags.load();
  return std::nullopt;
}
bool Server::IsRobotProgramConnected() const { return false; }

std::optional<PowerDistributionFrames> Server::GetPowerDistributionFrames() {
  return std::nullopt;
}
bool Server::AppendJoystickOutputsTag(UdpReplyWriter&) { return true; }
bool Server::WriteOpModeOptions(wpi::net::raw_uv_ostream&) { return false; }
void Server::WriteVersions(wpi::net::raw_uv_ostream&, bool) {}

std::optional<std::string_view> ParseAlertKey(std::string_view) noexcept { return std::nullopt; }

}  // namespace tbc
