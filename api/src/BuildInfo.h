#pragma once

// What the build records about itself; defined in a source that the build generates
// (api/cmake/GenerateBuildInfo.cmake).

namespace pyx::api {

extern const char kBuildTimestamp[];  // "YYYY-MM-DDTHH:MM:SSZ", UTC
extern const char kGitHash[];         // 40 lowercase hexadecimal digits

}  // namespace pyx::api
