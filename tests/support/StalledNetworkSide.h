#pragma once

// A network side of the kit that takes nothing until the test says so: what a connection
// thread that has stopped running leaves its writers with. A raw value is charged to the
// backlog by its size (other changes cost nothing); the test gives back what it wants taken.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "pyx/nt/NetworkInterface.h"

namespace test_support {

class StalledClient final : public wpi::nt::net::NetworkMode {
 public:
  explicit StalledClient(std::shared_ptr<wpi::nt::net::ChangeBacklog> backlog)
      : m_backlog(std::move(backlog)) {}
  ~StalledClient() override { m_backlog->Close(); }

  bool Start() override { return true; }
  void SetServers(std::span<const std::pair<std::string, unsigned>>) override {}
  std::shared_ptr<wpi::nt::net::ChangeBacklog> Backlog() const override { return m_backlog; }
  void Publish(wpi::nt::NT_Publisher, wpi::nt::NT_Topic, std::string_view, std::string_view,
               const nlohmann::json&, const wpi::nt::PubSubOptions&) override {}
  void Unpublish(wpi::nt::NT_Publisher, wpi::nt::NT_Topic) override {}
  void SetProperties(wpi::nt::NT_Topic, std::string_view, const nlohmann::json&) override {}
  void Subscribe(wpi::nt::NT_Handle, std::span<const std::string>,
                 const wpi::nt::PubSubOptions&) override {}
  void Unsubscribe(wpi::nt::NT_Handle) override {}
  void SetValue(wpi::nt::NT_Publisher, const wpi::nt::Value& value) override {
    m_backlog->Add(value.GetRaw().size());
  }
  void Flush() override {}

 private:
  std::shared_ptr<wpi::nt::net::ChangeBacklog> m_backlog;
};

}  // namespace test_support
