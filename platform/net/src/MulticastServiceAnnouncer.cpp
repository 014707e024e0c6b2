/*
 * Announces one network service (name, type, port and TXT key/value pairs) over multicast DNS
 * through Avahi's client when built with PYX_HAVE_AVAHI; without it every call does nothing and
 * HasImplementation is false. The constructor connects to the avahi daemon and starts Avahi's poll
 * thread. Start sets the started flag and registers under the poll lock, Stop empties the entry
 * group, and the destructor stops before it disconnects. Client and group callbacks run on the
 * poll thread. They register once the daemon is running and Start has been called, and they pick a
 * new name and register again after a name collision.
 */
#include "pyx/net/MulticastServiceAnnouncer.h"

#include <vector>

#include "pyx/platform/Log.h"

#ifdef PYX_HAVE_AVAHI
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#endif

namespace wpi::net {

struct MulticastServiceAnnouncer::Impl {
  std::string name;
  std::string type;
  int port = 0;
  std::vector<std::pair<std::string, std::string>> txt;

#ifdef PYX_HAVE_AVAHI
  // Avahi's client talks to the avahi daemon over D-Bus from a poll thread of its own; every
  // call on the client or group takes that thread's lock.
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;
  bool started = false;  // guarded by the poll lock

  // Each failure frees what was made and leaves poll null, which Start, Stop and Disconnect take
  // to mean there is nothing to do.
  void Connect() {
    poll = avahi_threaded_poll_new();
    if (poll == nullptr) {
      return;
    }
    int error = 0;
    // Without AVAHI_CLIENT_NO_FAIL the call fails at once when the daemon cannot be reached;
    // nothing is started or waited for.
    client = avahi_client_new(avahi_threaded_poll_get(poll), static_cast<AvahiClientFlags>(0),
                              &Impl::ClientCallback, this, &error);
    if (client == nullptr) {
      avahi_threaded_poll_free(poll);
      poll = nullptr;
      return;
    }
    if (avahi_threaded_poll_start(poll) < 0) {
      avahi_client_free(client);
      client = nullptr;
      avahi_threaded_poll_free(poll);
      poll = nullptr;
    }
  }

  // The poll thread is stopped first, so no callback can run while the group and then the client
  // are freed.
  void Disconnect() {
    if (poll == nullptr) {
      return;
    }
    avahi_threaded_poll_stop(poll);
    if (group != nullptr) {
      avahi_entry_group_free(group);
      group = nullptr;
    }
    avahi_client_free(client);
    client = nullptr;
    avahi_threaded_poll_free(poll);
    poll = nullptr;
  }

  // Runs with the poll lock held (on the poll thread or by a caller that took it).
  void Register() {
    if (client == nullptr || avahi_client_get_state(client) != AVAHI_CLIENT_S_RUNNING) {
      return;  // registered by ClientCallback once the daemon is running
    }
    if (group == nullptr) {
      group = avahi_entry_group_new(client, &Impl::GroupCallback, this);
      if (group == nullptr) {
        return;
      }
    }
    // A non-empty group already holds the service, so nothing is added twice; a reset from Stop or
    // a collision empties it and lets the next call add it again.
    if (avahi_entry_group_is_empty(group) == 0) {
      return;
    }
    // An empty txt leaves the list null, and the service is then added with no TXT pairs.
    AvahiStringList* list = nullptr;
    for (const auto& [key, value] : txt) {
      list = avahi_string_list_add_pair(list, key.c_str(), value.c_str());
    }
    constexpr int kMaxRenames = 16;
    // A collision renames and retries up to 16 times; if all 16 tries collide, the loop ends
    // without a commit.
    for (int attempt = 0; attempt < kMaxRenames; ++attempt) {
      const int err = avahi_entry_group_add_service_strlst(
          group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
          name.c_str(), type.c_str(), nullptr, nullptr, static_cast<uint16_t>(port), list);
      if (err == AVAHI_ERR_COLLISION) {
        Rename();
        continue;
      }
      if (err >= 0) {
        avahi_entry_group_commit(group);
      } else {
        pyx::util::PrintErr("mDNS announcement of %s failed: %s\n", name.c_str(),
                     avahi_strerror(err));
      }
      break;
    }
    avahi_string_list_free(list);
  }

  // If Avahi gives no alternative, the name stays as it was.
  void Rename() {
    char* alt = avahi_alternative_service_name(name.c_str());
    if (alt != nullptr) {
      name = alt;
      avahi_free(alt);
    }
  }

  // A host name collision, or the client registering again, empties the group; the service is
  // added back when the state returns to running.
  static void ClientCallback(AvahiClient* c, AvahiClientState state, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    if (self->client == nullptr) {
      self->client = c;  // called from inside avahi_client_new
    }
    if (state == AVAHI_CLIENT_S_RUNNING && self->started) {
      self->Register();
    } else if (state == AVAHI_CLIENT_S_COLLISION || state == AVAHI_CLIENT_S_REGISTERING) {
      if (self->group != nullptr) {
        avahi_entry_group_reset(self->group);
      }
    }
  }

  // A collision reported after the commit takes a new name and announces again; a callback for a
  // group other than the current one is ignored.
  static void GroupCallback(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    if (state == AVAHI_ENTRY_GROUP_COLLISION && g == self->group) {
      self->Rename();
      avahi_entry_group_reset(g);
      self->Register();
    }
  }
#endif
};

MulticastServiceAnnouncer::MulticastServiceAnnouncer(std::string_view serviceName,
                                                     std::string_view serviceType, int port)
    : MulticastServiceAnnouncer{serviceName, serviceType, port, {}} {}

MulticastServiceAnnouncer::MulticastServiceAnnouncer(
    std::string_view serviceName, std::string_view serviceType, int port,
    std::span<const std::pair<std::string, std::string>> txt)
    : m_impl{std::make_unique<Impl>()} {
  m_impl->name.assign(serviceName);
  m_impl->type.assign(serviceType);
  m_impl->port = port;
  m_impl->txt.assign(txt.begin(), txt.end());
#ifdef PYX_HAVE_AVAHI
  m_impl->Connect();
#endif
}

MulticastServiceAnnouncer::~MulticastServiceAnnouncer() {
  // The announcement is withdrawn under the lock while the poll thread still runs; Disconnect then
  // stops the thread and frees everything.
  Stop();
#ifdef PYX_HAVE_AVAHI
  m_impl->Disconnect();
#endif
}

void MulticastServiceAnnouncer::Start() {
#ifdef PYX_HAVE_AVAHI
  if (m_impl->poll == nullptr) {
    return;
  }
  avahi_threaded_poll_lock(m_impl->poll);
  m_impl->started = true;
  m_impl->Register();
  avahi_threaded_poll_unlock(m_impl->poll);
#endif
}

void MulticastServiceAnnouncer::Stop() {
#ifdef PYX_HAVE_AVAHI
  if (m_impl->poll == nullptr) {
    return;
  }
  avahi_threaded_poll_lock(m_impl->poll);
  m_impl->started = false;
  // The reset withdraws the service but keeps the group, so a later Start can fill and commit it
  // again.
  if (m_impl->group != nullptr) {
    avahi_entry_group_reset(m_impl->group);
  }
  avahi_threaded_poll_unlock(m_impl->poll);
#endif
}

bool MulticastServiceAnnouncer::HasImplementation() const {
#ifdef PYX_HAVE_AVAHI
  // The client stays set only when the poll, the client and the poll thread all started.
  return m_impl->client != nullptr;
#else
  return false;
#endif
}

}  // namespace wpi::net
