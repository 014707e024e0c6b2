#pragma once

// A listener that goes with the test's scope, also when an assertion ends the test early.
//
// A listener on an instance that outlives the test body (the fixture's server, a client the
// fixture destroys in its tear-down) keeps running after the body's locals are gone: a peer
// closed at the end of the body, or the instance's own tear-down, fires it then. Declared after
// what its callback uses, the handle is removed before those go; removal waits for a callback
// that is running, so none runs afterwards.

#include "pyx/nt/Core.h"

namespace nt_test {

class ScopedListener {
 public:
  explicit ScopedListener(wpi::nt::NT_Listener listener) : m_listener(listener) {}
  ~ScopedListener() { wpi::nt::RemoveListener(m_listener); }
  ScopedListener(const ScopedListener&) = delete;
  ScopedListener& operator=(const ScopedListener&) = delete;

 private:
  wpi::nt::NT_Listener m_listener;
};

}  // namespace nt_test
