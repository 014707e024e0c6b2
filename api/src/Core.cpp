// Core exports: the start functions, the version check, the string record functions and the
// build information. Only the start functions touch the library's state; once it is torn
// down they return PYX_ERR_STATE (PYX_InitializeAllSubscribers does nothing).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "BuildInfo.h"
#include "ControllerState.h"
#include "DriverStationData.h"
#include "ImuState.h"
#include "LibraryState.h"
#include "SmartIoChannels.h"
#include "pyx/platform/AsyncSignals.h"
#include "pyxcomm/pyxcomm.h"

namespace {

using pyx::api::LibraryAccess;

// Programs written against interface versions up to this one can use the library.
constexpr uint32_t kApiVersion = 12;
constexpr std::string_view kMainRobotAppIdentity = "MainRobotApp";

// What the caller gets for an empty string: never written, never freed.
const char kEmptyText[1] = {0};

// The heap refused a block: there is no status to return from these exports, so the process
// ends with one line on standard error.
[[noreturn]] void AllocationFailed() {
  std::fputs("Allocation failed\n", stderr);
  std::abort();
}

}  // namespace

extern "C" {

PYX_EXPORT int32_t PYX_Initialize(const PYX_String* identity) {
  if (identity == nullptr || identity->data == nullptr || identity->length == 0) {
    return PYX_ERR_NULL;
  }
  // A longer one would make a connection request that the server refuses, again and again.
  if (identity->length > PYX_MAX_IDENTITY_BYTES) return PYX_ERR_VALUE;
  LibraryAccess state;
  if (!state) return PYX_ERR_STATE;
  return state->InitializeWithIdentity(std::string_view(identity->data, identity->length));
}

PYX_EXPORT int32_t PYX_InitializeMainRobotApp(void) {
  // One of the library's waits: a signal handler that ends the process runs only where this
  // thread holds no lock. Made before the access, so a signal left pending comes after it.
  const pyx::util::SignalsOnlyWhileSleeping wait;
  LibraryAccess state;
  if (!state) return PYX_ERR_STATE;
  const int32_t status = state->InitializeWithIdentity(kMainRobotAppIdentity);
  if (status != PYX_OK) return status;
  return state->CreateRobotStatusController(wait);
}

PYX_EXPORT int32_t PYX_InitializeAllSubscribers(void) {
  LibraryAccess state;
  if (!state) return PYX_OK;
  (void)state->DriverStation();
  (void)state->Imu();
  state->SmartIoData().SubscribeAll();
  (void)state->SystemStatus();
  return PYX_OK;
}

PYX_EXPORT PYX_Bool PYX_CheckApiVersion(uint32_t version) { return version <= kApiVersion; }

PYX_EXPORT char* PYX_AllocateString(PYX_String* out, size_t length) {
  if (out == nullptr) return nullptr;
  if (length == 0) {
    *out = PYX_String{nullptr, 0};
    return const_cast<char*>(kEmptyText);
  }
  char* block = static_cast<char*>(std::malloc(length));
  if (block == nullptr) AllocationFailed();
  *out = PYX_String{block, length};
  return block;
}

PYX_EXPORT PYX_String* PYX_AllocateStringArray(size_t count) {
  // A count whose byte size overflows is refused like a heap that says no.
  if (count > SIZE_MAX / sizeof(PYX_String)) AllocationFailed();
  const size_t bytes = count * sizeof(PYX_String);
  void* block = std::malloc(bytes);
  if (block == nullptr && bytes == 0) block = std::malloc(1);
  if (block == nullptr) AllocationFailed();
  return static_cast<PYX_String*>(block);
}

PYX_EXPORT void PYX_FreeString(PYX_String* s) {
  if (s == nullptr) return;
  std::free(const_cast<char*>(s->data));
}

PYX_EXPORT void PYX_FreeStringArray(PYX_String* array, size_t count) {
  if (array == nullptr) return;
  for (size_t i = 0; i < count; ++i) PYX_FreeString(&array[i]);
  std::free(array);
}

PYX_EXPORT void PYX_InitString(PYX_String* out, const char* text) {
  if (out == nullptr) return;
  *out = text == nullptr ? PYX_String{nullptr, 0} : PYX_String{text, std::strlen(text)};
}

PYX_EXPORT void PYX_InitStringWithLength(PYX_String* out, const char* data, size_t length) {
  if (out == nullptr) return;
  *out = (data == nullptr || length == 0) ? PYX_String{nullptr, 0} : PYX_String{data, length};
}

PYX_EXPORT const char* PYX_GetBuildTimestamp(void) { return pyx::api::kBuildTimestamp; }

PYX_EXPORT const char* PYX_GetGitHash(void) { return pyx::api::kGitHash; }

}  // extern "C"
