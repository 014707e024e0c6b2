// A program that loads the library at run time, starts the simulated system server and a client
// of it, unloads the library, and does it all once more. Unloading must stop what the library
// started: its threads may not run on in unmapped code, and the second start finds the ports
// free. Usage: api_unload_program PATH-OF-THE-LIBRARY. Exit status 0 when both rounds pass.

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pyxcomm/pyxcomm.h"

namespace {

using ServerInitialize = int32_t (*)(void);
using Initialize = int32_t (*)(const PYX_String*);
using WaitForServer = PYX_Bool (*)(uint32_t);

int Fail(int round, const char* what) {
  std::fprintf(stderr, "unload round %d: %s\n", round, what);
  return EXIT_FAILURE;
}

int Round(const char* path, int round) {
  void* library = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return Fail(round, ::dlerror());
  auto serverInitialize =
      reinterpret_cast<ServerInitialize>(::dlsym(library, "PYX_SimSystemServer_Initialize"));
  auto initialize = reinterpret_cast<Initialize>(::dlsym(library, "PYX_Initialize"));
  auto waitForServer =
      reinterpret_cast<WaitForServer>(::dlsym(library, "PYX_DsComms_WaitForSystemServer"));
  if (serverInitialize == nullptr || initialize == nullptr || waitForServer == nullptr) {
    return Fail(round, "an export is missing");
  }
  if (serverInitialize() != PYX_OK) return Fail(round, "the server did not start");
  const char name[] = "unload";
  const PYX_String identity{name, std::strlen(name)};
  if (initialize(&identity) != PYX_OK) return Fail(round, "PYX_Initialize");
  if (waitForServer(30000) == 0) return Fail(round, "the server never became ready");
  if (::dlclose(library) != 0) return Fail(round, ::dlerror());
  // Unloaded for real: a library that stays mapped would hide threads left running.
  void* still = ::dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (still != nullptr) {
    ::dlclose(still);
    return Fail(round, "the library stayed loaded after dlclose");
  }
  return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: api_unload_program LIBRARY\n", stderr);
    return EXIT_FAILURE;
  }
  // The event-loop library that ours uses stays loaded, as it does in a program that uses it
  // itself: the thread sanitizer's suppressions name it and end the run when it goes away.
  if (::dlopen("libuv.so.1", RTLD_NOW) == nullptr) {
    std::fprintf(stderr, "libuv.so.1 not kept loaded: %s\n", ::dlerror());
  }
  for (int round = 1; round <= 2; ++round) {
    if (const int status = Round(argv[1], round); status != EXIT_SUCCESS) return status;
  }
  return EXIT_SUCCESS;
}
