#pragma once

// The robot program of the benches that go through the C interface: the simulated system
// server started in this process, the main robot role claimed, user code reported and the
// new-data callback installed, as a robot program does it.

#include "pyxcomm/pyxcomm.h"

namespace pyx::bench {

// False when the simulated server did not start (its ports held, say) or did not answer.
inline bool StartApiRobotProgram(PYX_NewDataCallback onNewData) {
  if (PYX_SimSystemServer_Initialize() != PYX_OK) return false;
  if (PYX_InitializeMainRobotApp() != PYX_OK) return false;
  if (!PYX_DsComms_WaitForSystemServer(5000)) return false;
  PYX_DsCommsControl_SetHasUserCode(1);
  PYX_DsComms_SetNewDataCallback(onNewData);
  return true;
}

}  // namespace pyx::bench
