#include "pyx/nt/NetworkInterface.h"

namespace wpi::nt::net {
namespace {

// A plain pointer, so that the thread-local storage needs no destructor: the kit may be part
// of a library that is unloaded while threads of the program live on.
thread_local ChangeWaitScope* tOutermost = nullptr;

}  // namespace

ChangeWaitScope::ChangeWaitScope() noexcept : m_outermost(tOutermost == nullptr) {
  if (!m_outermost) return;
  // The deadline is taken when the first wait is owed: every export opens a scope, the getters
  // that the robot program calls in its tight loop too, and reading the clock would cost them
  // a good part of their time. Before that change the export made no change that waits.
  tOutermost = this;
}

ChangeWaitScope::~ChangeWaitScope() {
  if (!m_outermost) return;
  tOutermost = nullptr;
  for (std::shared_ptr<ChangeBacklog>& backlog : m_owed) {
    if (backlog == nullptr) break;
    backlog->WaitForRoomUntil(m_deadline);
    backlog.reset();
  }
}

bool ChangeWaitScope::TakeOver(const std::shared_ptr<ChangeBacklog>& backlog) {
  ChangeWaitScope* scope = tOutermost;
  if (scope == nullptr) return false;
  for (std::shared_ptr<ChangeBacklog>& owed : scope->m_owed) {
    if (owed == backlog) return true;
    if (owed == nullptr) {
      if (&owed == &scope->m_owed[0]) {
        scope->m_deadline = std::chrono::steady_clock::now() + ChangeBacklog::kMaxWait;
      }
      owed = backlog;
      return true;
    }
  }
  return false;
}

}  // namespace wpi::nt::net
