#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace wpi::net {

// Announces one service by mDNS/DNS-SD (instance name, service type such as "_http._tcp",
// port and optional TXT key/value pairs) while started. Uses the system's mDNS responder
// when one can be reached; otherwise HasImplementation() is false and Start does nothing.
// Constructing does not announce; destroying stops the announcement.
class MulticastServiceAnnouncer {
 public:
  MulticastServiceAnnouncer(std::string_view serviceName, std::string_view serviceType, int port);
  MulticastServiceAnnouncer(std::string_view serviceName, std::string_view serviceType, int port,
                            std::span<const std::pair<std::string, std::string>> txt);
  ~MulticastServiceAnnouncer();
  MulticastServiceAnnouncer(const MulticastServiceAnnouncer&) = delete;
  MulticastServiceAnnouncer& operator=(const MulticastServiceAnnouncer&) = delete;

  void Start();
  void Stop();
  // True when an mDNS responder was reached and announcements can be made.
  bool HasImplementation() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> m_impl;
};

}  // namespace wpi::net
