#pragma once

// The threads of this process that the code under test started. The output path's writer
// thread (pyx/platform/Log.h) is left out: it comes with the first line printed and stays for
// the life of the process, so a count around a start or a stop must not see it arrive.

#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "pyx/platform/Log.h"

namespace test {

inline size_t CountThreadsBesidesLogWriter() {
  size_t n = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    char name[32] = {};
    const std::string path = std::string("/proc/self/task/") + entry->d_name + "/comm";
    if (std::FILE* comm = std::fopen(path.c_str(), "r")) {
      if (std::fgets(name, sizeof(name), comm) == nullptr) name[0] = '\0';
      std::fclose(comm);
    }
    name[std::strcspn(name, "\n")] = '\0';
    if (std::strcmp(name, pyx::util::kLogWriterThreadName) != 0) ++n;
  }
  closedir(tasks);
  return n;
}

}  // namespace test
