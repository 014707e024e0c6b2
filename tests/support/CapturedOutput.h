#pragma once

// Captures of what the library prints, for tests that read it. The library's lines are written
// by a thread of its own (pyx/platform/Log.h): a capture begins once the lines queued before
// it are out, and ends once the lines queued so far are in.

#include <gtest/gtest.h>

#include <string>

#include "pyx/platform/Log.h"

namespace test {

inline void CaptureStdout() {
  pyx::util::FlushLog();
  testing::internal::CaptureStdout();
}

inline std::string GetCapturedStdout() {
  pyx::util::FlushLog();
  return testing::internal::GetCapturedStdout();
}

inline void CaptureStderr() {
  pyx::util::FlushLog();
  testing::internal::CaptureStderr();
}

inline std::string GetCapturedStderr() {
  pyx::util::FlushLog();
  return testing::internal::GetCapturedStderr();
}

}  // namespace test
