#include "InstanceTable.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <mutex>
#include <type_traits>
#include <vector>

#include "Handle.h"
#include "net/DefaultBackend.h"
#include "pyx/net/websocket/Handshake.h"
#include "pyx/platform/Log.h"
#include "pyx/platform/StandardDescriptors.h"

namespace wpi::nt::detail {
namespace {

// The slots live in storage that is never destroyed (plain pointers and a mutex without a
// destructor of its own), so handles that objects release after the table's exit-time
// destruction still find a valid, empty table.
static_assert(std::is_trivially_destructible_v<std::mutex>);

struct InstanceSlots {
  std::mutex mutex;
  std::shared_ptr<InstanceStorage>* slots[kMaxInstances] = {};
  uint32_t generation[kMaxInstances] = {};
  uint32_t nextSlot = 0;  // slots are handed out round robin, so a stale handle rarely aliases
  // Set in a forked child for the instances that the parent had: their loop and listener
  // threads do not exist there, so the child neither reaches nor stops them (stopping joins
  // those threads and would wait forever). Their memory stays as it was, still referenced here.
  bool inherited[kMaxInstances] = {};
};

constinit InstanceSlots gInstances;
// Every program that links the kit gets its NT4 network layer unless it registers another.
constinit std::atomic<net::NetworkBackend*> gBackend{&net::gDefaultNetworkBackend};

std::unique_ptr<std::shared_ptr<InstanceStorage>> TakeSlot(uint32_t slot) {
  std::unique_ptr<std::shared_ptr<InstanceStorage>> taken(gInstances.slots[slot]);
  gInstances.slots[slot] = nullptr;
  return taken;
}

// A slot that names a live instance of this process.
std::shared_ptr<InstanceStorage>* Live(uint32_t slot) {
  return gInstances.inherited[slot] ? nullptr : gInstances.slots[slot];
}

void DestroyAll() noexcept {
  std::vector<std::unique_ptr<std::shared_ptr<InstanceStorage>>> taken;
  {
    std::scoped_lock lock(gInstances.mutex);
    for (uint32_t slot = 0; slot < kMaxInstances; ++slot) {
      if (Live(slot) != nullptr) taken.push_back(TakeSlot(slot));
    }
  }
  for (auto& instance : taken) (*instance)->Shutdown();
}

// The table's mutex is held across fork(), so the child gets it unlocked and the slots whole.
void LockForFork() noexcept { gInstances.mutex.lock(); }
void UnlockAfterFork() noexcept { gInstances.mutex.unlock(); }
void UnlockInChild() noexcept {
  for (uint32_t slot = 0; slot < kMaxInstances; ++slot) {
    if (gInstances.slots[slot] != nullptr) gInstances.inherited[slot] = true;
  }
  gInstances.mutex.unlock();
}

// Constructed when the library is loaded, so its exit-time destructor is registered before
// that of any object created on first use and runs after all of them: every handle those
// objects release at exit still names a live instance.
//
// The instances' teardown closes WebSocket connections (random mask keys) and joins loop
// threads that hashed and drew random bytes; OpenSSL must still be there for both. Setting
// OpenSSL up here registers its exit-time cleanup before this destructor, so it runs after.
struct InstanceTableExit {
  InstanceTableExit() {
    // First, before OpenSSL or anything of the kit may open a descriptor.
    pyx::util::GuardStandardDescriptors();
    pyx::net::ws::InitCryptoForExitTeardown();
    pthread_atfork(&LockForFork, &UnlockAfterFork, &UnlockInChild);
  }
  InstanceTableExit(const InstanceTableExit&) = delete;
  InstanceTableExit& operator=(const InstanceTableExit&) = delete;
  ~InstanceTableExit() { DestroyAll(); }
};
InstanceTableExit gInstanceTableExit;

}  // namespace

NT_Inst CreateInstance() {
  std::scoped_lock lock(gInstances.mutex);
  for (uint32_t i = 0; i < kMaxInstances; ++i) {
    uint32_t slot = (gInstances.nextSlot + i) % kMaxInstances;
    if (gInstances.slots[slot] != nullptr) continue;  // inherited slots stay taken
    gInstances.nextSlot = (slot + 1) % kMaxInstances;
    uint32_t generation = (gInstances.generation[slot] + 1) & kHandleIndexMask;
    gInstances.generation[slot] = generation;
    NT_Inst handle = MakeHandle(HandleKind::kInstance, slot, generation);
    gInstances.slots[slot] =
        new std::shared_ptr<InstanceStorage>(std::make_shared<InstanceStorage>(slot, handle));
    return handle;
  }
  pyx::util::PrintErr("NetworkTables: no instance created: all %u instances are in use\n",
               kMaxInstances);
  return 0;
}

void DestroyInstance(NT_Inst inst) {
  if (KindOf(inst) != HandleKind::kInstance) return;
  std::unique_ptr<std::shared_ptr<InstanceStorage>> taken;
  {
    std::scoped_lock lock(gInstances.mutex);
    auto* entry = Live(InstanceOf(inst));
    if (entry == nullptr || (*entry)->Handle() != inst) return;
    taken = TakeSlot(InstanceOf(inst));
  }
  (*taken)->Shutdown();
}

std::shared_ptr<InstanceStorage> LookupInstance(NT_Handle handle) {
  HandleKind kind = KindOf(handle);
  if (kind == HandleKind::kNone) return nullptr;
  std::scoped_lock lock(gInstances.mutex);
  auto* entry = Live(InstanceOf(handle));
  if (entry == nullptr) return nullptr;
  if (kind == HandleKind::kInstance && (*entry)->Handle() != handle) return nullptr;
  return *entry;
}

net::NetworkBackend* CurrentNetworkBackend() noexcept {
  return gBackend.load(std::memory_order_acquire);
}

}  // namespace wpi::nt::detail

namespace wpi::nt::net {

void SetNetworkBackend(NetworkBackend* backend) noexcept {
  detail::gBackend.store(backend, std::memory_order_release);
}

}  // namespace wpi::nt::net
