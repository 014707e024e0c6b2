// A robot program made of random calls. Several threads call the exports of the C interface in
// random sequences, with valid and invalid arguments (null pointers, empty and long texts,
// channels, indexes, modes and counts out of range), the starts among them; the new-data
// callback calls back into the library while a driver station sends control datagrams and TCP
// frames; and every result is checked against what the header promises.
//
//   api_call_driver [--sequence N] [--seconds S] [--threads T]
//                   [--plan sim|other-identity|no-server] [--rate FAMILIES_PER_SECOND]
//                   [--probe NAME]... [--all-probes] [--latency-slack-ms M] [--keep-stdout]
//
// Plans: `sim` starts the simulated system server and claims the main robot role, as a robot
// program on a PC does; `other-identity` starts the server and the client under another
// identity, so the robot-status family must refuse every call; `no-server` starts no server, so
// the main robot start is never granted and nothing is ever ready.
//
// Each thread's calls follow from the sequence number and the thread's index; the interleaving
// does not. So the checks hold for every interleaving: a status must be one the header lists for
// the arguments and for the state the driver knows for certain (its own alerts, the SmartIO
// channels a thread holds, starts that returned before the call began), and outputs must keep
// the header's invariants (zeroed on PYX_NO_DATA, counts within their bounds, copies that read
// back what was set). Every thread first calls each family once, so that each run calls every
// export its plan reaches; then families at random until the time is up. The run ends with a
// summary line and exit status 0, or 1 and the first violations (the sequence number and the
// plan reproduce the calls).
//
// Probes are inputs and checks aimed at one fault each. Those whose fault is fixed are on by
// default (`on` in gProbes); the others stay off so that the test command stays green until
// theirs is: --probe NAME turns one on, --all-probes all of them.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "pyx/nt/NetworkTableInstance.h"
#include "pyx/platform/Utf8.h"
#include "pyxcomm/pyxcomm.h"
#include "support/DsDatagram.h"
#include "support/TestDriverStation.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- The exports, for coverage, the hang watch and the latency probe ----

#define PYX_DRIVER_EXPORTS(X)                  \
  X(PYX_Initialize)                            \
  X(PYX_InitializeMainRobotApp)                \
  X(PYX_InitializeAllSubscribers)              \
  X(PYX_CheckApiVersion)                       \
  X(PYX_AllocateString)                        \
  X(PYX_AllocateStringArray)                   \
  X(PYX_FreeString)                            \
  X(PYX_FreeStringArray)                       \
  X(PYX_InitString)                            \
  X(PYX_InitStringWithLength)                  \
  X(PYX_GetBuildTimestamp)                     \
  X(PYX_GetGitHash)                            \
  X(PYX_DsComms_GetControlData)                \
  X(PYX_DsComms_GetControlDataWithJoysticks)   \
  X(PYX_DsComms_GetJoystickDescriptors)        \
  X(PYX_DsComms_GetMatchInfo)                  \
  X(PYX_DsComms_GetSystemTimeValid)            \
  X(PYX_DsComms_SetNewDataCallback)            \
  X(PYX_DsComms_WaitForSystemServer)           \
  X(PYX_DsCommsControl_SetHasUserCode)         \
  X(PYX_DsCommsControl_SetHasUserCodeReady)    \
  X(PYX_DsCommsControl_SetJoystickOutputs)     \
  X(PYX_DsCommsControl_SetOpModeOptions)       \
  X(PYX_DsCommsControl_SetOpModeTrace)         \
  X(PYX_DsCommsControl_WriteAnsi)              \
  X(PYX_Console_WriteLine)                     \
  X(PYX_Console_WriteError)                    \
  X(PYX_Console_WriteProgramCrash)             \
  X(PYX_Alert_CreateAlert)                     \
  X(PYX_Alert_DestroyAlert)                    \
  X(PYX_Alert_SetAlertText)                    \
  X(PYX_Alert_SetAlertActive)                  \
  X(PYX_Alert_IsAlertActive)                   \
  X(PYX_Alert_GetAlertLevel)                   \
  X(PYX_Alert_GetAlertText)                    \
  X(PYX_Alert_GetAlertTextExternalAlloc)       \
  X(PYX_Alert_GetAlertInfo)                    \
  X(PYX_Alert_GetAlertInfoExternalAlloc)       \
  X(PYX_PCM_Tokenize)                          \
  X(PYX_SmartIO_InitializeMode)                \
  X(PYX_SmartIO_Close)                         \
  X(PYX_SmartIO_GetDeviceCount)                \
  X(PYX_SmartIO_GetDigitalInput)               \
  X(PYX_SmartIO_GetAnalogInput)                \
  X(PYX_SmartIO_GetPwmInputMicroseconds)       \
  X(PYX_SmartIO_GetPwmInputPeriodMicroseconds) \
  X(PYX_SmartIO_GetCounter)                    \
  X(PYX_SmartIO_GetCounterRate)                \
  X(PYX_SmartIO_GetQuadrature)                 \
  X(PYX_SmartIO_GetQuadratureRate)             \
  X(PYX_SmartIO_SetDigitalOutput)              \
  X(PYX_SmartIO_SetPwmOutputMicroseconds)      \
  X(PYX_SmartIO_SetPwmOutputPeriod)            \
  X(PYX_SmartIO_SetRateWindow)                 \
  X(PYX_SmartIO_SwitchCounterEdge)             \
  X(PYX_SmartIO_SwitchDirection)               \
  X(PYX_SmartIO_SetLedLength)                  \
  X(PYX_SmartIO_SetLedStartIndex)              \
  X(PYX_SmartIO_SetLedBuffer)                  \
  X(PYX_Controller_GetBatteryVoltage)          \
  X(PYX_Controller_GetBrownedOut)              \
  X(PYX_Controller_GetCanBusUtilizations)      \
  X(PYX_Controller_GetTeamNumber)              \
  X(PYX_Controller_GetWatchdogActive)          \
  X(PYX_Controller_SetBrownoutVoltages)        \
  X(PYX_Controller_SetCanBusCrossDetection)    \
  X(PYX_IMU_GetAcceleration)                   \
  X(PYX_IMU_GetGyroRate)                       \
  X(PYX_IMU_GetQuaternion)                     \
  X(PYX_IMU_GetEulerAnglesFlat)                \
  X(PYX_IMU_GetEulerAnglesLandscape)           \
  X(PYX_IMU_GetEulerAnglesPortrait)            \
  X(PYX_IMU_GetYawFlat)                        \
  X(PYX_IMU_GetYawLandscape)                   \
  X(PYX_IMU_GetYawPortrait)                    \
  X(PYX_IMU_SetYawTrim)                        \
  X(PYX_Reporting_ReportUsage)                 \
  X(PYX_Reporting_PublishVersion)              \
  X(PYX_Reporting_PublishCanVersion)           \
  X(PYX_Reporting_PublishWpilibVersion)        \
  X(PYX_SimSystemServer_Initialize)            \
  X(PYX_SimSystemServer_SetBatteryVoltage)     \
  X(PYX_SimSystemServer_SetTeam)

// One enumerator per export in the order of the X-macro list, with kCount last; the enumerator
// indexes every per-export array below.
enum class Export {
#define PYX_DRIVER_ENUM(name) name,
  PYX_DRIVER_EXPORTS(PYX_DRIVER_ENUM)
#undef PYX_DRIVER_ENUM
      kCount
};
// Sizes the counters, the timers and the name table.
constexpr size_t kExportCount = static_cast<size_t>(Export::kCount);
// Adding or removing an export in the list without changing this count stops the build.
static_assert(kExportCount == 83, "the driver lists every export of the header");

// Built from the same list as Export, so kExportNames[static_cast<size_t>(e)] always names e.
constexpr const char* kExportNames[] = {
#define PYX_DRIVER_NAME(name) #name,
    PYX_DRIVER_EXPORTS(PYX_DRIVER_NAME)
#undef PYX_DRIVER_NAME
};

// ---- Probes: what finds faults still open ----

enum ProbeId {
  // Indexes into gProbes, so the order here must match the order of that table.
  kLinkStaysUp,
  kFullSpeed,
  kConsoleFlood,
  kOversizeValues,
  kLongNames,
  kPublishBurst,
  kManyTopics,
  kAlertActivity,
  kCallLatency,
  kProbeCount
};

// A probe's name as given to --probe, its description for the usage text, and whether it runs.
struct Probe {
  const char* name;
  const char* what;
  bool on;
};

// `on` holds the default. ParseOptions may switch a probe on but never switches one off.
Probe gProbes[kProbeCount] = {
    {"link-stays-up",
     "once the server was ready, the link never drops during the run (sampled every 10 ms; the "
     "probes that load the link check this too)",
     true},
    {"full-speed",
     "no pacing: every thread calls as fast as it can for the whole run (some 500,000 calls a "
     "second); the link stays up, memory stays bounded, the process survives its exit",
     false},
    {"console-flood",
     "every thread writes console lines of up to 1 MiB and floods small SmartIO setters for a "
     "second: the process survives, the link to the server stays up",
     true},
    {"oversize-values",
     "a 9 MiB value to every export that takes one (console line, display text, LED buffer, "
     "alert and report texts, team text) and 65,535 op modes: each is refused with "
     "PYX_ERR_VALUE, and the server is ready at the end of the run",
     true},
    {"long-names",
     "alert groups and names, version names and (other-identity plan) the identity of 3000 to "
     "5000 bytes are refused with PYX_ERR_VALUE, those at their limits are taken, and the server "
     "is ready at the end of the run",
     true},
    {"publish-burst", "a burst of thousands of alerts created and destroyed: the link stays up",
     true},
    {"many-topics",
     "every usage and version report names a new topic (random names, CAN types and ids), so the "
     "library holds more publishers than the server takes from one client: the link stays up",
     true},
    {"alert-activity",
     "the threads end by switching the shared alerts on and off at once; afterwards what the "
     "server holds for each (its active and text topics, read by a client of its own) agrees "
     "with PYX_Alert_IsAlertActive and PYX_Alert_GetAlertText",
     true},
    {"call-latency",
     "no export waits longer than its own documented wait (plus --latency-slack-ms): a start in "
     "progress does not block other callers",
     true},
};

// Read by many threads without a lock; gProbes changes only while ParseOptions runs, before any
// thread starts.
bool ProbeOn(ProbeId id) { return gProbes[id].on; }

// ---- Options and the state every thread shares (never destroyed: the library may call back
// during the exit-time teardown) ----

enum class Plan { kSim, kOtherIdentity, kNoServer };

// Filled by ParseOptions before any other thread exists, and only read after that.
struct Options {
  // Worker i seeds its Rng with Mix(sequence, i), so the same number and thread count repeat each
  // thread's calls.
  uint64_t sequence = 1;  // which calls: the same number gives each thread the same calls
  double seconds = 3.0;
  int threads = 6;
  Plan plan = Plan::kSim;
  // When false, ParseOptions derives the plan from the sequence number.
  bool planGiven = false;
  // Added to every export's DocumentedWait before the latency probe reports a call.
  int latencySlackMs = 1500;
  bool keepStdout = false;
  // Families of calls per second, all threads together (each family is a few to some twenty
  // calls). The default keeps the volume of values well within what the link carries, so the
  // default run checks the interface; the full-speed probe lifts it.
  double familiesPerSecond = 5000;
};

// Process-wide options; see Options.
Options gOptions;
// Workers stop picking families once this passes; set in main just before the threads start.
Clock::time_point gDeadline;
// Set after the workers join. From then on the callback no longer replaces itself, so the final
// SetNewDataCallback(NULL) is not overridden.
std::atomic<bool> gStopping{false};

// Large texts (64 KiB and more) take their bytes from one budget for the whole process, so a
// run's volume stays far below what the link carries: the default run checks the interface,
// not the link's limits (the probes do that).
constexpr double kLargeBytesPerSecond = 2.0 * 1024 * 1024;
// The lower bound of a large text; RandomLength and the LED buffer charge texts between this and
// kMaxText against gLargeBudget.
constexpr size_t kLargeText = 64 * 1024;
// The largest text of an ordinary call; only the oversize probe goes further.
constexpr size_t kMaxText = 384 * 1024;
// The size of each value the oversize probe sends; it is above kMaxText, so no ordinary call comes
// close.
constexpr size_t kOversize = 9 * 1024 * 1024;
// Violations past this count are still counted for the exit status, but they are not printed.
constexpr int kMaxReportedViolations = 40;
// A call that has not returned after this long is a hang: the run stops with a report. The
// same for the exit-time teardown after main returns.
constexpr auto kHangLimit = 45s;
// The exit status of the teardown watch in main, which tells a stuck teardown apart from
// violations (1) and aborts.
constexpr int kExitHangStatus = 4;

// Decides the exit status: any violation makes main return 1.
std::atomic<uint64_t> gViolations{0};
// Every call made through Call, for the summary line.
std::atomic<uint64_t> gCalls{0};
// Per-export call counts; a zero at the end is reported as an export never called.
std::atomic<uint64_t> gExportCalls[kExportCount];
// Filled by Call's finish step; main prints the five exports with the largest total.
std::atomic<uint64_t> gExportNs[kExportCount];  // time spent inside each export, all threads
// Kept at its maximum by a compare-exchange loop in Call; main prints the three largest.
std::atomic<uint64_t> gLongestNs[kExportCount];  // the longest single call of each export
// Invocations of the new-data callback, on any library thread.
std::atomic<uint64_t> gCallbacks{0};
// Ready-to-not-ready transitions the link monitor saw.
std::atomic<uint64_t> gLinkDrops{0};
// Serialises Violation's output so that lines from different threads do not interleave.
std::mutex gPrintMutex;

// What has happened for certain: set after the call returned, read before a call begins.
std::atomic<bool> gSimStarted{false};   // PYX_SimSystemServer_Initialize returned 0
// Set before the start is called, so CallSimSetters accepts either outcome while a start is still
// in progress on another thread.
std::atomic<bool> gSimCalled{false};    // PYX_SimSystemServer_Initialize has begun
// Set before the call, so a worker that still reads it as false knows no start had begun when its
// own call began.
std::atomic<bool> gStartCalled{false};  // a start of the library's client has begun
// Once true, a different identity passed to PYX_Initialize must be refused with PYX_ERR_STATE.
std::atomic<bool> gIdentityFixed{false};
// Set only after the grant returned. A thread that reads true knows the grant came before its call
// and expects exact statuses.
std::atomic<bool> gGranted{false};    // PYX_InitializeMainRobotApp returned 0
// Checked at the end of the other-identity plan, where it must still be false.
std::atomic<bool> gGrantSeen{false};  // a robot-status call returned 0
// Allocated in main before the threads start and never freed, since the library may call back
// during teardown at exit.
std::string* gIdentity = nullptr;     // the plan's identity

// The upper bound of --threads and of the worker part of gWatch.
constexpr int kMaxThreads = 16;
// Watch slots beyond the workers': the main thread, the callback (the library's threads), the
// link monitor and the driver station.
constexpr int kMainSlot = kMaxThreads;
// The slot of any thread that never sets tThread, the library's callback threads among them.
constexpr int kCallbackSlot = kMaxThreads + 1;
// The link monitor's slot; with main's slot and the callback slot, that makes three slots after
// the workers.
constexpr int kMonitorSlot = kMaxThreads + 2;
// 16 worker slots plus main, callback and monitor give 19.
constexpr int kWatchSlots = kMaxThreads + 3;
// Workers, main and the monitor overwrite this at their start; every other thread keeps the
// callback slot.
thread_local int tThread = kCallbackSlot;  // the library's own threads run the callback
// The per-thread step printed in each violation, counting families and callback runs.
thread_local uint64_t tStep = 0;
// Lets the families call exports that they otherwise call only at random, so the first pass
// reaches every export.
thread_local bool tFirstPass = false;  // the pass that calls every family once

// The format attribute lets the compiler check every Violation format string against its
// arguments.
void Violation(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Violation(const char* format, ...) {
  // The 1-based count of this violation. The 41st and later are counted but return before
  // printing.
  const uint64_t n = gViolations.fetch_add(1) + 1;
  if (n > kMaxReportedViolations) return;
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // Holds the lock only for the write, after the text is formatted.
  std::lock_guard lock(gPrintMutex);
  std::fprintf(stderr, "VIOLATION (sequence %llu, thread %d, step %llu): %s\n",
               static_cast<unsigned long long>(gOptions.sequence), tThread,
               static_cast<unsigned long long>(tStep), line);
}

// ---- Calls: counted, watched for hangs, timed for the latency probe ----

struct CallWatch {
  // HangWatch compares this start time with the present for every slot.
  std::atomic<int64_t> startNs{0};  // 0: not in a call
  // The export being watched, for the hang report.
  std::atomic<int> exportIndex{0};
};
// Indexed by tThread. All threads that run the callback share slot kCallbackSlot, so only one of
// their calls is watched at a time.
CallWatch gWatch[kWatchSlots];

// On the steady clock, so call times never go backwards.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// The documented wait of an export, beyond which the latency probe reports it.
std::chrono::milliseconds DocumentedWait(Export e, uint32_t waitMs) {
  // The limit the latency probe applies, before the slack is added.
  switch (e) {
    case Export::PYX_InitializeMainRobotApp:
      return 3000ms;
    case Export::PYX_DsComms_WaitForSystemServer:
      // The export's own wait plus 20 ms. A 300 ms wait, for example, is allowed 320 ms and then,
      // with the default slack, 1820 ms in all.
      return std::chrono::milliseconds{waitMs} + 20ms;
    // Starting the server binds its ports and starts its threads; the header gives no bound.
    case Export::PYX_SimSystemServer_Initialize:
      // Allowed far more than other exports, because binding ports and starting threads may take
      // long on a loaded machine.
      return 10'000ms;
    // Any other export may hand something to the library's connection thread (a value, a
    // withdrawal, the subscription of a first use), and waits up to 1 s when that thread is
    // behind.
    default:
      // Every export not listed above.
      return 1000ms;
  }
}

// Every status an export may return at all, whatever its arguments and the state (below).
void CheckDocumented(Export e, int32_t status);

// Wraps one export call: counts it, marks it for the hang watch, times it, checks the latency
// limit and, for int32_t results, the documented statuses.
template <typename F>
auto Call(Export e, F&& f, uint32_t waitMs = 0) {
  // Relaxed order is enough: the counters are only summed after the threads join.
  gCalls.fetch_add(1, std::memory_order_relaxed);
  gExportCalls[static_cast<size_t>(e)].fetch_add(1, std::memory_order_relaxed);
  // The calling thread's slot; a library thread that runs the callback uses the callback slot.
  CallWatch& watch = gWatch[tThread];
  const int64_t start = NowNs();
  // Nested calls (the callback runs on the library's thread) keep the outer watch.
  const bool outer = watch.startNs.load(std::memory_order_relaxed) == 0;
  if (outer) {
    watch.exportIndex.store(static_cast<int>(e), std::memory_order_relaxed);
    watch.startNs.store(start, std::memory_order_relaxed);
  }
  // Runs after the export returns and before its result is checked, so the time excludes the
  // checks.
  auto finish = [&] {
    // Only the call that set the watch clears it.
    if (outer) watch.startNs.store(0, std::memory_order_relaxed);
    const auto spent = static_cast<uint64_t>(NowNs() - start);
    gExportNs[static_cast<size_t>(e)].fetch_add(spent, std::memory_order_relaxed);
    std::atomic<uint64_t>& longest = gLongestNs[static_cast<size_t>(e)];
    // compare_exchange_weak reloads `seen` on failure. The loop ends once this call's time is
    // stored or another thread has stored one at least as long.
    for (uint64_t seen = longest.load(std::memory_order_relaxed);
         spent > seen && !longest.compare_exchange_weak(seen, spent, std::memory_order_relaxed);) {
    }
    // Reads the clock a second time, so this limit includes the bookkeeping just done.
    if (ProbeOn(kCallLatency)) {
      const auto took = std::chrono::nanoseconds{NowNs() - start};
      const auto limit =
          DocumentedWait(e, waitMs) + std::chrono::milliseconds{gOptions.latencySlackMs};
      if (took > limit) {
        Violation("%s took %lld ms, more than its documented wait (%lld ms with slack)",
                  kExportNames[static_cast<size_t>(e)],
                  static_cast<long long>(took.count() / 1'000'000),
                  static_cast<long long>(limit.count()));
      }
    }
  };
  // Exports without a result (the frees and the string initialisers) only get counted and timed.
  if constexpr (std::is_void_v<decltype(f())>) {
    f();
    finish();
  } else {
    auto result = f();
    finish();
    // Only int32_t results are statuses; pointers and other result types pass without this check.
    if constexpr (std::is_same_v<decltype(result), int32_t>) CheckDocumented(e, result);
    return result;
  }
}

// The lambda captures by reference, so the arguments are evaluated inside the timed call; the wait
// stays 0 unless Call is used directly.
#define CALL(name, ...) Call(Export::name, [&] { return name(__VA_ARGS__); })

// For messages only; a value that is not among these prints as undocumented.
const char* StatusName(int32_t s) {
  switch (s) {
    case PYX_OK:
      return "PYX_OK";
    case PYX_NO_DATA:
      return "PYX_NO_DATA";
    case PYX_ERR_RANGE:
      return "PYX_ERR_RANGE";
    case PYX_ERR_BUSY:
      return "PYX_ERR_BUSY";
    case PYX_ERR_STATE:
      return "PYX_ERR_STATE";
    case PYX_ERR_NOT_OPEN:
      return "PYX_ERR_NOT_OPEN";
    case PYX_ERR_VALUE:
      return "PYX_ERR_VALUE";
    case PYX_ERR_NULL:
      return "PYX_ERR_NULL";
    case PYX_ERR_PID_DENIED:
      return "PYX_ERR_PID_DENIED";
    case PYX_ERR_ALLOC:
      return "PYX_ERR_ALLOC";
    default:
      return "an undocumented status";
  }
}

// The statuses the header documents for each export that returns one, whatever the arguments and
// the state (the torn-down library's included): the net under every call, the callback's
// included, beside the exact expectations of each call below.
// A set of statuses as bits: status + 8 is the bit (the statuses run from -8 to 3).
constexpr uint32_t Statuses(std::initializer_list<int32_t> statuses) {
  // Status s sets bit s + 8: -8 sets bit 0 and 3 sets bit 11, so every documented status fits in
  // 12 bits.
  uint32_t bits = 0;
  for (int32_t s : statuses) bits |= uint32_t{1} << (s + 8);
  return bits;
}

// The widest set allowed for each export. The families then check the exact set their arguments
// and the known state permit.
uint32_t DocumentedStatuses(Export e) {
  using enum Export;
  switch (e) {
    case PYX_Initialize:
      return Statuses({PYX_OK, PYX_ERR_NULL, PYX_ERR_VALUE, PYX_ERR_STATE});
    case PYX_InitializeMainRobotApp:
      return Statuses({PYX_OK, PYX_ERR_STATE, PYX_ERR_PID_DENIED});
    case PYX_InitializeAllSubscribers:
    case PYX_DsComms_SetNewDataCallback:
    case PYX_Console_WriteError:
    case PYX_Console_WriteProgramCrash:
    case PYX_PCM_Tokenize:
    case PYX_IMU_SetYawTrim:
      return Statuses({PYX_OK});
    case PYX_Console_WriteLine:
    case PYX_Reporting_ReportUsage:
    case PYX_Reporting_PublishWpilibVersion:
      return Statuses({PYX_OK, PYX_ERR_VALUE});
    case PYX_DsComms_GetControlData:
    case PYX_DsComms_GetControlDataWithJoysticks:
    case PYX_DsComms_GetJoystickDescriptors:
    case PYX_DsComms_GetMatchInfo:
    case PYX_Controller_GetBatteryVoltage:
    case PYX_Controller_GetBrownedOut:
    case PYX_Controller_GetCanBusUtilizations:
    case PYX_Controller_GetTeamNumber:
    case PYX_Controller_GetWatchdogActive:
    case PYX_IMU_GetAcceleration:
    case PYX_IMU_GetGyroRate:
    case PYX_IMU_GetQuaternion:
    case PYX_IMU_GetEulerAnglesFlat:
    case PYX_IMU_GetEulerAnglesLandscape:
    case PYX_IMU_GetEulerAnglesPortrait:
    case PYX_IMU_GetYawFlat:
    case PYX_IMU_GetYawLandscape:
    case PYX_IMU_GetYawPortrait:
      return Statuses({PYX_OK, PYX_NO_DATA, PYX_ERR_NULL});
    case PYX_DsComms_GetSystemTimeValid:
    case PYX_SmartIO_GetDeviceCount:
      return Statuses({PYX_OK, PYX_ERR_NULL});
    case PYX_Reporting_PublishVersion:
    case PYX_Reporting_PublishCanVersion:
      return Statuses({PYX_OK, PYX_ERR_NULL, PYX_ERR_VALUE});
    // Alerts once the library is torn down: create, destroy and the setters PYX_ERR_STATE, the
    // getters PYX_NO_DATA.
    case PYX_Alert_CreateAlert:
      return Statuses({PYX_OK, PYX_ERR_NULL, PYX_ERR_VALUE, PYX_ERR_BUSY, PYX_ERR_STATE});
    case PYX_Alert_DestroyAlert:
    case PYX_Alert_SetAlertActive:
      return Statuses({PYX_OK, PYX_ERR_NULL, PYX_ERR_STATE});
    case PYX_Alert_SetAlertText:
      return Statuses({PYX_OK, PYX_ERR_NULL, PYX_ERR_VALUE, PYX_ERR_STATE});
    case PYX_Alert_IsAlertActive:
    case PYX_Alert_GetAlertLevel:
    case PYX_Alert_GetAlertText:
    case PYX_Alert_GetAlertInfo:
      return Statuses({PYX_OK, PYX_ERR_NULL, PYX_NO_DATA});
    case PYX_Alert_GetAlertTextExternalAlloc:
    case PYX_Alert_GetAlertInfoExternalAlloc:
      return Statuses({PYX_OK, PYX_ERR_NULL, PYX_ERR_ALLOC, PYX_NO_DATA});
    case PYX_DsCommsControl_SetHasUserCode:
    case PYX_DsCommsControl_SetHasUserCodeReady:
    case PYX_DsCommsControl_SetOpModeTrace:
    case PYX_SimSystemServer_Initialize:
    case PYX_SimSystemServer_SetBatteryVoltage:
      return Statuses({PYX_OK, PYX_ERR_STATE});
    case PYX_DsCommsControl_WriteAnsi:
    case PYX_SimSystemServer_SetTeam:
      return Statuses({PYX_OK, PYX_ERR_STATE, PYX_ERR_VALUE});
    case PYX_DsCommsControl_SetJoystickOutputs:
      return Statuses({PYX_OK, PYX_ERR_STATE, PYX_ERR_RANGE, PYX_ERR_NULL});
    case PYX_DsCommsControl_SetOpModeOptions:
      return Statuses({PYX_OK, PYX_ERR_STATE, PYX_ERR_NULL, PYX_ERR_VALUE});
    case PYX_SmartIO_InitializeMode:
      return Statuses({PYX_OK, PYX_ERR_RANGE, PYX_ERR_STATE, PYX_ERR_VALUE, PYX_ERR_BUSY});
    case PYX_SmartIO_Close:
      return Statuses({PYX_OK, PYX_ERR_RANGE});
    case PYX_SmartIO_GetDigitalInput:
    case PYX_SmartIO_GetAnalogInput:
    case PYX_SmartIO_GetPwmInputMicroseconds:
    case PYX_SmartIO_GetPwmInputPeriodMicroseconds:
    case PYX_SmartIO_GetCounter:
    case PYX_SmartIO_GetCounterRate:
    case PYX_SmartIO_GetQuadrature:
    case PYX_SmartIO_GetQuadratureRate:
      return Statuses(
          {PYX_OK, PYX_NO_DATA, PYX_ERR_RANGE, PYX_ERR_NOT_OPEN, PYX_ERR_STATE, PYX_ERR_NULL});
    case PYX_SmartIO_SetDigitalOutput:
    case PYX_SmartIO_SetPwmOutputMicroseconds:
    case PYX_SmartIO_SetPwmOutputPeriod:
    case PYX_SmartIO_SetRateWindow:
    case PYX_SmartIO_SwitchCounterEdge:
    case PYX_SmartIO_SwitchDirection:
    case PYX_SmartIO_SetLedLength:
    case PYX_SmartIO_SetLedStartIndex:
      return Statuses({PYX_OK, PYX_ERR_RANGE, PYX_ERR_NOT_OPEN, PYX_ERR_STATE, PYX_ERR_VALUE});
    case PYX_SmartIO_SetLedBuffer:
      return Statuses({PYX_OK, PYX_ERR_VALUE, PYX_ERR_STATE});
    case PYX_Controller_SetBrownoutVoltages:
    case PYX_Controller_SetCanBusCrossDetection:
      return Statuses({PYX_OK, PYX_ERR_VALUE});
    // An export not listed has no documented status. An int32_t export missing here would be
    // reported on every call.
    default:
      return Statuses({});
  }
}

void CheckDocumented(Export e, int32_t status) {
  // The range test keeps the shift within 0 to 11 before any bit is read; a value outside the
  // range is always a violation.
  if (status >= -8 && status <= 3 && (DocumentedStatuses(e) >> (status + 8) & 1) != 0) return;
  Violation("%s returned %d (%s), which the header does not document for it",
            kExportNames[static_cast<size_t>(e)], status, StatusName(status));
}

// Passes when the status is one of `allowed`; says which call returned what otherwise.
bool Expect(int32_t status, std::initializer_list<int32_t> allowed, const char* what) {
  // Reports the violation and returns false, so callers skip the checks on outputs that assume an
  // allowed status.
  if (std::find(allowed.begin(), allowed.end(), status) != allowed.end()) return true;
  std::string list;
  for (int32_t a : allowed) {
    if (!list.empty()) list += ", ";
    list += StatusName(a);
  }
  Violation("%s returned %d (%s), expected %s", what, status, StatusName(status), list.c_str());
  return false;
}

// Reports `what` as it stands when the check fails.
void ExpectTrue(bool ok, const char* what) {
  if (!ok) Violation("%s", what);
}

template <typename T>
bool AllZero(const T& value) {
  // Scans raw bytes, so a record counts as zero only if everything inside it is zero.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
  return std::all_of(bytes, bytes + sizeof(T), [](unsigned char b) { return b == 0; });
}

template <typename T>
void Poison(T& value) {
  // A byte pattern unlike zero; together with AllZero it shows whether a getter zeroed its record
  // or left it alone.
  std::memset(static_cast<void*>(&value), 0xA5, sizeof(T));
}

// ---- Random inputs ----

class Rng {
 public:
  // One engine per thread or per stream, each seeded through Mix, so no engine is shared between
  // threads.
  explicit Rng(uint64_t start) : engine(start) {}
  uint64_t Next() { return engine(); }
  // 0 to n-1.
  uint64_t Below(uint64_t n) { return n == 0 ? 0 : Next() % n; }
  int64_t Between(int64_t low, int64_t high) {
    // Inclusive at both ends: Between(2, 10) is 2 + Below(9), so 2 to 10.
    return low + static_cast<int64_t>(Below(static_cast<uint64_t>(high - low) + 1));
  }
  // True in `per` of 1000 cases.
  bool Chance(int per) { return static_cast<int>(Below(1000)) < per; }
  template <typename T>
  const T& Pick(std::span<const T> items) {
    // Uniform over the span; an empty span would index item 0.
    return items[Below(items.size())];
  }
  template <typename T, size_t N>
  const T& Pick(const T (&items)[N]) {
    // The array form, for the constexpr tables.
    return items[Below(N)];
  }

 private:
  // A 64-bit Mersenne Twister, seeded once per Rng.
  std::mt19937_64 engine;
};

uint64_t Mix(uint64_t number, uint64_t stream) {
  // Turns a sequence number and a stream number into one seed, so each consumer draws its own
  // numbers. Workers use their index; other consumers use fixed stream numbers.
  uint64_t z = number + 0x9E3779B97F4A7C15ull * (stream + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// A token bucket for large texts, shared by all threads: it refills at kLargeBytesPerSecond and
// holds at most 4 × kMaxText.
class LargeBudget {
 public:
  // True when `bytes` more may go out now.
  bool Take(size_t bytes) {
    std::lock_guard lock(mutex);
    const auto now = Clock::now();
    // The first call starts the refill clock, so the bucket starts at kMaxText and gains nothing
    // for the time before it.
    if (last == Clock::time_point{}) last = now;
    // With the bucket empty, 0.05 s of idle time adds about 102 KiB, so a 200 KiB text would still
    // be refused.
    allowance = std::min(
        allowance + kLargeBytesPerSecond * std::chrono::duration<double>(now - last).count(),
        static_cast<double>(kMaxText) * 4);
    last = now;
    // On refusal nothing is taken, so the allowance keeps growing for the next caller.
    if (allowance < static_cast<double>(bytes)) return false;
    allowance -= static_cast<double>(bytes);
    return true;
  }

 private:
  std::mutex mutex;
  Clock::time_point last{};
  // The opening allowance allows one text of the largest ordinary size right away.
  double allowance = static_cast<double>(kMaxText);
};
// Process-wide, like the rest of the shared state.
LargeBudget gLargeBudget;

// A text argument: its record (or none: a null pointer) and the bytes it stands for.
struct TextArg {
  // Owns the bytes that `record` points at, when there are any.
  std::string bytes;
  // The record as passed to the library; it may carry null data or a length that does not match
  // `bytes`.
  PYX_String record{};
  // When true, Ptr passes a null pointer instead of the record.
  bool null = false;
  const PYX_String* Ptr() const { return null ? nullptr : &record; }
  // The text the library takes it for: a null record or null data is the empty text.
  std::string_view Meaning() const {
    // A null record, and null data with any length, both mean the empty text; that is what a
    // getter should later hand back.
    if (null || record.data == nullptr) return {};
    return {record.data, record.length};
  }
};

// Bytes of one of several kinds: printable, any byte (NULs and broken UTF-8 included), cut
// UTF-8 sequences.
std::string RandomBytes(Rng& rng, size_t length) {
  std::string out(length, '\0');
  // A third each: printable, any byte, or UTF-8 pieces.
  switch (rng.Below(3)) {
    case 0:
      // Bytes 0x20 to 0x7E.
      for (char& c : out) c = static_cast<char>(' ' + rng.Below(95));
      break;
    case 1:
      for (char& c : out) c = static_cast<char>(rng.Below(256));
      break;
    default: {
      static constexpr std::string_view kPieces[] = {
          "a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE2\x82", "\xFF"};
      // Whole pieces are appended, then cut to `length`, which may cut the last multi-byte piece
      // in half.
      out.clear();
      while (out.size() < length) out += kPieces[rng.Below(std::size(kPieces))];
      out.resize(length);
    }
  }
  return out;
}

size_t RandomLength(Rng& rng, size_t small) {
  // About 70% of lengths are up to `small`, 29% up to 4096, and 1% are large, taken from the
  // shared budget.
  const int roll = static_cast<int>(rng.Below(1000));
  if (roll < 700) return rng.Below(small + 1);
  if (roll < 990) return rng.Below(4097);
  size_t length = static_cast<size_t>(
      rng.Between(static_cast<int64_t>(kLargeText), static_cast<int64_t>(kMaxText)));
  // When the budget refuses, the length falls back to the middle range instead of the large one.
  return gLargeBudget.Take(length) ? length : rng.Below(4097);
}

// A text argument of any form the header allows: a null record, null data with any length,
// a zero length with data, or bytes.
TextArg RandomText(Rng& rng, size_t small = 80) {
  TextArg arg;
  // Each of the three special forms comes up in 1 of 16 cases; the other 13 carry real bytes.
  switch (rng.Below(16)) {
    case 0:
      arg.null = true;
      return arg;
    case 1:
      // Null data with a length, SIZE_MAX half the time: the library must go by the null pointer
      // and not read the length.
      arg.record = PYX_String{nullptr, rng.Chance(500) ? SIZE_MAX : rng.Below(100)};
      return arg;
    case 2:
      arg.bytes = "x";
      // A non-null pointer with length 0 stands for the empty text.
      arg.record = PYX_String{arg.bytes.data(), 0};
      return arg;
    default:
      arg.bytes = RandomBytes(rng, RandomLength(rng, small));
      arg.record = PYX_String{arg.bytes.data(), arg.bytes.size()};
      return arg;
  }
}

// Whether the header takes these texts as the caller's part of a topic name: at most
// PYX_MAX_NAME_BYTES together, each UTF-8. Otherwise the export refuses them with PYX_ERR_VALUE.
bool NameAccepted(std::string_view name, std::string_view more = {}) {
  // Checks the combined length first; each part must be valid UTF-8 on its own.
  return name.size() + more.size() <= PYX_MAX_NAME_BYTES && pyx::util::IsValidUtf8(name) &&
         pyx::util::IsValidUtf8(more);
}

TextArg TextOf(std::string bytes) {
  // The record names the bytes stored in the argument, with their full length.
  TextArg arg;
  arg.bytes = std::move(bytes);
  arg.record = PYX_String{arg.bytes.data(), arg.bytes.size()};
  return arg;
}

// ---- The caller's allocator for the ExternalAlloc exports (per thread) ----

thread_local int tAllocFailAt = 0;  // the n-th call returns null; 0: none fails
// The number of allocations since the last reset, checked against the number of non-empty texts.
thread_local int tAllocCalls = 0;
// Set when the library asks for 0 bytes, which the alert checks report.
thread_local bool tAllocZeroAsked = false;

void* DriverAllocate(size_t size) {
  // Counts before the failure test, so the n-th call is the one that returns null.
  ++tAllocCalls;
  if (size == 0) tAllocZeroAsked = true;
  if (tAllocCalls == tAllocFailAt) return nullptr;
  // A request for 0 bytes still gets a one-byte block, so only the flag records it.
  return std::malloc(size == 0 ? 1 : size);
}

void ResetAllocator(int failAt) {
  // Per thread, so concurrent ExternalAlloc calls on other threads do not shift this thread's
  // count.
  tAllocFailAt = failAt;
  tAllocCalls = 0;
  tAllocZeroAsked = false;
}

std::string_view View(const PYX_String& s) {
  // Null data reads as the empty text, whatever the length says.
  if (s.data == nullptr) return {};
  return {s.data, s.length};
}

// A string handed out by the library: {NULL, 0} when empty, else a block the caller owns.
bool CheckHandedOut(const PYX_String& s, const char* what) {
  // Data and length must be null and zero together; a non-empty string always has both.
  if ((s.data == nullptr) != (s.length == 0)) {
    Violation("%s: a handed-out string is {%p, %zu}: an empty one must be {NULL, 0}", what,
              static_cast<const void*>(s.data), s.length);
    return false;
  }
  return true;
}

// ---- Shared alerts: created before the threads, used by all of them and the callback ----

constexpr int kSharedAlerts = 3;
// Created in main before the workers start and destroyed after they join, so every access during
// the run sees a live alert.
PYX_Alert* gShared[kSharedAlerts] = {};
// Five texts, set in main; every text set on a shared alert comes from this list.
const std::string* gSharedTexts = nullptr;  // every text a shared alert may hold
// Must match the number of texts main creates.
constexpr size_t kSharedTextCount = 5;

void CheckSharedText(std::string_view text, const char* what) {
  // Any of the five passes, because other threads may have set any of them in the meantime.
  for (size_t i = 0; i < kSharedTextCount; ++i) {
    if (text == gSharedTexts[i]) return;
  }
  Violation("%s: a shared alert's text (%zu bytes) is none of the texts set", what, text.size());
}

// ---- SmartIO: channels 0 to 4 change state only under their lock; channel 5 is anyone's ----

constexpr int kChannels = 6;
// Channels 0 to 4 change state only under their lock, so the holder knows their exact state and
// expects exact statuses.
constexpr int kHeldChannels = 5;
// One lock per held channel; CallHeldChannel takes them with try_lock only.
std::mutex gChannelLock[kHeldChannels];

// The modes the driver treats as valid. Per the getter and setter tables, mode 0 is digital input,
// 1 digital output, 2 analog input, 3 PWM input, 4 PWM output, 5 and 6 the two counter edges, 7
// quadrature and 13 LEDs.
constexpr int32_t kValidModes[] = {0, 1, 2, 3, 4, 5, 6, 7, 13};
// Values on both sides of the valid modes and at the ends of int32_t; InitializeMode must refuse
// each with PYX_ERR_STATE.
constexpr int32_t kInvalidModes[] = {-1, 8, 12, 14, INT_MIN, INT_MAX, 255};
// Channels just outside 0 to 5 and at the extremes; every channel export must answer
// PYX_ERR_RANGE.
constexpr int32_t kOutOfRangeChannels[] = {-1, 6, 7, INT_MIN, INT_MAX, 1000};
// Values on both sides of each setter's bounds: 0 to 3, 5 to 255, 0 to 1023 and 0 to 1024.
constexpr int32_t kEdgeValues[] = {INT_MIN, -10, -1,   0,    1,    3,    4,    5,    31,
                                   255,     256, 1023, 1024, 1025, 4095, 4096, 5000, INT_MAX};

enum class Getter {
  kDigital,
  kAnalog,
  kPwmUs,
  kPwmPeriod,
  kCounter,
  kCounterRate,
  kQuad,
  kQuadRate
};

// `modes` lists the modes in which the getter reads data; in any other mode it must return
// PYX_ERR_STATE.
struct GetterInfo {
  Getter getter;
  std::initializer_list<int32_t> modes;
};

// Each counter getter works under both counter modes, since switching the edge moves a channel
// between 5 and 6.
const GetterInfo kGetters[] = {
    {Getter::kDigital, {0}},   {Getter::kAnalog, {2}},     {Getter::kPwmUs, {3}},
    {Getter::kPwmPeriod, {3}}, {Getter::kCounter, {5, 6}}, {Getter::kCounterRate, {5, 6}},
    {Getter::kQuad, {7}},      {Getter::kQuadRate, {7}},
};

int32_t CallGetter(Getter g, int32_t channel, int32_t* value) {
  switch (g) {
    case Getter::kDigital: {
      // The digital getter writes a PYX_Bool. The sentinel becomes 0x5A5A5A5A, so an output left
      // untouched never reads as zero, and any value written is passed on as it is.
      PYX_Bool b = 0x5A;
      const int32_t status = CALL(PYX_SmartIO_GetDigitalInput, channel, value ? &b : nullptr);
      if (value) *value = b == 0x5A ? 0x5A5A5A5A : b;
      return status;
    }
    case Getter::kAnalog:
      return CALL(PYX_SmartIO_GetAnalogInput, channel, value);
    case Getter::kPwmUs:
      return CALL(PYX_SmartIO_GetPwmInputMicroseconds, channel, value);
    case Getter::kPwmPeriod:
      return CALL(PYX_SmartIO_GetPwmInputPeriodMicroseconds, channel, value);
    case Getter::kCounter:
      return CALL(PYX_SmartIO_GetCounter, channel, value);
    case Getter::kCounterRate:
      return CALL(PYX_SmartIO_GetCounterRate, channel, value);
    case Getter::kQuad:
      return CALL(PYX_SmartIO_GetQuadrature, channel, value);
    case Getter::kQuadRate:
      return CALL(PYX_SmartIO_GetQuadratureRate, channel, value);
  }
  // Reached only with a value outside the enum.
  return 0;
}

bool Contains(std::initializer_list<int32_t> list, int32_t v) {
  // A linear search over the short mode lists.
  return std::find(list.begin(), list.end(), v) != list.end();
}

enum class Setter {
  kDigital,
  kPwmUs,
  kPwmPeriod,
  kRateWindow,
  kEdge,
  kDirection,
  kLedLength,
  kLedStart
};

struct SetterInfo {
  // The setter checked.
  Setter setter;
  // The modes in which the setter works; in any other mode it must return PYX_ERR_STATE.
  std::initializer_list<int32_t> modes;
  // The boolean setters use low 1, high 0, so every value is accepted: kDigital takes any flag.
  int32_t low, high;  // accepted values (low > high: any)
};

// PWM period 0 to 3, rate window 5 to 255, LED length 0 to 1024, LED start 0 to 1023. Switching
// edge or direction works only in the modes that can switch.
const SetterInfo kSetters[] = {
    {Setter::kDigital, {1}, 1, 0},       {Setter::kPwmUs, {4}, 1, 0},
    {Setter::kPwmPeriod, {4}, 0, 3},     {Setter::kRateWindow, {5, 6, 7}, 5, 255},
    {Setter::kEdge, {5, 6}, 1, 0},       {Setter::kDirection, {0, 1}, 1, 0},
    {Setter::kLedLength, {13}, 0, 1024}, {Setter::kLedStart, {13}, 0, 1023},
};

int32_t CallSetter(Setter s, int32_t channel, int32_t value) {
  // The boolean setters take the value cut to PYX_Bool, so 256 goes in as 0.
  const PYX_Bool flag = static_cast<PYX_Bool>(value);
  switch (s) {
    case Setter::kDigital:
      return CALL(PYX_SmartIO_SetDigitalOutput, channel, flag);
    case Setter::kPwmUs:
      return CALL(PYX_SmartIO_SetPwmOutputMicroseconds, channel, value);
    case Setter::kPwmPeriod:
      return CALL(PYX_SmartIO_SetPwmOutputPeriod, channel, value);
    case Setter::kRateWindow:
      return CALL(PYX_SmartIO_SetRateWindow, channel, value);
    case Setter::kEdge:
      return CALL(PYX_SmartIO_SwitchCounterEdge, channel, flag);
    case Setter::kDirection:
      return CALL(PYX_SmartIO_SwitchDirection, channel, flag);
    case Setter::kLedLength:
      return CALL(PYX_SmartIO_SetLedLength, channel, value);
    case Setter::kLedStart:
      return CALL(PYX_SmartIO_SetLedStartIndex, channel, value);
  }
  return 0;
}

// A getter, on any channel from any thread: only the statuses of some state.
void WildGetter(Rng& rng, int32_t channel) {
  // The channel may be held or changed by another thread, so only the range test is exact; the
  // rest allows every state.
  const GetterInfo& g = kGetters[rng.Below(std::size(kGetters))];
  int32_t value = 0x5A5A5A5A;
  // A null output in 1 of 10 calls.
  const bool null = rng.Chance(100);
  const int32_t status = CallGetter(g.getter, channel, null ? nullptr : &value);
  if (channel < 0 || channel >= kChannels) {
    Expect(status, {PYX_ERR_RANGE}, "a SmartIO getter on a channel out of range");
  } else if (null) {
    // PYX_ERR_NOT_OPEN and PYX_ERR_STATE are allowed beside PYX_ERR_NULL, because the channel's
    // state may be tested before the pointer.
    Expect(status, {PYX_ERR_NOT_OPEN, PYX_ERR_STATE, PYX_ERR_NULL},
           "a SmartIO getter (null output)");
  } else if (Expect(status, {PYX_OK, PYX_NO_DATA, PYX_ERR_NOT_OPEN, PYX_ERR_STATE},
                    "a SmartIO getter") &&
             status == PYX_NO_DATA) {
    ExpectTrue(value == 0, "a SmartIO getter returned PYX_NO_DATA without zeroing its output");
  }
}

// A setter that changes no mode, on any channel from any thread.
void WildSetter(Rng& rng, int32_t channel) {
  // Leaves out the edge and direction switches, which change a channel's mode and would break the
  // holder's tracking of it.
  static constexpr Setter kSafe[] = {Setter::kDigital,    Setter::kPwmUs,     Setter::kPwmPeriod,
                                     Setter::kRateWindow, Setter::kLedLength, Setter::kLedStart};
  const int32_t status = CallSetter(rng.Pick(kSafe), channel, rng.Pick(kEdgeValues));
  if (channel < 0 || channel >= kChannels) {
    Expect(status, {PYX_ERR_RANGE}, "a SmartIO setter on a channel out of range");
  } else {
    // Any value may go to any mode here, so every state and value status is allowed.
    Expect(status, {PYX_OK, PYX_ERR_NOT_OPEN, PYX_ERR_STATE, PYX_ERR_VALUE}, "a SmartIO setter");
  }
}

// ---- Driver-station data checks ----

bool Contiguous(uint64_t mask) { return (mask & (mask + 1)) == 0; }

void CheckControlData(const PYX_ControlData& c, const char* what) {
  // The record holds at most 64 bytes of game data.
  if (c.gameDataLength > 64) Violation("%s: gameDataLength %u above 64", what, c.gameDataLength);
}

void CheckJoysticks(const PYX_Joysticks& j, const char* what) {
  // The record holds six joysticks; a larger count stops the check, since the loop would read past
  // the array.
  if (j.joystickCount > 6) {
    Violation("%s: joystickCount %u above 6", what, j.joystickCount);
    return;
  }
  for (int i = 0; i < j.joystickCount; ++i) {
    const PYX_JoystickData& d = j.joysticks[i];
    // The POV mask is (1 << count) - 1; the axis and button masks may have gaps, and their
    // counts are the highest bit plus one.
    const int povs = std::popcount(static_cast<unsigned>(d.availablePovs));
    const int axes = std::bit_width(static_cast<unsigned>(d.availableAxes));
    // POVs and axes past the record's 8 and 12 slots break the rules even when the mask has no
    // gap.
    const bool masksOk = Contiguous(d.availablePovs) && povs <= 8 && axes <= 12;
    bool beyondZero = true;
    // Entries past the counts must be zero; skipped when the masks are already bad.
    for (int k = povs; k < 8 && masksOk; ++k) beyondZero = beyondZero && d.povs[k] == 0;
    for (int k = axes; k < 12 && masksOk; ++k) beyondZero = beyondZero && d.axes[k] == 0;
    // A joystick has two touchpad slots with two fingers each.
    bool padsOk = d.touchpadCount <= 2;
    for (int t = 0; t < 2 && padsOk; ++t) {
      const PYX_TouchpadData& pad = d.touchpads[t];
      // Touchpads past the count must be entirely zero.
      if (t >= d.touchpadCount) {
        padsOk = AllZero(pad);
        continue;
      }
      padsOk = pad.fingerCount <= 2;
      for (int f = 0; f < 2 && padsOk; ++f) {
        // A finger in use has `down` of 0 or 1; a finger slot past the count must be zero.
        padsOk = f < pad.fingerCount ? pad.fingers[f].down <= 1 : AllZero(pad.fingers[f]);
      }
    }
    if (!masksOk || !beyondZero || !padsOk) {
      Violation(
          "%s: joystick %d breaks the record's rules (masks: POVs 0x%x, axes 0x%x, buttons "
          "0x%llx; entries beyond the counts %s, touchpads %s)",
          what, i, d.availablePovs, d.availableAxes,
          static_cast<unsigned long long>(d.availableButtons), beyondZero ? "zero" : "not zero",
          padsOk ? "ok" : "bad");
    }
  }
}

void CallDsGetters(Rng& rng) {
  {
    PYX_ControlData c;
    // Poisoned, so a PYX_NO_DATA reply must clear the whole record for AllZero to pass.
    Poison(c);
    const int32_t s = CALL(PYX_DsComms_GetControlData, &c);
    if (Expect(s, {PYX_OK, PYX_NO_DATA}, "PYX_DsComms_GetControlData")) {
      if (s == PYX_NO_DATA)
        ExpectTrue(AllZero(c), "PYX_DsComms_GetControlData: PYX_NO_DATA without a zeroed record");
      else
        CheckControlData(c, "PYX_DsComms_GetControlData");
    }
    // Every pass also calls it with a null output.
    Expect(CALL(PYX_DsComms_GetControlData, nullptr), {PYX_ERR_NULL},
           "PYX_DsComms_GetControlData(NULL)");
  }
  {
    PYX_ControlData c;
    PYX_Joysticks j;
    Poison(c);
    Poison(j);
    // Variants 0 and 1 (2 in 8) pass a null pointer; the other six read both records.
    const int variant = static_cast<int>(rng.Below(8));
    if (variant == 0) {
      Expect(CALL(PYX_DsComms_GetControlDataWithJoysticks, &c, nullptr), {PYX_ERR_NULL},
             "PYX_DsComms_GetControlDataWithJoysticks(control, NULL)");
      PYX_ControlData poisoned;
      Poison(poisoned);
      // A refused call must leave the other output exactly as poisoned.
      ExpectTrue(std::memcmp(&c, &poisoned, sizeof c) == 0,
                 "PYX_DsComms_GetControlDataWithJoysticks wrote the record of a refused call");
    } else if (variant == 1) {
      Expect(CALL(PYX_DsComms_GetControlDataWithJoysticks, nullptr, &j), {PYX_ERR_NULL},
             "PYX_DsComms_GetControlDataWithJoysticks(NULL, joysticks)");
    } else {
      const int32_t s = CALL(PYX_DsComms_GetControlDataWithJoysticks, &c, &j);
      if (Expect(s, {PYX_OK, PYX_NO_DATA}, "PYX_DsComms_GetControlDataWithJoysticks")) {
        if (s == PYX_NO_DATA) {
          ExpectTrue(AllZero(c) && AllZero(j),
                     "PYX_DsComms_GetControlDataWithJoysticks: PYX_NO_DATA without zeroed records");
        } else {
          CheckControlData(c, "PYX_DsComms_GetControlDataWithJoysticks");
          CheckJoysticks(j, "PYX_DsComms_GetControlDataWithJoysticks");
        }
      }
    }
  }
  {
    PYX_JoystickDescriptors d;
    Poison(d);
    // A null output in 5% of calls. PYX_ERR_NULL is then taken without comment here, though
    // CheckDocumented still checks the status.
    const int32_t s = CALL(PYX_DsComms_GetJoystickDescriptors, rng.Chance(50) ? nullptr : &d);
    // Nothing more to check after a refusal.
    if (s == PYX_ERR_NULL) {
    } else if (Expect(s, {PYX_OK, PYX_NO_DATA}, "PYX_DsComms_GetJoystickDescriptors")) {
      if (s == PYX_NO_DATA) {
        ExpectTrue(AllZero(d),
                   "PYX_DsComms_GetJoystickDescriptors: PYX_NO_DATA without a zeroed record");
      } else if (d.count > 6) {
        // The count must not exceed the six descriptor slots.
        Violation("PYX_DsComms_GetJoystickDescriptors: count %u above 6", d.count);
      } else {
        for (int i = 0; i < d.count; ++i) {
          ExpectTrue(d.descriptors[i].isGamepad <= 1,
                     "PYX_DsComms_GetJoystickDescriptors: isGamepad neither 0 nor 1");
        }
      }
    }
  }
  {
    PYX_MatchInfo m;
    Poison(m);
    // Half the calls pass a null output.
    const bool null = rng.Chance(50);
    const int32_t s = CALL(PYX_DsComms_GetMatchInfo, null ? nullptr : &m);
    if (null) {
      Expect(s, {PYX_ERR_NULL}, "PYX_DsComms_GetMatchInfo(NULL)");
    } else if (Expect(s, {PYX_OK, PYX_NO_DATA}, "PYX_DsComms_GetMatchInfo")) {
      if (s == PYX_NO_DATA)
        ExpectTrue(AllZero(m), "PYX_DsComms_GetMatchInfo: PYX_NO_DATA without a zeroed record");
      else
        ExpectTrue(m.eventNameLength <= 64, "PYX_DsComms_GetMatchInfo: eventNameLength above 64");
    }
  }
  {
    // Starts false, so only a written true passes.
    PYX_Bool valid = 0;
    Expect(CALL(PYX_DsComms_GetSystemTimeValid, &valid), {PYX_OK},
           "PYX_DsComms_GetSystemTimeValid");
    ExpectTrue(valid != 0, "PYX_DsComms_GetSystemTimeValid: the system time is always valid");
    Expect(CALL(PYX_DsComms_GetSystemTimeValid, nullptr), {PYX_ERR_NULL},
           "PYX_DsComms_GetSystemTimeValid(NULL)");
  }
}

// ---- The robot-status family ----

// What a robot-status call may return when its arguments would pass: PYX_ERR_STATE without a
// grant, 0 with one; `argumentStatus` replaces 0 when an argument test fails.
void ExpectRobotStatus(int32_t status, int32_t argumentStatus, bool grantedBefore,
                       const char* what) {
  // Outside the sim plan the main robot role is never granted, so every call is refused whatever
  // its arguments.
  if (gOptions.plan != Plan::kSim) {
    Expect(status, {PYX_ERR_STATE}, what);
  } else if (grantedBefore) {
    // With a grant known before the call, the exact status follows from the arguments alone.
    Expect(status, {argumentStatus}, what);
  } else {
    // Without a known grant, one may arrive during the call, so a refusal and the argument status
    // are both allowed.
    Expect(status, {PYX_ERR_STATE, argumentStatus}, what);
  }
  // Records a granted call for the end check of the other-identity plan.
  if (status == PYX_OK) gGrantSeen = true;
}

void CallRobotStatus(Rng& rng) {
  // Read once before the calls. A grant that arrives during them only means both statuses were
  // allowed.
  const bool granted = gGranted.load();
  // Below(3) also passes 2, a flag that is neither 0 nor 1.
  ExpectRobotStatus(CALL(PYX_DsCommsControl_SetHasUserCode, static_cast<PYX_Bool>(rng.Below(3))),
                    PYX_OK, granted, "PYX_DsCommsControl_SetHasUserCode");
  ExpectRobotStatus(
      CALL(PYX_DsCommsControl_SetHasUserCodeReady, static_cast<PYX_Bool>(rng.Below(3))), PYX_OK,
      granted, "PYX_DsCommsControl_SetHasUserCodeReady");
  {
    // 0 to 5 are in range, 6 and the negatives are not.
    static constexpr int32_t kIndexes[] = {0, 1, 5, 6, -1, INT_MIN, INT_MAX, 3};
    const int32_t index = rng.Pick(kIndexes);
    PYX_JoystickOutput out{static_cast<uint8_t>(rng.Next()),  static_cast<uint8_t>(rng.Next()),
                           static_cast<uint8_t>(rng.Next()),  static_cast<uint16_t>(rng.Next()),
                           static_cast<uint16_t>(rng.Next()), static_cast<uint16_t>(rng.Next()),
                           static_cast<uint16_t>(rng.Next())};
    const bool null = rng.Chance(150);
    // The range is tested before the pointer: index 6 with a null output expects PYX_ERR_RANGE.
    const int32_t expected = (index < 0 || index > 5) ? PYX_ERR_RANGE
                             : null                   ? PYX_ERR_NULL
                                                      : PYX_OK;
    ExpectRobotStatus(CALL(PYX_DsCommsControl_SetJoystickOutputs, index, null ? nullptr : &out),
                      expected, granted, "PYX_DsCommsControl_SetJoystickOutputs");
  }
  {
    // Rolls 0–4 give 100 to 1000 options; 5–14 pass a null pointer, with count 65535 for rolls
    // 5–7.
    const int roll = static_cast<int>(rng.Below(100));
    uint16_t count = static_cast<uint16_t>(rng.Below(8));
    if (roll < 5) count = static_cast<uint16_t>(rng.Between(100, 1000));
    const bool null = roll >= 5 && roll < 15;
    if (null && roll < 8) count = 65535;
    std::vector<PYX_OpModeOption> options(null ? 0 : count);
    for (auto& o : options) {
      o.hash = static_cast<int64_t>(rng.Next());
      // The option's text fields hold 64 bytes; a length above that is taken as 64.
      o.nameLength = static_cast<uint8_t>(rng.Below(256));  // above 64 is taken as 64
      o.groupLength = static_cast<uint8_t>(rng.Below(70));
      o.descriptionLength = static_cast<uint8_t>(rng.Below(70));
      for (size_t k = 0; k < 64; ++k) {
        o.name[k] = static_cast<char>(rng.Next());
        o.group[k] = static_cast<char>('a' + k % 26);
        o.description[k] = static_cast<char>(rng.Next());
      }
      o.textColor = static_cast<int32_t>(rng.Next());
      o.backgroundColor = static_cast<int32_t>(rng.Next());
    }
    // A null pointer with count 0 is no error, since there is nothing to read.
    const int32_t expected = null && count > 0 ? PYX_ERR_NULL : PYX_OK;
    ExpectRobotStatus(
        CALL(PYX_DsCommsControl_SetOpModeOptions, null ? nullptr : options.data(), count), expected,
        granted, "PYX_DsCommsControl_SetOpModeOptions");
  }
  ExpectRobotStatus(CALL(PYX_DsCommsControl_SetOpModeTrace, static_cast<int64_t>(rng.Next())),
                    PYX_OK, granted, "PYX_DsCommsControl_SetOpModeTrace");
  // Any text form, with up to 200 bytes in the common case.
  const TextArg ansi = RandomText(rng, 200);
  ExpectRobotStatus(CALL(PYX_DsCommsControl_WriteAnsi, ansi.Ptr()), PYX_OK, granted,
                    "PYX_DsCommsControl_WriteAnsi");
}

// ---- Starts ----

void NoteIdentityStart(int32_t status) {
  // Only a success fixes the identity.
  if (status == PYX_OK) gIdentityFixed = true;
}

void CallMainRobotApp() {
  // Read before the call, so a grant seen here was given before this call began.
  const bool grantedBefore = gGranted.load();
  const int32_t s = CALL(PYX_InitializeMainRobotApp);
  switch (gOptions.plan) {
    case Plan::kSim:
      if (grantedBefore) {
        // A repeated start after a grant must succeed again.
        Expect(s, {PYX_OK}, "PYX_InitializeMainRobotApp after a grant");
      } else {
        Expect(s, {PYX_OK, PYX_ERR_PID_DENIED}, "PYX_InitializeMainRobotApp");
      }
      if (s == PYX_OK) gGranted = true;
      // In the sim plan the identity is fixed after this call, whether or not the grant came.
      gIdentityFixed = true;
      break;
    case Plan::kOtherIdentity:
      // The identity fixed in main is not the main robot's, so this start is always refused.
      Expect(s, {PYX_ERR_STATE}, "PYX_InitializeMainRobotApp under another identity");
      break;
    case Plan::kNoServer:
      Expect(s, {PYX_ERR_PID_DENIED}, "PYX_InitializeMainRobotApp without a server");
      // Without a server the start times out, but the identity is fixed all the same.
      gIdentityFixed = true;
      break;
  }
}

void CallStarts(Rng& rng, bool firstPass) {
  // The server first, as a robot program on a PC starts it.
  if (gOptions.plan != Plan::kNoServer) {
    // Set before the call; see gSimCalled.
    gSimCalled = true;
    const int32_t s = CALL(PYX_SimSystemServer_Initialize);
    Expect(s, {PYX_OK}, "PYX_SimSystemServer_Initialize");
    if (s == PYX_OK) gSimStarted = true;
  }
  // The client's start with an identity: invalid records, the plan's identity, another one once
  // the identity is fixed.
  {
    // 0 is a null record, 1 an empty one, 2 another identity once one is fixed; 3 to 5, and 2
    // before that, start with the plan's identity.
    const int roll = static_cast<int>(rng.Below(6));
    if (roll == 0) {
      Expect(CALL(PYX_Initialize, nullptr), {PYX_ERR_NULL}, "PYX_Initialize(NULL)");
    } else if (roll == 1) {
      // Null data, null data with a length, and data of length 0 each mean an empty identity.
      static constexpr PYX_String kEmpty[] = {{nullptr, 0}, {nullptr, 7}, {"abc", 0}};
      const PYX_String record = rng.Pick(kEmpty);
      Expect(CALL(PYX_Initialize, &record), {PYX_ERR_NULL}, "PYX_Initialize(empty identity)");
    } else if (roll == 2 && gIdentityFixed.load()) {
      // Within the identity's limit, so that only the identity differs.
      TextArg other = TextOf(gIdentity->substr(0, PYX_MAX_IDENTITY_BYTES / 2) + "-other" +
                             std::to_string(rng.Below(100)));
      Expect(CALL(PYX_Initialize, other.Ptr()), {PYX_ERR_STATE},
             "PYX_Initialize(another identity)");
    } else {
      // Set before the call; see gStartCalled.
      gStartCalled = true;
      const TextArg same = TextOf(*gIdentity);
      const int32_t s = CALL(PYX_Initialize, same.Ptr());
      Expect(s, {PYX_OK}, "PYX_Initialize(the identity of the plan)");
      NoteIdentityStart(s);
    }
  }
  // The main robot start takes up to 3 s when it is not granted: without a server, only the
  // first thread's first pass (the first two's, so that two starts meet, with the latency probe)
  // and a rare later call make one.
  const bool mayWait = gOptions.plan == Plan::kNoServer;
  const int firstStarters = ProbeOn(kCallLatency) ? 2 : 1;
  // With a server every call makes the start. Without one, only the first pass of the first one or
  // two threads starts, plus 2 in 1000 later calls.
  if (!mayWait || (firstPass && tThread < firstStarters) || rng.Chance(2)) {
    // Under the other identity this start is refused, so it does not count as a start for
    // WaitForSystemServer's check.
    if (gOptions.plan != Plan::kOtherIdentity) gStartCalled = true;
    CallMainRobotApp();
  }
  Expect(CALL(PYX_InitializeAllSubscribers), {PYX_OK}, "PYX_InitializeAllSubscribers");
  {
    // The accepted versions end at 12; the values cover both sides and the extremes.
    static constexpr uint32_t kVersions[] = {0, 1, 11, 12, 13, 100, UINT32_MAX};
    const uint32_t version = rng.Pick(kVersions);
    const PYX_Bool ok = CALL(PYX_CheckApiVersion, version);
    ExpectTrue((ok != 0) == (version <= 12), "PYX_CheckApiVersion: true exactly up to version 12");
  }
}

// ---- Strings and build information ----

void CallStrings(Rng& rng) {
  {
    // Asks for 10 bytes with no record to fill; the export must return null.
    ExpectTrue(CALL(PYX_AllocateString, nullptr, 10) == nullptr,
               "PYX_AllocateString(NULL, 10) is not NULL");
    PYX_String s{"poison", 6};
    // Size 0 still returns a non-null pointer, while the record is set to {NULL, 0}.
    char* empty = CALL(PYX_AllocateString, &s, 0);
    ExpectTrue(empty != nullptr && s.data == nullptr && s.length == 0,
               "PYX_AllocateString(out, 0) must give {NULL, 0} and a non-null text");
    // In 2% of calls the block is 64 to 256 KiB, otherwise 1 to 300 bytes.
    const size_t length = rng.Chance(20) ? rng.Between(65536, 262144) : rng.Between(1, 300);
    char* bytes = CALL(PYX_AllocateString, &s, length);
    ExpectTrue(bytes != nullptr && s.data == bytes && s.length == length,
               "PYX_AllocateString: the record names the block");
    // Writes the whole block, so a block shorter than its record says shows up under the
    // sanitizers.
    if (bytes != nullptr) std::memset(bytes, 'q', length);
    CALL(PYX_FreeString, &s);
    // Freeing a null record, and a {NULL, 0} record, must both be accepted.
    CALL(PYX_FreeString, nullptr);
    PYX_String none{nullptr, 0};
    CALL(PYX_FreeString, &none);
  }
  {
    const size_t count = rng.Below(6);
    // Count 0 is included, and the array must still be non-null.
    PYX_String* array = CALL(PYX_AllocateStringArray, count);
    ExpectTrue(array != nullptr, "PYX_AllocateStringArray returned NULL");
    if (array != nullptr) {
      for (size_t i = 0; i < count; ++i) {
        // Even slots get blocks and odd slots {NULL, 0}, so FreeStringArray meets both forms in
        // one array.
        if (i % 2 == 0) {
          char* b = CALL(PYX_AllocateString, &array[i], i + 1);
          if (b != nullptr) std::memset(b, 'a', i + 1);
        } else {
          array[i] = PYX_String{nullptr, 0};
        }
      }
      CALL(PYX_FreeStringArray, array, count);
    }
    // A null array with a count must be accepted.
    CALL(PYX_FreeStringArray, nullptr, 3);
  }
  {
    PYX_String s{"poison", 6};
    // InitString only points the record at the given text.
    CALL(PYX_InitString, &s, "robot");
    ExpectTrue(View(s) == "robot", "PYX_InitString does not name the text");
    CALL(PYX_InitString, &s, nullptr);
    ExpectTrue(s.data == nullptr && s.length == 0, "PYX_InitString(out, NULL) must give {NULL, 0}");
    // The null-record forms are called only to see that they return.
    CALL(PYX_InitString, nullptr, "x");
    static const char kBytes[] = "abcdef";
    CALL(PYX_InitStringWithLength, &s, kBytes, 3);
    ExpectTrue(s.data == kBytes && s.length == 3,
               "PYX_InitStringWithLength does not name the bytes");
    // Null data with length 5 must give {NULL, 0}.
    CALL(PYX_InitStringWithLength, &s, nullptr, 5);
    ExpectTrue(s.data == nullptr && s.length == 0,
               "PYX_InitStringWithLength(NULL data) must give {NULL, 0}");
    // A length of 0 with data also gives {NULL, 0}, the one form of the empty string.
    CALL(PYX_InitStringWithLength, &s, kBytes, 0);
    ExpectTrue(s.data == nullptr && s.length == 0,
               "PYX_InitStringWithLength(length 0) must give {NULL, 0}");
    CALL(PYX_InitStringWithLength, nullptr, kBytes, 2);
  }
  {
    const char* stamp = CALL(PYX_GetBuildTimestamp);
    bool ok = stamp != nullptr && std::strlen(stamp) == 20;
    // 'd' stands for a digit; every other character must match exactly.
    static constexpr char kShape[] = "dddd-dd-ddTdd:dd:ddZ";
    for (int i = 0; ok && i < 20; ++i) {
      ok = kShape[i] == 'd' ? (stamp[i] >= '0' && stamp[i] <= '9') : stamp[i] == kShape[i];
    }
    ExpectTrue(ok, "PYX_GetBuildTimestamp is not YYYY-MM-DDTHH:MM:SSZ");
    const char* hash = CALL(PYX_GetGitHash);
    // Exactly 40 characters, each a digit or a lowercase letter a to f.
    ok = hash != nullptr && std::strlen(hash) == 40;
    for (int i = 0; ok && i < 40; ++i) {
      ok = (hash[i] >= '0' && hash[i] <= '9') || (hash[i] >= 'a' && hash[i] <= 'f');
    }
    ExpectTrue(ok, "PYX_GetGitHash is not 40 lowercase hexadecimal digits");
  }
}

// ---- Console ----

void CallConsole(Rng& rng) {
  const TextArg line = RandomText(rng, 120);
  Expect(CALL(PYX_Console_WriteLine, line.Ptr()), {PYX_OK}, "PYX_Console_WriteLine");
  // The stack text uses 12000 as its small bound, so it is often much longer than the others.
  const TextArg details = RandomText(rng, 200), location = RandomText(rng, 60),
                stack = RandomText(rng, 12000);
  static constexpr int32_t kCodes[] = {0, -1, 1, INT_MIN, INT_MAX, 44};
  Expect(CALL(PYX_Console_WriteError, static_cast<PYX_Bool>(rng.Below(3)), rng.Pick(kCodes),
              details.Ptr(), location.Ptr(), stack.Ptr()),
         {PYX_OK}, "PYX_Console_WriteError");
  // A crash report on every first pass, then in 1 of 5 calls.
  if (tFirstPass || rng.Chance(200)) {
    Expect(CALL(PYX_Console_WriteProgramCrash, details.Ptr(), location.Ptr(), stack.Ptr()),
           {PYX_OK}, "PYX_Console_WriteProgramCrash");
  }
}

// ---- Alerts ----

struct OwnAlert {
  PYX_Alert* alert = nullptr;
  // As given to create; a level is stored clamped.
  std::string group, name, text;
  int32_t level = 0;
  // The activation last set; CheckAlertCopies compares the library's copies with it.
  bool active = false;
  // The first activation time seen while active. Later readings must match it until the alert is
  // switched off.
  int64_t activeSince = 0;  // 0 until seen while active
};

// The level as the library keeps it: 300 becomes 255 and -5 becomes 0.
int32_t ClampLevel(int32_t level) { return std::clamp(level, 0, 255); }

std::string AlertKey(std::string_view group, int32_t level, std::string_view name) {
  // The path that makes an alert unique: group "Drive#2", level 1 and name "Arm#2" give
  // "Drive#2/1/Arm#2". Levels are clamped first, so -5 and 0 give one path.
  return std::string(group) + "/" + std::to_string(ClampLevel(level)) + "/" + std::string(name);
}

void CheckAlertCopies(OwnAlert& a, Rng& rng) {
  {
    PYX_Bool out = 0x5A;
    Expect(CALL(PYX_Alert_IsAlertActive, a.alert, &out), {PYX_OK}, "PYX_Alert_IsAlertActive");
    // Any non-zero flag counts as active, so the boolean value is compared.
    ExpectTrue((out != 0) == a.active,
               "PYX_Alert_IsAlertActive differs from the last activation set");
    int32_t level = -1;
    Expect(CALL(PYX_Alert_GetAlertLevel, a.alert, &level), {PYX_OK}, "PYX_Alert_GetAlertLevel");
    ExpectTrue(level == a.level, "PYX_Alert_GetAlertLevel differs from the clamped level");
  }
  {
    PYX_String text{"poison", 6};
    if (Expect(CALL(PYX_Alert_GetAlertText, a.alert, &text), {PYX_OK}, "PYX_Alert_GetAlertText") &&
        CheckHandedOut(text, "PYX_Alert_GetAlertText")) {
      ExpectTrue(View(text) == a.text, "PYX_Alert_GetAlertText differs from the text set");
      CALL(PYX_FreeString, &text);
    }
  }
  {
    // The caller's allocator fails on the first call or succeeds.
    const int failAt = rng.Chance(300) ? 1 : 0;
    ResetAllocator(failAt);
    PYX_String text{"poison", 6};
    const int32_t s = CALL(PYX_Alert_GetAlertTextExternalAlloc, a.alert, &text, &DriverAllocate);
    ExpectTrue(!tAllocZeroAsked, "an ExternalAlloc export asked the allocator for 0 bytes");
    // An empty text allocates nothing, so a failing allocator never comes into play and the call
    // must succeed.
    if (failAt == 1 && !a.text.empty()) {
      Expect(s, {PYX_ERR_ALLOC}, "PYX_Alert_GetAlertTextExternalAlloc with a failing allocator");
      // A failed call must leave the record as it was: still {"poison", 6}.
      ExpectTrue(text.data != nullptr && View(text) == "poison",
                 "PYX_Alert_GetAlertTextExternalAlloc changed the record of a failed call");
    } else if (Expect(s, {PYX_OK}, "PYX_Alert_GetAlertTextExternalAlloc") &&
               CheckHandedOut(text, "PYX_Alert_GetAlertTextExternalAlloc")) {
      ExpectTrue(View(text) == a.text,
                 "PYX_Alert_GetAlertTextExternalAlloc differs from the text set");
      // One allocation for a non-empty text, none for an empty one.
      ExpectTrue(tAllocCalls == (a.text.empty() ? 0 : 1),
                 "PYX_Alert_GetAlertTextExternalAlloc: one allocation per non-empty text");
      // The block came from DriverAllocate, that is from malloc, so it goes back with free and not
      // through the library.
      std::free(const_cast<char*>(text.data));
    }
  }
  {
    PYX_AlertInfo info;
    Poison(info);
    if (Expect(CALL(PYX_Alert_GetAlertInfo, a.alert, &info), {PYX_OK}, "PYX_Alert_GetAlertInfo")) {
      const bool forms = CheckHandedOut(info.text, "PYX_Alert_GetAlertInfo") &&
                         CheckHandedOut(info.group, "PYX_Alert_GetAlertInfo") &&
                         CheckHandedOut(info.name, "PYX_Alert_GetAlertInfo");
      if (forms) {
        ExpectTrue(View(info.text) == a.text && View(info.group) == a.group &&
                       View(info.name) == a.name && info.level == a.level,
                   "PYX_Alert_GetAlertInfo differs from what was set");
        // activeSince is non-zero exactly while the alert is active.
        ExpectTrue((info.activeSince != 0) == a.active,
                   "PYX_Alert_GetAlertInfo: activeSince is 0 exactly while inactive");
        if (a.active) {
          // The first active reading sets the remembered time; later ones must equal it while the
          // alert stays active.
          if (a.activeSince == 0) a.activeSince = info.activeSince;
          ExpectTrue(info.activeSince == a.activeSince,
                     "PYX_Alert_GetAlertInfo: a repeated activation changed the activation time");
        }
        CALL(PYX_FreeString, &info.text);
        CALL(PYX_FreeString, &info.group);
        CALL(PYX_FreeString, &info.name);
      }
    }
  }
  {
    // Fail at the text, the group, the name or not at all; only non-empty texts allocate.
    const int failAt = static_cast<int>(rng.Below(5));
    ResetAllocator(failAt);
    PYX_AlertInfo info;
    Poison(info);
    PYX_AlertInfo before = info;
    const int32_t s = CALL(PYX_Alert_GetAlertInfoExternalAlloc, a.alert, &info, &DriverAllocate);
    ExpectTrue(!tAllocZeroAsked, "an ExternalAlloc export asked the allocator for 0 bytes");
    // The order in which the export fills the fields: text, group, name.
    const std::string_view fields[] = {a.text, a.group, a.name};
    int allocations = 0, failedField = -1;
    // Counts only non-empty fields, as only those allocate; failAt 4, or one past their number,
    // fails nothing.
    for (int f = 0; f < 3 && failedField < 0; ++f) {
      if (fields[f].empty()) continue;
      if (++allocations == failAt) failedField = f;
    }
    PYX_String* records[] = {&info.text, &info.group, &info.name};
    PYX_String* beforeRecords[] = {&before.text, &before.group, &before.name};
    // The status and every field are checked against what the caller knows.
    if (failedField >= 0) {
      Expect(s, {PYX_ERR_ALLOC}, "PYX_Alert_GetAlertInfoExternalAlloc with a failing allocator");
      bool ok = info.level == before.level && info.activeSince == before.activeSince;
      for (int f = 0; f < 3; ++f) {
        // Fields before the failed one are set and now belong to the caller; the failed one and
        // those after keep their poisoned bytes.
        if (f < failedField) {
          ok = ok && View(*records[f]) == fields[f];
          if (!fields[f].empty()) std::free(const_cast<char*>(records[f]->data));
        } else {
          ok = ok && std::memcmp(records[f], beforeRecords[f], sizeof(PYX_String)) == 0;
        }
      }
      ExpectTrue(ok,
                 "PYX_Alert_GetAlertInfoExternalAlloc: a failed call must set the fields "
                 "before the failing one and keep the others");
    } else if (Expect(s, {PYX_OK}, "PYX_Alert_GetAlertInfoExternalAlloc")) {
      // On success every field must match, level and activation included.
      bool ok = info.level == a.level && (info.activeSince != 0) == a.active;
      for (int f = 0; f < 3; ++f) {
        ok = ok && CheckHandedOut(*records[f], "PYX_Alert_GetAlertInfoExternalAlloc") &&
             View(*records[f]) == fields[f];
        if (records[f]->data != nullptr) std::free(const_cast<char*>(records[f]->data));
      }
      ExpectTrue(ok, "PYX_Alert_GetAlertInfoExternalAlloc differs from what was set");
    }
  }
}

std::string RandomAlertPart(Rng& rng, int thread, bool contested) {
  static constexpr const char* kParts[] = {"", "Drive", "Arm", "\xC3\xA9lan", "a/b", "  "};
  // The plain parts include an empty one, a slash, a two-byte sequence and spaces.
  std::string part = kParts[rng.Below(std::size(kParts))];
  // A thread suffix such as "#3" keeps the path to this thread. Contested parts go without one, so
  // threads compete for the same paths.
  if (!contested) part += "#" + std::to_string(thread);
  // 3% of parts get random bytes, which may make the name invalid UTF-8 or push it past the length
  // limit.
  if (rng.Chance(30)) part += RandomBytes(rng, rng.Below(300));
  // With the long-names probe, 2% of parts grow past PYX_MAX_NAME_BYTES and must be refused.
  if (ProbeOn(kLongNames) && rng.Chance(20)) part += std::string(5000, 'n');
  return part;
}

void CallOwnAlerts(Rng& rng, std::vector<OwnAlert>& mine) {
  // Levels inside the range and past both ends, all clamped to 0 to 255.
  static constexpr int32_t kLevels[] = {-5, 0, 1, 2, 255, 300, INT_MIN, INT_MAX};
  // The cap on the alerts one thread owns at once.
  static constexpr size_t kMaxOwn = 8;
  // Create: with a null out, on a path of this thread's, on a path every thread uses.
  {
    // With a null out pointer the call must be refused, whatever the texts.
    const TextArg g = RandomText(rng), n = RandomText(rng), t = RandomText(rng);
    Expect(CALL(PYX_Alert_CreateAlert, g.Ptr(), n.Ptr(), t.Ptr(), 1, nullptr), {PYX_ERR_NULL},
           "PYX_Alert_CreateAlert(out NULL)");
  }
  if (mine.size() < kMaxOwn) {
    const bool contested = rng.Chance(200);
    // `again` reuses another alert's path on purpose. Its level turns 0 into -7 and 255 into 1000,
    // which clamp back to the same values, so only the raw level differs and the call must return
    // PYX_ERR_BUSY.
    const bool again = !mine.empty() && rng.Chance(150);
    OwnAlert a;
    if (again) {
      const OwnAlert& other = mine[rng.Below(mine.size())];
      a.group = other.group;
      a.name = other.name;
      a.level = other.level == 0 ? -7 : other.level == 255 ? 1000 : other.level;
    } else {
      a.group = RandomAlertPart(rng, tThread, contested);
      a.name = RandomAlertPart(rng, tThread, contested);
      a.level = rng.Pick(kLevels);
      // In 2% of cases the group and name are filled to exactly the limit; this is skipped when
      // the group already uses half the limit.
      if (ProbeOn(kLongNames) && !contested && rng.Chance(20) &&
          a.group.size() < PYX_MAX_NAME_BYTES / 2) {
        // Group and name together at their limit, in two-byte sequences: taken.
        a.name = "#" + std::to_string(tThread) + " ";
        while (a.group.size() + a.name.size() + 2 <= PYX_MAX_NAME_BYTES) a.name += "\xC3\xA9";
        // The loop leaves room for two-byte sequences only, so the resize adds at most one 'n' and
        // never cuts a sequence.
        a.name.resize(PYX_MAX_NAME_BYTES - a.group.size(), 'n');
      }
    }
    const TextArg text = RandomText(rng, 100);
    // The text the library should hand back, the empty text for the null forms.
    a.text = std::string(text.Meaning());
    const TextArg group = TextOf(a.group), name = TextOf(a.name);
    // An empty group or name may come as a null record or null data.
    const PYX_String nullData{nullptr, 3};
    const PYX_String* groupArg = a.group.empty() && rng.Chance(500) ? &nullData : group.Ptr();
    const PYX_String* nameArg = a.name.empty() && rng.Chance(500) ? nullptr : name.Ptr();
    // A sentinel that is neither null nor a real alert, so the checks can tell an untouched out
    // pointer from one set to NULL.
    PYX_Alert* out = reinterpret_cast<PYX_Alert*>(0x1);
    const int32_t s = CALL(PYX_Alert_CreateAlert, groupArg, nameArg, text.Ptr(), a.level, &out);
    // Clamped after the call, so the raw level goes to the library and the clamped one to the key
    // and to later comparisons.
    a.level = ClampLevel(a.level);
    const std::string key = AlertKey(a.group, a.level, a.name);
    // Looks among this thread's alerts only; contested paths held by other threads are allowed for
    // below.
    const bool ownsPath = std::any_of(mine.begin(), mine.end(), [&](const OwnAlert& o) {
      return AlertKey(o.group, o.level, o.name) == key;
    });
    // Invalid names are tested first, then this thread's own paths, then free paths; a contested
    // path may be taken by another thread.
    if (!NameAccepted(a.group, a.name)) {
      Expect(s, {PYX_ERR_VALUE},
             "PYX_Alert_CreateAlert with a group and name too long together or not UTF-8");
    } else if (ownsPath) {
      Expect(s, {PYX_ERR_BUSY}, "PYX_Alert_CreateAlert on a path this thread's alert owns");
    } else if (!contested) {
      Expect(s, {PYX_OK}, "PYX_Alert_CreateAlert on a free path");
    } else {
      Expect(s, {PYX_OK, PYX_ERR_BUSY}, "PYX_Alert_CreateAlert on a contested path");
    }
    // Both refusals must set the out pointer to NULL.
    if (s == PYX_ERR_BUSY || s == PYX_ERR_VALUE) {
      ExpectTrue(out == nullptr, "PYX_Alert_CreateAlert: a refusal must set *out to NULL");
    } else if (s == PYX_OK) {
      // Success must replace the sentinel with a real alert.
      if (out == nullptr || out == reinterpret_cast<PYX_Alert*>(0x1)) {
        Violation("PYX_Alert_CreateAlert returned 0 without an alert");
      } else {
        a.alert = out;
        mine.push_back(std::move(a));
      }
    }
  }
  // Creates may have been refused, leaving nothing to work on.
  if (mine.empty()) return;
  OwnAlert& a = mine[rng.Below(mine.size())];
  // Text, activation and every getter.
  if (tFirstPass || rng.Chance(600)) {
    const TextArg text = RandomText(rng, 100);
    Expect(CALL(PYX_Alert_SetAlertText, a.alert, text.Ptr()), {PYX_OK}, "PYX_Alert_SetAlertText");
    a.text = std::string(text.Meaning());
  }
  if (tFirstPass || rng.Chance(600)) {
    // Half the calls switch the alert on, with any flag from 1 to 255.
    const bool active = rng.Chance(500);
    const PYX_Bool flag = active ? static_cast<PYX_Bool>(rng.Between(1, 255)) : 0;
    Expect(CALL(PYX_Alert_SetAlertActive, a.alert, flag), {PYX_OK}, "PYX_Alert_SetAlertActive");
    // Switching off forgets the activation time; the next activation may bring a new one.
    if (!active) a.activeSince = 0;
    a.active = active;
  }
  // Reads every copy after the changes, while only this thread touches this alert.
  CheckAlertCopies(a, rng);
  // Null arguments.
  {
    PYX_Bool b = 0;
    int32_t level = 0;
    PYX_String text{};
    PYX_AlertInfo info{};
    Expect(CALL(PYX_Alert_IsAlertActive, a.alert, nullptr), {PYX_ERR_NULL},
           "PYX_Alert_IsAlertActive(alert, NULL)");
    Expect(CALL(PYX_Alert_GetAlertLevel, a.alert, nullptr), {PYX_ERR_NULL},
           "PYX_Alert_GetAlertLevel(alert, NULL)");
    Expect(CALL(PYX_Alert_GetAlertText, a.alert, nullptr), {PYX_ERR_NULL},
           "PYX_Alert_GetAlertText(alert, NULL)");
    Expect(CALL(PYX_Alert_GetAlertTextExternalAlloc, a.alert, &text, nullptr), {PYX_ERR_NULL},
           "PYX_Alert_GetAlertTextExternalAlloc(alert, text, NULL)");
    Expect(CALL(PYX_Alert_GetAlertInfoExternalAlloc, a.alert, &info, nullptr), {PYX_ERR_NULL},
           "PYX_Alert_GetAlertInfoExternalAlloc(alert, info, NULL)");
    Expect(CALL(PYX_Alert_GetAlertInfo, a.alert, nullptr), {PYX_ERR_NULL},
           "PYX_Alert_GetAlertInfo(alert, NULL)");
    Expect(CALL(PYX_Alert_DestroyAlert, nullptr), {PYX_ERR_NULL}, "PYX_Alert_DestroyAlert(NULL)");
    Expect(CALL(PYX_Alert_SetAlertText, nullptr, nullptr), {PYX_ERR_NULL},
           "PYX_Alert_SetAlertText(NULL)");
    Expect(CALL(PYX_Alert_SetAlertActive, nullptr, 1), {PYX_ERR_NULL},
           "PYX_Alert_SetAlertActive(NULL)");
    Expect(CALL(PYX_Alert_IsAlertActive, nullptr, &b), {PYX_ERR_NULL},
           "PYX_Alert_IsAlertActive(NULL)");
    Expect(CALL(PYX_Alert_GetAlertLevel, nullptr, &level), {PYX_ERR_NULL},
           "PYX_Alert_GetAlertLevel(NULL)");
    Expect(CALL(PYX_Alert_GetAlertText, nullptr, &text), {PYX_ERR_NULL},
           "PYX_Alert_GetAlertText(NULL)");
    Expect(CALL(PYX_Alert_GetAlertInfo, nullptr, &info), {PYX_ERR_NULL},
           "PYX_Alert_GetAlertInfo(NULL)");
    // Placed here so that every pass of this family calls it once.
    Expect(CALL(PYX_PCM_Tokenize), {PYX_OK}, "PYX_PCM_Tokenize");
  }
  // Destroy one now and then; its path is free again for this thread.
  if (rng.Chance(250) || mine.size() >= kMaxOwn) {
    const size_t victim = rng.Below(mine.size());
    Expect(CALL(PYX_Alert_DestroyAlert, mine[victim].alert), {PYX_OK}, "PYX_Alert_DestroyAlert");
    mine.erase(mine.begin() + static_cast<ptrdiff_t>(victim));
  }
}

void CallSharedAlert(Rng& rng) {
  // All threads and the callback share these alerts, so only statuses and membership of the text
  // can be checked, never exact values.
  PYX_Alert* alert = gShared[rng.Below(kSharedAlerts)];
  // Null only if main's create failed or after main has destroyed them.
  if (alert == nullptr) return;
  if (tFirstPass || rng.Chance(300)) {
    const TextArg text = TextOf(gSharedTexts[rng.Below(kSharedTextCount)]);
    Expect(CALL(PYX_Alert_SetAlertText, alert, text.Ptr()), {PYX_OK},
           "PYX_Alert_SetAlertText (shared)");
  }
  Expect(CALL(PYX_Alert_SetAlertActive, alert, static_cast<PYX_Bool>(rng.Below(2))), {PYX_OK},
         "PYX_Alert_SetAlertActive (shared)");
  PYX_Bool active = 0;
  Expect(CALL(PYX_Alert_IsAlertActive, alert, &active), {PYX_OK},
         "PYX_Alert_IsAlertActive (shared)");
  PYX_String text{};
  if (Expect(CALL(PYX_Alert_GetAlertText, alert, &text), {PYX_OK},
             "PYX_Alert_GetAlertText (shared)") &&
      CheckHandedOut(text, "PYX_Alert_GetAlertText (shared)")) {
    CheckSharedText(View(text), "PYX_Alert_GetAlertText (shared)");
    CALL(PYX_FreeString, &text);
  }
}

// A burst of creates and destroys on paths of their own.
void AlertBurst(Rng& rng) {
  std::vector<PYX_Alert*> alerts;
  for (int i = 0; i < 3000; ++i) {
    // Names of their own per thread and index, so every create in the burst must succeed.
    const std::string name = "burst#" + std::to_string(tThread) + "#" + std::to_string(i);
    const TextArg n = TextOf(name), g = TextOf("Burst");
    PYX_Alert* out = nullptr;
    // A null text, for the create form without one.
    if (Expect(CALL(PYX_Alert_CreateAlert, g.Ptr(), n.Ptr(), nullptr,
                    static_cast<int32_t>(rng.Below(3)), &out),
               {PYX_OK}, "PYX_Alert_CreateAlert (burst)")) {
      alerts.push_back(out);
    }
  }
  for (PYX_Alert* alert : alerts) {
    Expect(CALL(PYX_Alert_DestroyAlert, alert), {PYX_OK}, "PYX_Alert_DestroyAlert (burst)");
  }
}

// ---- SmartIO ----

// Opens a channel this thread holds (both of a quadrature pair), calls its getters and setters
// with exact expectations, and closes it again.
void CallHeldChannel(Rng& rng) {
  // Picks a mode and a channel. Quadrature needs an even channel and takes the one above it too.
  int32_t mode = rng.Pick(kValidModes);
  int32_t channel = static_cast<int32_t>(rng.Below(kHeldChannels));
  // Channel 0 or 2, so the pair is 0–1 or 2–3, all among the locked channels.
  if (mode == PYX_SmartIoMode_Quadrature) channel = static_cast<int32_t>(rng.Below(2)) * 2;
  const int32_t partner = mode == PYX_SmartIoMode_Quadrature ? channel + 1 : -1;
  // try_lock skips the turn instead of waiting, so threads never block each other over channels.
  std::unique_lock first(gChannelLock[channel], std::try_to_lock);
  if (!first.owns_lock()) return;
  std::unique_lock<std::mutex> second;
  if (partner >= 0) {
    second = std::unique_lock(gChannelLock[partner], std::try_to_lock);
    // Returning also releases the first lock.
    if (!second.owns_lock()) return;
  }
  // Closed: every channel export says so (each of them in the first pass, one later).
  {
    // The first pass checks every getter and setter on the closed channel; later passes check one
    // of each.
    const size_t g0 = tFirstPass ? 0 : rng.Below(std::size(kGetters));
    const size_t g1 = tFirstPass ? std::size(kGetters) : g0 + 1;
    for (size_t g = g0; g < g1; ++g) {
      int32_t value = 0x5A5A5A5A;
      Expect(CallGetter(kGetters[g].getter, channel, &value), {PYX_ERR_NOT_OPEN},
             "a SmartIO getter on a closed channel");
    }
    const size_t s0 = tFirstPass ? 0 : rng.Below(std::size(kSetters));
    const size_t s1 = tFirstPass ? std::size(kSetters) : s0 + 1;
    for (size_t k = s0; k < s1; ++k) {
      Expect(CallSetter(kSetters[k].setter, channel, rng.Pick(kEdgeValues)), {PYX_ERR_NOT_OPEN},
             "a SmartIO setter on a closed channel");
    }
    // Closing a closed channel is accepted.
    Expect(CALL(PYX_SmartIO_Close, channel), {PYX_OK}, "PYX_SmartIO_Close on a closed channel");
  }
  // If the open fails, the channel is closed again, so the next holder finds it in the state it
  // expects.
  if (!Expect(CALL(PYX_SmartIO_InitializeMode, channel, mode), {PYX_OK},
              "PYX_SmartIO_InitializeMode on a closed channel")) {
    CALL(PYX_SmartIO_Close, channel);
    return;
  }
  {
    const int32_t again = rng.Pick(kValidModes);
    // On an open channel a second open is PYX_ERR_BUSY, except quadrature on an odd channel: that
    // value test comes first and gives PYX_ERR_VALUE.
    const bool oddQuad = again == PYX_SmartIoMode_Quadrature && channel % 2 == 1;
    Expect(CALL(PYX_SmartIO_InitializeMode, channel, again),
           {oddQuad ? PYX_ERR_VALUE : PYX_ERR_BUSY},
           "PYX_SmartIO_InitializeMode on an open channel");
  }
  if (partner >= 0) {
    // The partner belongs to the pair: opening it is busy, and its getters and setters report the
    // wrong state.
    Expect(CALL(PYX_SmartIO_InitializeMode, partner, PYX_SmartIoMode_DigitalInput), {PYX_ERR_BUSY},
           "PYX_SmartIO_InitializeMode on the partner of a quadrature pair");
    int32_t value = 0;
    Expect(CallGetter(kGetters[rng.Below(std::size(kGetters))].getter, partner, &value),
           {PYX_ERR_STATE}, "a SmartIO getter on the partner of a quadrature pair");
    Expect(CallSetter(kSetters[rng.Below(std::size(kSetters))].setter, partner, 5), {PYX_ERR_STATE},
           "a SmartIO setter on the partner of a quadrature pair");
  }
  // Between 1 and 12 getter or setter calls on the open channel, about half of each.
  const int steps = static_cast<int>(rng.Between(1, 12));
  for (int i = 0; i < steps; ++i) {
    if (rng.Chance(500)) {
      const GetterInfo& g = kGetters[rng.Below(std::size(kGetters))];
      const bool null = rng.Chance(100);
      int32_t value = 0x5A5A5A5A;
      const int32_t s = CallGetter(g.getter, channel, null ? nullptr : &value);
      // The state test comes before the null test, so a getter of another mode reports
      // PYX_ERR_STATE even with a null output.
      if (!Contains(g.modes, mode)) {
        Expect(s, {PYX_ERR_STATE}, "a SmartIO getter of another mode");
      } else if (null) {
        Expect(s, {PYX_ERR_NULL}, "a SmartIO getter with a null output");
      } else if (Expect(s, {PYX_OK, PYX_NO_DATA}, "a SmartIO getter of the channel's mode") &&
                 s == PYX_NO_DATA) {
        ExpectTrue(value == 0, "a SmartIO getter returned PYX_NO_DATA without zeroing its output");
      }
    } else {
      const SetterInfo& setter = kSetters[rng.Below(std::size(kSetters))];
      const int32_t value =
          rng.Chance(500) ? rng.Pick(kEdgeValues) : static_cast<int32_t>(rng.Between(0, 300));
      const int32_t s = CallSetter(setter.setter, channel, value);
      if (!Contains(setter.modes, mode)) {
        Expect(s, {PYX_ERR_STATE}, "a SmartIO setter of another mode");
        continue;
      }
      const bool inRange =
          setter.low > setter.high || (value >= setter.low && value <= setter.high);
      // An accepted edge or direction switch changes the mode, so later expectations use the new
      // one.
      if (Expect(s, {inRange ? PYX_OK : PYX_ERR_VALUE}, "a SmartIO setter of the channel's mode")) {
        const bool flag = static_cast<PYX_Bool>(value) != 0;
        // An edge flag of 1 moves the channel to mode 5, a flag of 0 to mode 6; direction moves it
        // between 0 and 1.
        if (setter.setter == Setter::kEdge) mode = flag ? 5 : 6;
        if (setter.setter == Setter::kDirection) mode = flag ? 0 : 1;
      }
    }
  }
  // Half the pairs are closed through the partner, which must close both channels.
  const int32_t closeOn = partner >= 0 && rng.Chance(500) ? partner : channel;
  Expect(CALL(PYX_SmartIO_Close, closeOn), {PYX_OK}, "PYX_SmartIO_Close");
  // After the close, both channels must report PYX_ERR_NOT_OPEN.
  int32_t value = 0;
  Expect(CallGetter(Getter::kAnalog, channel, &value), {PYX_ERR_NOT_OPEN},
         "a SmartIO getter after close");
  if (partner >= 0) {
    Expect(CallGetter(Getter::kAnalog, partner, &value), {PYX_ERR_NOT_OPEN},
           "a SmartIO getter on the partner after the pair's close");
  }
}

void CallSmartIo(Rng& rng) {
  CallHeldChannel(rng);
  // Anyone's channel 5, channels out of range, and calls on any channel that change no state.
  {
    // 2 in 10 calls pass an invalid mode.
    const int32_t mode = rng.Chance(200) ? rng.Pick(kInvalidModes) : rng.Pick(kValidModes);
    const int32_t s = CALL(PYX_SmartIO_InitializeMode, 5, mode);
    // Invalid modes give PYX_ERR_STATE, quadrature on odd channel 5 gives PYX_ERR_VALUE, and a
    // valid mode may find the channel already open.
    if (!Contains({0, 1, 2, 3, 4, 5, 6, 7, 13}, mode)) {
      Expect(s, {PYX_ERR_STATE}, "PYX_SmartIO_InitializeMode(5, not a mode)");
    } else if (mode == PYX_SmartIoMode_Quadrature) {
      Expect(s, {PYX_ERR_VALUE}, "PYX_SmartIO_InitializeMode(5, quadrature)");
    } else {
      Expect(s, {PYX_OK, PYX_ERR_BUSY}, "PYX_SmartIO_InitializeMode(5, mode)");
    }
    // Whether the switch is accepted depends on channel 5's unknown mode, so any state status is
    // allowed.
    const int32_t switched =
        rng.Chance(500)
            ? CALL(PYX_SmartIO_SwitchDirection, 5, static_cast<PYX_Bool>(rng.Below(2)))
            : CALL(PYX_SmartIO_SwitchCounterEdge, 5, static_cast<PYX_Bool>(rng.Below(2)));
    Expect(switched, {PYX_OK, PYX_ERR_NOT_OPEN, PYX_ERR_STATE}, "a SmartIO switch on channel 5");
    // Half the turns close channel 5, so later opens sometimes find it free.
    if (rng.Chance(500)) Expect(CALL(PYX_SmartIO_Close, 5), {PYX_OK}, "PYX_SmartIO_Close(5)");
  }
  {
    // One bad channel through every kind of channel call.
    const int32_t bad = rng.Pick(kOutOfRangeChannels);
    Expect(CALL(PYX_SmartIO_InitializeMode, bad, rng.Pick(kValidModes)), {PYX_ERR_RANGE},
           "PYX_SmartIO_InitializeMode on a channel out of range");
    Expect(CALL(PYX_SmartIO_Close, bad), {PYX_ERR_RANGE},
           "PYX_SmartIO_Close on a channel out of range");
    WildGetter(rng, bad);
    WildSetter(rng, bad);
    // An invalid mode is refused before any change, so a held channel can be used without its
    // lock.
    const int32_t held = static_cast<int32_t>(rng.Below(kHeldChannels));
    Expect(CALL(PYX_SmartIO_InitializeMode, held, rng.Pick(kInvalidModes)), {PYX_ERR_STATE},
           "PYX_SmartIO_InitializeMode(channel, not a mode)");
    // Channel 1 or 3: quadrature on an odd channel is always refused with PYX_ERR_VALUE.
    Expect(CALL(PYX_SmartIO_InitializeMode, 1 + 2 * static_cast<int32_t>(rng.Below(2)),
                PYX_SmartIoMode_Quadrature),
           {PYX_ERR_VALUE}, "PYX_SmartIO_InitializeMode(odd channel, quadrature)");
    const int32_t any = static_cast<int32_t>(rng.Below(kChannels));
    WildGetter(rng, any);
    WildSetter(rng, any);
  }
  {
    int32_t count = -1;
    Expect(CALL(PYX_SmartIO_GetDeviceCount, &count), {PYX_OK}, "PYX_SmartIO_GetDeviceCount");
    // Six channels, 0 to 5.
    ExpectTrue(count == 6, "PYX_SmartIO_GetDeviceCount is not 6");
    Expect(CALL(PYX_SmartIO_GetDeviceCount, nullptr), {PYX_ERR_NULL},
           "PYX_SmartIO_GetDeviceCount(NULL)");
  }
  {
    // Negative lengths, zero, small lengths and 3072.
    static constexpr int32_t kLengths[] = {-1, INT_MIN, 0, 1, 3, 300, 3072};
    int32_t length = rng.Pick(kLengths);
    // Half the 3072s become a large buffer, if the shared budget allows one.
    if (length == 3072 && rng.Chance(50)) {
      length = static_cast<int32_t>(
          rng.Between(static_cast<int64_t>(kLargeText), static_cast<int64_t>(kMaxText)));
      if (!gLargeBudget.Take(static_cast<size_t>(length))) length = 3072;
    }
    const bool null = rng.Chance(150);
    std::string bytes = length > 0 ? RandomBytes(rng, static_cast<size_t>(length)) : std::string();
    const uint8_t* data = null ? nullptr : reinterpret_cast<const uint8_t*>(bytes.data());
    // A negative length gives PYX_ERR_VALUE, a positive length with null data PYX_ERR_STATE, and
    // length 0 is accepted even with null data.
    const int32_t expected = length < 0             ? PYX_ERR_VALUE
                             : (length > 0 && null) ? PYX_ERR_STATE
                                                    : PYX_OK;
    Expect(CALL(PYX_SmartIO_SetLedBuffer, data, length), {expected}, "PYX_SmartIO_SetLedBuffer");
  }
}

// ---- Controller, IMU, reporting, the simulated server's setters ----

constexpr double kBatteryVolts[] = {12.5, 0.0, -1.0, 7.25, 1e300, 13.0};
// The team texts the sim setter may set; the getter must hand back one of them.
constexpr const char* kTeams[] = {"", "1234", "team \xC3\xA9", "99999999"};

void CallController(Rng& rng) {
  {
    // Starts non-zero, so a PYX_NO_DATA reply must write the zero.
    float volts = 1.5f;
    const int32_t s = CALL(PYX_Controller_GetBatteryVoltage, &volts);
    if (Expect(s, {PYX_OK, PYX_NO_DATA}, "PYX_Controller_GetBatteryVoltage")) {
      if (s == PYX_NO_DATA) {
        ExpectTrue(volts == 0.0f, "PYX_Controller_GetBatteryVoltage: PYX_NO_DATA without 0");
      } else if (gOptions.plan != Plan::kNoServer) {
        const bool known =
            std::any_of(std::begin(kBatteryVolts), std::end(kBatteryVolts), [&](double v) {
              // Compares float bit patterns, so 1e300, which becomes infinity as a float, matches
              // its own conversion exactly.
              return std::bit_cast<uint32_t>(static_cast<float>(v)) ==
                     std::bit_cast<uint32_t>(volts);
            });
        ExpectTrue(known, "PYX_Controller_GetBatteryVoltage: a voltage that was never set");
      }
    }
    Expect(CALL(PYX_Controller_GetBatteryVoltage, nullptr), {PYX_ERR_NULL},
           "PYX_Controller_GetBatteryVoltage(NULL)");
  }
  {
    PYX_Bool b = 0x5A;
    const int32_t s = CALL(PYX_Controller_GetBrownedOut, &b);
    if (Expect(s, {PYX_OK, PYX_NO_DATA}, "PYX_Controller_GetBrownedOut") && s == PYX_NO_DATA) {
      ExpectTrue(b == 0, "PYX_Controller_GetBrownedOut: PYX_NO_DATA without false");
    }
    Expect(CALL(PYX_Controller_GetBrownedOut, nullptr), {PYX_ERR_NULL},
           "PYX_Controller_GetBrownedOut(NULL)");
  }
  {
    float values[12];
    std::fill(std::begin(values), std::end(values), -7.0f);
    static constexpr size_t kCapacities[] = {0, 1, 3, 5, 8, 12};
    // The capacity the caller offers, passed in and read back through `count`.
    size_t count = rng.Pick(kCapacities);
    const size_t capacity = count;
    const int32_t s = CALL(PYX_Controller_GetCanBusUtilizations, values, &count);
    if (Expect(s, {PYX_OK, PYX_NO_DATA}, "PYX_Controller_GetCanBusUtilizations")) {
      // Capacity 8, for example, gives a count of 5, and slots 5 to 11 must keep their -7.
      const size_t n = std::min<size_t>(capacity, 5);
      ExpectTrue(count == n, "PYX_Controller_GetCanBusUtilizations: count is not min(capacity, 5)");
      bool ok = true;
      for (size_t i = 0; i < 12; ++i) {
        if (i >= n)
          ok = ok && values[i] == -7.0f;
        else if (s == PYX_NO_DATA)
          ok = ok && values[i] == 0.0f;
      }
      ExpectTrue(ok,
                 "PYX_Controller_GetCanBusUtilizations: wrote past the count, or not zeros on "
                 "PYX_NO_DATA");
    }
    size_t zero = 0;
    // A null array is fine with capacity 0, since nothing is written.
    Expect(CALL(PYX_Controller_GetCanBusUtilizations, nullptr, &zero), {PYX_OK, PYX_NO_DATA},
           "PYX_Controller_GetCanBusUtilizations(NULL, capacity 0)");
    size_t three = 3;
    Expect(CALL(PYX_Controller_GetCanBusUtilizations, nullptr, &three), {PYX_ERR_NULL},
           "PYX_Controller_GetCanBusUtilizations(NULL, capacity 3)");
    Expect(CALL(PYX_Controller_GetCanBusUtilizations, values, nullptr), {PYX_ERR_NULL},
           "PYX_Controller_GetCanBusUtilizations(values, NULL)");
  }
  {
    // A poisoned record that the getter must replace, with {NULL, 0} on PYX_NO_DATA.
    PYX_String team{"poison", 6};
    const int32_t s = CALL(PYX_Controller_GetTeamNumber, &team);
    if (Expect(s, {PYX_OK, PYX_NO_DATA}, "PYX_Controller_GetTeamNumber") &&
        CheckHandedOut(team, "PYX_Controller_GetTeamNumber")) {
      if (s == PYX_NO_DATA) {
        // CheckHandedOut above has already matched the length to the null data.
        ExpectTrue(team.data == nullptr,
                   "PYX_Controller_GetTeamNumber: PYX_NO_DATA without {NULL, 0}");
      } else {
        const bool known = std::any_of(std::begin(kTeams), std::end(kTeams),
                                       [&](const char* t) { return View(team) == t; });
        ExpectTrue(known, "PYX_Controller_GetTeamNumber: a team text that was never set");
      }
      CALL(PYX_FreeString, &team);
    }
    Expect(CALL(PYX_Controller_GetTeamNumber, nullptr), {PYX_ERR_NULL},
           "PYX_Controller_GetTeamNumber(NULL)");
  }
  {
    PYX_Bool active = 0x5A;
    const int32_t s = CALL(PYX_Controller_GetWatchdogActive, &active);
    if (Expect(s, {PYX_OK, PYX_NO_DATA}, "PYX_Controller_GetWatchdogActive")) {
      // The flag is 0 or 1 on both statuses.
      ExpectTrue(active <= 1, "PYX_Controller_GetWatchdogActive wrote neither 0 nor 1");
      if (s == PYX_NO_DATA)
        ExpectTrue(active == 0, "PYX_Controller_GetWatchdogActive: PYX_NO_DATA without false");
    }
    Expect(CALL(PYX_Controller_GetWatchdogActive, nullptr), {PYX_ERR_NULL},
           "PYX_Controller_GetWatchdogActive(NULL)");
  }
  {
    static constexpr uint16_t kMillivolts[] = {0,    4999, 5000, 6000, 6499, 6500,
                                               7000, 8000, 8001, 8500, 8501, 65535};
    const uint16_t brownout = rng.Pick(kMillivolts), recovery = rng.Pick(kMillivolts);
    // Brownout must be 5000 to 8000 mV and recovery at most 8500 mV and at least brownout + 500.
    // 6000 with 6499 is refused; 6000 with 6500 is taken. The sum is computed in int, so 65535 +
    // 500 does not wrap.
    const bool ok =
        brownout >= 5000 && brownout <= 8000 && recovery <= 8500 && recovery >= brownout + 500;
    Expect(CALL(PYX_Controller_SetBrownoutVoltages, brownout, recovery),
           {ok ? PYX_OK : PYX_ERR_VALUE}, "PYX_Controller_SetBrownoutVoltages");
    // In 80% of calls bus and value fall in the accepted 0–4 and 0–31.
    const uint8_t bus = static_cast<uint8_t>(rng.Chance(800) ? rng.Below(5) : rng.Below(256));
    const uint8_t value = static_cast<uint8_t>(rng.Chance(800) ? rng.Below(32) : rng.Below(256));
    Expect(CALL(PYX_Controller_SetCanBusCrossDetection, bus, value),
           {bus <= 4 && value <= 31 ? PYX_OK : PYX_ERR_VALUE},
           "PYX_Controller_SetCanBusCrossDetection");
  }
}

void CheckVector(int32_t s, const PYX_ImuVector3& v, const char* what) {
  // A PYX_NO_DATA reply must zero every field of the poisoned vector.
  if (Expect(s, {PYX_OK, PYX_NO_DATA}, what) && s == PYX_NO_DATA) {
    ExpectTrue(AllZero(v), "an IMU getter returned PYX_NO_DATA with a field not 0");
  }
}

void CallImu(Rng& rng) {
  using VectorGetter = int32_t (*)(PYX_ImuVector3*);
  // Goes through a table, so Call is given the Export directly; CALL names one export only.
  static constexpr std::pair<Export, VectorGetter> kVectors[] = {
      {Export::PYX_IMU_GetAcceleration, PYX_IMU_GetAcceleration},
      {Export::PYX_IMU_GetGyroRate, PYX_IMU_GetGyroRate},
      {Export::PYX_IMU_GetEulerAnglesFlat, PYX_IMU_GetEulerAnglesFlat},
      {Export::PYX_IMU_GetEulerAnglesLandscape, PYX_IMU_GetEulerAnglesLandscape},
      {Export::PYX_IMU_GetEulerAnglesPortrait, PYX_IMU_GetEulerAnglesPortrait},
  };
  for (const auto& [e, getter] : kVectors) {
    PYX_ImuVector3 v;
    Poison(v);
    const bool null = rng.Chance(50);
    // The lambda picks the null argument inside the timed call.
    const int32_t s = Call(e, [&] { return getter(null ? nullptr : &v); });
    if (null)
      Expect(s, {PYX_ERR_NULL}, kExportNames[static_cast<size_t>(e)]);
    else
      CheckVector(s, v, kExportNames[static_cast<size_t>(e)]);
  }
  {
    PYX_ImuQuaternion q;
    Poison(q);
    const int32_t s = CALL(PYX_IMU_GetQuaternion, &q);
    if (Expect(s, {PYX_OK, PYX_NO_DATA}, "PYX_IMU_GetQuaternion") && s == PYX_NO_DATA) {
      ExpectTrue(AllZero(q), "PYX_IMU_GetQuaternion: PYX_NO_DATA with a field not 0");
    }
    Expect(CALL(PYX_IMU_GetQuaternion, nullptr), {PYX_ERR_NULL}, "PYX_IMU_GetQuaternion(NULL)");
  }
  using YawGetter = int32_t (*)(double*, int64_t*);
  static constexpr std::pair<Export, YawGetter> kYaws[] = {
      {Export::PYX_IMU_GetYawFlat, PYX_IMU_GetYawFlat},
      {Export::PYX_IMU_GetYawLandscape, PYX_IMU_GetYawLandscape},
      {Export::PYX_IMU_GetYawPortrait, PYX_IMU_GetYawPortrait},
  };
  for (const auto& [e, getter] : kYaws) {
    double yaw = 1.5;
    int64_t stamp = 77;
    // Roll 0 passes a null yaw and roll 1 a null stamp, each in 1 of 20 calls.
    const int roll = static_cast<int>(rng.Below(20));
    const int32_t s =
        Call(e, [&] { return getter(roll == 0 ? nullptr : &yaw, roll == 1 ? nullptr : &stamp); });
    if (roll <= 1) {
      Expect(s, {PYX_ERR_NULL}, kExportNames[static_cast<size_t>(e)]);
    } else if (Expect(s, {PYX_OK, PYX_NO_DATA}, kExportNames[static_cast<size_t>(e)]) &&
               s == PYX_NO_DATA) {
      // On PYX_NO_DATA both outputs must be overwritten with 0, not left at 1.5 and 77.
      ExpectTrue(yaw == 0.0 && stamp == 0,
                 "an IMU yaw getter returned PYX_NO_DATA with a value not 0");
    }
  }
  // Infinity, NaN and a huge negative value are accepted like any trim.
  static constexpr double kTrims[] = {0.0, 1.0, -1e308, std::numeric_limits<double>::infinity(),
                                      std::numeric_limits<double>::quiet_NaN()};
  Expect(CALL(PYX_IMU_SetYawTrim, rng.Pick(kTrims)), {PYX_OK}, "PYX_IMU_SetYawTrim");
}

// A robot program reports a bounded set of names: one of kReportNames texts fixed by the sequence
// number, unless the many-topics probe asks for a new one each time.
constexpr uint64_t kReportNames = 48;

TextArg ReportName(Rng& rng) {
  // The many-topics probe gives a new random name for each report.
  if (ProbeOn(kManyTopics)) return RandomText(rng, 40);
  // Otherwise a fresh Rng seeded from the sequence number and one of 48 streams gives the same 48
  // names in every call.
  Rng fixed(Mix(gOptions.sequence, 5000 + rng.Below(kReportNames)));
  return RandomText(fixed, 40);
}

void CallReporting(Rng& rng) {
  const TextArg name = ReportName(rng), value = RandomText(rng, 100);
  Expect(CALL(PYX_Reporting_ReportUsage, name.Ptr(), value.Ptr()),
         {NameAccepted(name.Meaning()) ? PYX_OK : PYX_ERR_VALUE}, "PYX_Reporting_ReportUsage");
  TextArg versionName = ReportName(rng);
  if (ProbeOn(kLongNames) && rng.Chance(30)) {
    // Past the limit, or at it (taken).
    versionName = TextOf(std::string(rng.Chance(500) ? 5000 : PYX_MAX_NAME_BYTES, 'v'));
  }
  const std::string_view meaning = versionName.Meaning();
  // An empty name or one with a slash gives PYX_ERR_NULL, and that test comes before the length
  // and UTF-8 test.
  const bool badName = meaning.empty() || meaning.find('/') != std::string_view::npos;
  const int32_t versionStatus = badName                 ? PYX_ERR_NULL
                                : NameAccepted(meaning) ? PYX_OK
                                                        : PYX_ERR_VALUE;
  Expect(CALL(PYX_Reporting_PublishVersion, versionName.Ptr(), value.Ptr()), {versionStatus},
         "PYX_Reporting_PublishVersion");
  const bool anyDevice = ProbeOn(kManyTopics);
  // Without the probe only three device types and three ids, so the topics stay few.
  const auto type = static_cast<uint8_t>(anyDevice ? rng.Next() : rng.Below(3));
  const auto id = static_cast<uint32_t>(anyDevice ? rng.Next() : rng.Pick({0u, 1u, UINT32_MAX}));
  Expect(CALL(PYX_Reporting_PublishCanVersion, type, id, versionName.Ptr(), value.Ptr()),
         {versionStatus}, "PYX_Reporting_PublishCanVersion");
  Expect(CALL(PYX_Reporting_PublishWpilibVersion, value.Ptr()), {PYX_OK},
         "PYX_Reporting_PublishWpilibVersion");
}

void CallSimSetters(Rng& rng) {
  // Read before the calls: started means success is due, not yet called means refusal, and in
  // between both are allowed.
  const bool started = gSimStarted.load();
  const bool called = gSimCalled.load();
  auto check = [&](int32_t s, const char* what) {
    if (started)
      Expect(s, {PYX_OK}, what);
    else if (!called)
      Expect(s, {PYX_ERR_STATE}, what);
    else
      Expect(s, {PYX_OK, PYX_ERR_STATE}, what);
  };
  check(CALL(PYX_SimSystemServer_SetBatteryVoltage, rng.Pick(kBatteryVolts)),
        "PYX_SimSystemServer_SetBatteryVoltage");
  const int roll = static_cast<int>(rng.Below(10));
  if (roll == 0) {
    check(CALL(PYX_SimSystemServer_SetTeam, nullptr), "PYX_SimSystemServer_SetTeam(NULL)");
  } else {
    const TextArg team = TextOf(rng.Pick(kTeams));
    check(CALL(PYX_SimSystemServer_SetTeam, team.Ptr()), "PYX_SimSystemServer_SetTeam");
  }
}

// ---- The new-data callback: calls back into the library ----

std::atomic<uint64_t> gCallbackStreams{0};
void CallbackBody();
// Two distinct functions, so that replacing the callback from inside it changes the pointer.
void OnNewDataA() { CallbackBody(); }
void OnNewDataB() { CallbackBody(); }

void CallbackBody() {
  gCallbacks.fetch_add(1, std::memory_order_relaxed);
  // One engine per library thread; the counter gives each thread a stream of its own.
  thread_local Rng rng(Mix(gOptions.sequence, 1000 + gCallbackStreams.fetch_add(1)));
  // Counts the callback's runs in this thread's step, for violation reports.
  ++tStep;
  PYX_ControlData c;
  PYX_Joysticks j;
  Poison(c);
  Poison(j);
  // Every run first reads the data that triggered it.
  const int32_t s = CALL(PYX_DsComms_GetControlDataWithJoysticks, &c, &j);
  if (Expect(s, {PYX_OK, PYX_NO_DATA}, "PYX_DsComms_GetControlDataWithJoysticks (callback)")) {
    if (s == PYX_NO_DATA) {
      ExpectTrue(AllZero(c) && AllZero(j), "callback: PYX_NO_DATA without zeroed records");
    } else {
      CheckControlData(c, "callback");
      CheckJoysticks(j, "callback");
    }
  }
  // Cases 0 to 9 call back into the library; 10 and 11 return at once.
  switch (rng.Below(12)) {
    case 0:
      CallDsGetters(rng);
      break;
    case 1:
      CallSharedAlert(rng);
      break;
    case 2: {
      const TextArg line = TextOf("callback " + std::to_string(rng.Below(1000)));
      Expect(CALL(PYX_Console_WriteLine, line.Ptr()), {PYX_OK}, "PYX_Console_WriteLine (callback)");
      break;
    }
    case 3:
      WildGetter(rng, static_cast<int32_t>(rng.Below(kChannels)));
      break;
    case 4:
      CallImu(rng);
      break;
    case 5: {
      const bool granted = gGranted.load();
      ExpectRobotStatus(CALL(PYX_DsCommsControl_SetHasUserCode, 1), PYX_OK, granted,
                        "PYX_DsCommsControl_SetHasUserCode (callback)");
      break;
    }
    case 6: {
      // Replacing the callback from inside it.
      PYX_NewDataCallback next = rng.Chance(500) ? &OnNewDataA : &OnNewDataB;
      // Once the workers have stopped, the callback no longer installs itself again.
      if (!gStopping.load()) {
        Expect(CALL(PYX_DsComms_SetNewDataCallback, next), {PYX_OK},
               "PYX_DsComms_SetNewDataCallback (callback)");
      }
      break;
    }
    case 7:
      (void)CALL(PYX_DsComms_WaitForSystemServer, 0);
      break;
    case 8: {
      PYX_Bool active = 0;
      Expect(CALL(PYX_Controller_GetWatchdogActive, &active), {PYX_OK, PYX_NO_DATA},
             "PYX_Controller_GetWatchdogActive (callback)");
      break;
    }
    case 9:
      // A start that returns at once: the grant is there, or never can be.
      if (gGranted.load() || gOptions.plan == Plan::kOtherIdentity) CallMainRobotApp();
      break;
    default:
      break;
  }
}

// ---- The driver station: control datagrams (UDP) and TCP frames ----

void DriverStation(std::atomic<bool>& stop) {
  // Its own stream, apart from the workers' streams.
  Rng rng(Mix(gOptions.sequence, 999));
  test::UdpDsSocket udp;
  if (!udp.ok()) {
    Violation("the driver station's UDP socket could not be opened");
    return;
  }
  std::unique_ptr<test::TestDriverStation> tcp;
  uint16_t sequence = 0;
  auto nextTcpTry = Clock::now();
  while (!stop.load()) {
    // Once the sim server runs, a TCP connection is tried at most every 200 ms until one holds.
    if (gOptions.plan != Plan::kNoServer && gSimStarted.load() && (!tcp || !tcp->Connected()) &&
        Clock::now() >= nextTcpTry) {
      tcp = std::make_unique<test::TestDriverStation>();
      nextTcpTry = Clock::now() + 200ms;
      if (tcp->Connected()) tcp->SendReady();
    }
    // The sequence counts up and wraps; the other fields are random, with the control byte's top
    // bit set in 1 of 100 datagrams.
    pyx::test::DsDatagram d{.sequence = sequence++,
                            .control = static_cast<uint8_t>(rng.Below(rng.Chance(10) ? 256 : 128)),
                            .request = static_cast<uint8_t>(rng.Chance(20) ? 0x40 : 0),
                            .station = static_cast<uint8_t>(rng.Below(6)),
                            .matchTime = static_cast<uint16_t>(rng.Next()),
                            .opMode = rng.Next()};
    if (rng.Chance(100)) d.version = 1;
    // Extra tags: tag 67 with random bytes, tags 12 and 44 from the tables below, and in 5% of
    // datagrams a random tag.
    if (rng.Chance(300)) d.Tag(67, RandomBytes(rng, rng.Below(80)));
    if (rng.Chance(400)) {
      const uint8_t form12[] = {
          static_cast<uint8_t>(rng.Below(13)), static_cast<uint8_t>(rng.Next()),
          static_cast<uint8_t>(rng.Next()),    static_cast<uint8_t>(rng.Below(40)),
          static_cast<uint8_t>(rng.Next()),    static_cast<uint8_t>(rng.Next()),
          static_cast<uint8_t>(rng.Below(9)),  static_cast<uint8_t>(rng.Next()),
          static_cast<uint8_t>(rng.Next())};
      d.Tag(12, form12);
    }
    if (rng.Chance(200)) {
      const uint8_t form44[] = {0x03,
                                0x01,
                                0x00,
                                0xFF,
                                0x00,
                                static_cast<uint8_t>(rng.Below(8)),
                                static_cast<uint8_t>(rng.Next()),
                                0x34,
                                0x56,
                                0x78,
                                0x31};
      d.Tag(44, form44);
    }
    if (rng.Chance(50)) d.Tag(static_cast<uint8_t>(rng.Next()), RandomBytes(rng, rng.Below(30)));
    udp.Send(d.Bytes());
    (void)udp.Receive(2ms);
    if (tcp && tcp->Connected()) {
      if (rng.Chance(50)) {
        tcp->SendMatchInfo(RandomBytes(rng, rng.Below(80)), static_cast<uint8_t>(rng.Below(4)),
                           static_cast<uint16_t>(rng.Next()), static_cast<uint8_t>(rng.Next()));
      }
      if (rng.Chance(50)) {
        std::vector<test::TestDriverStation::Descriptor> descriptors(rng.Below(8));
        for (auto& desc : descriptors) {
          desc.isGamepad = rng.Chance(500);
          desc.gamepadType = static_cast<uint8_t>(rng.Next());
          desc.supportedOutputs = static_cast<uint8_t>(rng.Next());
          desc.name = RandomBytes(rng, rng.Below(300));
        }
        tcp->SendJoystickDescriptors(descriptors);
      }
      // Read what the daemon sends (console lines and the rest) so its output does not pile up.
      for (int i = 0; i < 64 && tcp->Tcp().ReadFrame(0ms); ++i) {
      }
    }
    // 2 to 10 ms between datagrams.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng.Between(2, 10)));
  }
}

// ---- Link monitor: once the server was ready, it stays ready ----

void LinkMonitor(std::atomic<bool>& stop) {
  // A slot of its own, so its frequent calls do not mix with the workers' watch entries.
  tThread = kMonitorSlot;
  bool wasReady = false;
  while (!stop.load()) {
    const bool ready = CALL(PYX_DsComms_WaitForSystemServer, 0) != 0;
    // Counts only falls from ready to not ready; a link that was never ready counts nothing.
    if (wasReady && !ready) gLinkDrops.fetch_add(1);
    wasReady = ready;
    std::this_thread::sleep_for(10ms);
  }
}

// ---- Hang watch ----

void HangWatch(std::atomic<bool>& stop) {
  // Checks every slot each 100 ms, so a hang is seen within 100 ms after kHangLimit.
  while (!stop.load()) {
    const int64_t now = NowNs();
    for (int i = 0; i < kWatchSlots; ++i) {
      const int64_t start = gWatch[i].startNs.load(std::memory_order_relaxed);
      // A zero start time means the slot is idle.
      if (start != 0 && std::chrono::nanoseconds{now - start} > kHangLimit) {
        std::fprintf(stderr,
                     "HANG (sequence %llu): %s %d has been inside %s for more than %lld s\n",
                     static_cast<unsigned long long>(gOptions.sequence),
                     i == kCallbackSlot ? "the callback" : "thread", i,
                     kExportNames[gWatch[i].exportIndex.load()],
                     static_cast<long long>(
                         std::chrono::duration_cast<std::chrono::seconds>(kHangLimit).count()));
        std::fflush(stderr);
        // Aborts instead of returning, so the process stops while the stuck call is still there to
        // inspect.
        std::abort();
      }
    }
    std::this_thread::sleep_for(100ms);
  }
}

// ---- Probes that run once per thread ----

void Flood(Rng& rng) {
  // One 1 MiB line, written in 1 of 10 iterations.
  const std::string big(1024 * 1024, 'f');
  const auto until = Clock::now() + 1s;
  while (Clock::now() < until) {
    const TextArg line =
        rng.Chance(100) ? TextOf(big) : TextOf("flood " + std::to_string(rng.Next()));
    Expect(CALL(PYX_Console_WriteLine, line.Ptr()), {PYX_OK}, "PYX_Console_WriteLine (flood)");
    (void)CALL(PYX_SmartIO_SetLedBuffer, reinterpret_cast<const uint8_t*>("abc"), 3);
  }
}

// A value larger than the server takes is refused at the export with the status the header
// names, and nothing is sent: the link stays up (checked after the run).
constexpr std::initializer_list<int32_t> kOversizeStatuses = {PYX_ERR_VALUE};

void Oversize() {
  // One 9 MiB text, passed to every export that takes a text or a buffer.
  const std::string huge(kOversize, 'o');
  const TextArg text = TextOf(huge);
  const int32_t s1 = CALL(PYX_Console_WriteLine, text.Ptr());
  Expect(s1, kOversizeStatuses, "PYX_Console_WriteLine (9 MiB)");
  const int32_t s2 = CALL(PYX_SmartIO_SetLedBuffer, reinterpret_cast<const uint8_t*>(huge.data()),
                          static_cast<int32_t>(huge.size()));
  Expect(s2, kOversizeStatuses, "PYX_SmartIO_SetLedBuffer (9 MiB)");
  // The largest count the uint16_t parameter allows, each option with all three lengths at 64.
  std::vector<PYX_OpModeOption> options(65535);
  for (auto& o : options) {
    std::memset(&o, 'm', sizeof o);
    o.nameLength = o.groupLength = o.descriptionLength = 64;
  }
  // The robot-status family tests its grant first.
  const bool granted = gGranted.load();
  // The grant test comes first, so a value refusal is due only once the role was granted before
  // the call.
  auto robotStatus = [&](int32_t status, const char* what) {
    if (gOptions.plan != Plan::kSim) {
      Expect(status, {PYX_ERR_STATE}, what);
    } else if (granted) {
      Expect(status, kOversizeStatuses, what);
    } else {
      Expect(status, {PYX_ERR_STATE, PYX_ERR_VALUE}, what);
    }
  };
  const int32_t s3 = CALL(PYX_DsCommsControl_SetOpModeOptions, options.data(), 65535);
  robotStatus(s3, "PYX_DsCommsControl_SetOpModeOptions (65,535 modes)");
  robotStatus(CALL(PYX_DsCommsControl_WriteAnsi, text.Ptr()),
              "PYX_DsCommsControl_WriteAnsi (9 MiB)");
  {
    const TextArg group = TextOf("Oversize"), name = TextOf("#" + std::to_string(tThread));
    PYX_Alert* out = reinterpret_cast<PYX_Alert*>(0x1);
    Expect(CALL(PYX_Alert_CreateAlert, group.Ptr(), name.Ptr(), text.Ptr(), 1, &out),
           kOversizeStatuses, "PYX_Alert_CreateAlert (a 9 MiB text)");
    ExpectTrue(out == nullptr, "PYX_Alert_CreateAlert: a refusal must set *out to NULL");
    // A shared alert keeps the text it had: the checks of its text still hold.
    if (gShared[0] != nullptr) {
      Expect(CALL(PYX_Alert_SetAlertText, gShared[0], text.Ptr()), kOversizeStatuses,
             "PYX_Alert_SetAlertText (9 MiB)");
    }
  }
  {
    const TextArg name = TextOf("Oversize");
    Expect(CALL(PYX_Reporting_ReportUsage, name.Ptr(), text.Ptr()), kOversizeStatuses,
           "PYX_Reporting_ReportUsage (a 9 MiB text)");
    Expect(CALL(PYX_Reporting_PublishVersion, name.Ptr(), text.Ptr()), kOversizeStatuses,
           "PYX_Reporting_PublishVersion (a 9 MiB text)");
    Expect(CALL(PYX_Reporting_PublishCanVersion, 1, 2, name.Ptr(), text.Ptr()), kOversizeStatuses,
           "PYX_Reporting_PublishCanVersion (a 9 MiB text)");
    Expect(CALL(PYX_Reporting_PublishWpilibVersion, text.Ptr()), kOversizeStatuses,
           "PYX_Reporting_PublishWpilibVersion (a 9 MiB text)");
  }
  // Refused the same way, whether or not the sim server has started.
  Expect(CALL(PYX_SimSystemServer_SetTeam, text.Ptr()), kOversizeStatuses,
         "PYX_SimSystemServer_SetTeam (9 MiB)");
  std::fprintf(stderr, "oversize values: console line %d, LED buffer %d, op modes %d\n", s1, s2,
               s3);
}

// ---- Threads ----

using Family = void (*)(Rng&, bool firstPass, std::vector<OwnAlert>& mine);

// Index 0, the starts, must stay first: Worker keeps it first on thread 0's first pass.
const Family kFamilies[] = {
    [](Rng& r, bool first, std::vector<OwnAlert>&) { CallStarts(r, first); },
    [](Rng& r, bool, std::vector<OwnAlert>&) { CallStrings(r); },
    [](Rng& r, bool, std::vector<OwnAlert>&) { CallDsGetters(r); },
    [](Rng& r, bool, std::vector<OwnAlert>&) {
      static constexpr PYX_NewDataCallback kCallbacks[] = {&OnNewDataA, &OnNewDataB, nullptr};
      Expect(CALL(PYX_DsComms_SetNewDataCallback, r.Pick(kCallbacks)), {PYX_OK},
             "PYX_DsComms_SetNewDataCallback");
      // 95% of waits are 0 to 39 ms, the rest 300 ms; the wait goes to Call for the latency limit.
      const uint32_t wait = r.Chance(950) ? static_cast<uint32_t>(r.Below(40)) : 300;
      const PYX_Bool ready = Call(
          Export::PYX_DsComms_WaitForSystemServer,
          [&] { return PYX_DsComms_WaitForSystemServer(wait); }, wait);
      // The flag is set before a start begins: still clear, no start had begun at the return.
      if (!gStartCalled.load()) {
        ExpectTrue(ready == 0, "PYX_DsComms_WaitForSystemServer is true before any start");
      }
      if (gOptions.plan == Plan::kNoServer) {
        ExpectTrue(ready == 0, "PYX_DsComms_WaitForSystemServer is true without a server");
      }
    },
    [](Rng& r, bool, std::vector<OwnAlert>&) { CallRobotStatus(r); },
    [](Rng& r, bool, std::vector<OwnAlert>&) { CallConsole(r); },
    [](Rng& r, bool, std::vector<OwnAlert>& mine) { CallOwnAlerts(r, mine); },
    [](Rng& r, bool, std::vector<OwnAlert>&) { CallSharedAlert(r); },
    [](Rng& r, bool, std::vector<OwnAlert>&) { CallSmartIo(r); },
    [](Rng& r, bool, std::vector<OwnAlert>&) { CallController(r); },
    [](Rng& r, bool, std::vector<OwnAlert>&) { CallImu(r); },
    [](Rng& r, bool, std::vector<OwnAlert>&) { CallReporting(r); },
    [](Rng& r, bool, std::vector<OwnAlert>&) { CallSimSetters(r); },
};
// How often each family is picked after the first pass (the starts are rare: without a server
// the main robot start waits 3 s).
constexpr int kFamilyWeights[] = {1, 6, 10, 4, 8, 8, 12, 6, 14, 8, 6, 6, 3};
// Every family needs a weight.
static_assert(std::size(kFamilyWeights) == std::size(kFamilies));

// Counts the threads at the two meeting points of the alert-activity probe.
std::atomic<int> gAtActivityBurst{0};  // threads that reached the alert-activity burst

void Worker(int index) {
  tThread = index;
  // The same sequence and index give this thread the same calls in every run.
  Rng rng(Mix(gOptions.sequence, static_cast<uint64_t>(index)));
  std::vector<OwnAlert> mine;
  // Thread 0 starts the server first, as a robot program on a PC does; the others go at once.
  std::vector<size_t> order(std::size(kFamilies));
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Thread 0 keeps the starts in front, so a start always comes early in the run.
  std::shuffle(order.begin() + (index == 0 ? 1 : 0), order.end(), std::mt19937_64(rng.Next()));
  tFirstPass = true;
  for (size_t family : order) {
    ++tStep;
    kFamilies[family](rng, true, mine);
  }
  tFirstPass = false;
  // The once-per-thread probes run after the first pass, so everything is started when they run.
  if (ProbeOn(kConsoleFlood)) Flood(rng);
  if (ProbeOn(kOversizeValues) && index == 0) Oversize();
  if (ProbeOn(kPublishBurst) && index < 2) AlertBurst(rng);
  int totalWeight = 0;
  for (int w : kFamilyWeights) totalWeight += w;
  // With the full-speed probe, or a rate of 0 or less, the threads run unpaced.
  const bool paced = !ProbeOn(kFullSpeed) && gOptions.familiesPerSecond > 0;
  // Each thread gets threads / rate seconds per family; with the defaults, 6 / 5000 = 1.2 ms.
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(gOptions.threads / std::max(gOptions.familiesPerSecond, 1.0)));
  auto next = Clock::now();
  while (Clock::now() < gDeadline) {
    if (paced) {
      next += interval;
      // Sleeps to an absolute schedule, so a slow family is made up by shorter sleeps after it.
      std::this_thread::sleep_until(next);
    }
    ++tStep;
    // The weights add up to 92: pick 0 chooses the starts and picks 1 to 6 the strings.
    int pick = static_cast<int>(rng.Below(static_cast<uint64_t>(totalWeight)));
    size_t family = 0;
    while (pick >= kFamilyWeights[family]) pick -= kFamilyWeights[family++];
    kFamilies[family](rng, false, mine);
  }
  if (ProbeOn(kAlertActivity)) {
    // All threads at once: half switch the first shared alert on, half off; every thread sets
    // the second one's text.
    gAtActivityBurst.fetch_add(1);
    while (gAtActivityBurst.load() < gOptions.threads) std::this_thread::yield();
    for (int i = 0; i < 5000; ++i) {
      // Even index + i switches on, the rest off, with 1 in 10 switched on at random as well.
      const bool on = (index + i) % 2 == 0 || rng.Chance(100);
      (void)CALL(PYX_Alert_SetAlertActive, gShared[0], static_cast<PYX_Bool>(on));
      // Every eighth step also sets the second shared alert's text.
      if (i % 8 == 0) {
        const TextArg text = TextOf(gSharedTexts[rng.Below(kSharedTextCount)]);
        (void)CALL(PYX_Alert_SetAlertText, gShared[1], text.Ptr());
      }
    }
    // The last switch of every thread at the same moment: it decides what stays.
    gAtActivityBurst.fetch_add(1);
    while (gAtActivityBurst.load() < 2 * gOptions.threads) std::this_thread::yield();
    (void)CALL(PYX_Alert_SetAlertActive, gShared[0], static_cast<PYX_Bool>(index % 2 == 0));
  }
  // Destroys what this thread still owns; every destroy must succeed.
  for (const OwnAlert& a : mine) {
    Expect(CALL(PYX_Alert_DestroyAlert, a.alert), {PYX_OK}, "PYX_Alert_DestroyAlert (end)");
  }
}

// ---- What the server holds of the shared alerts, seen by a client of its own ----

std::string SharedAlertName(int i) { return "alert " + std::to_string(i); }

// After the run: the active and text topics of each shared alert, as the server passes them on,
// agree with what the library reads back. The values of the last calls take a moment to arrive:
// behind the floods of the probes, many seconds in a sanitizer build on a loaded machine.
void CheckSharedAlertsOnServer() {
  // A client of its own, so the check sees what the server passes on and not the library's copies.
  auto observer = wpi::nt::NetworkTableInstance::Create();
  observer.SetServer("127.0.0.1", 6810);
  observer.StartClient4("driver-observer");
  std::vector<wpi::nt::IntegerSubscriber> active;
  std::vector<wpi::nt::StringSubscriber> text;
  for (int i = 0; i < kSharedAlerts; ++i) {
    // Group "Shared" and level 1, as main created the shared alerts.
    const std::string base = "/Netcomm/Alerts/Shared/1/" + SharedAlertName(i);
    // The default -1 stands for no value yet; agreement needs a value of 0 or more.
    active.push_back(observer.GetIntegerTopic(base + "/active").Subscribe(-1));
    text.push_back(observer.GetStringTopic(base + "/text").Subscribe("\x01unset"));
  }
  for (int i = 0; i < kSharedAlerts; ++i) {
    PYX_Bool isActive = 0;
    PYX_String readBack{};
    Expect(CALL(PYX_Alert_IsAlertActive, gShared[i], &isActive), {PYX_OK},
           "PYX_Alert_IsAlertActive (server check)");
    Expect(CALL(PYX_Alert_GetAlertText, gShared[i], &readBack), {PYX_OK},
           "PYX_Alert_GetAlertText (server check)");
    const std::string expectedText(View(readBack));
    CALL(PYX_FreeString, &readBack);
    int64_t seenActive = -1;
    std::string seenText;
    // Waits up to 60 s for the last values to reach the observer.
    const bool agree = test::Eventually(
        [&] {
          seenActive = active[i].Get();
          seenText = text[i].Get();
          return seenActive >= 0 && (seenActive != 0) == (isActive != 0) &&
                 seenText == expectedText;
        },
        60s);
    if (!agree) {
      Violation(
          "shared alert %d: the server holds active %lld and a text of %zu bytes, the "
          "library reads back %s and %zu bytes",
          i, static_cast<long long>(seenActive), seenText.size(),
          isActive != 0 ? "active" : "inactive", expectedText.size());
    }
  }
}

// ---- Main ----

[[noreturn]] void Usage(const char* program, int status = 2) {
  // Lists every probe with its default, from gProbes.
  std::fprintf(
      stderr,
      "usage: %s [--sequence N] [--seconds S] [--threads T] [--plan sim|other-identity|no-server]\n"
      "          [--rate FAMILIES_PER_SECOND] [--probe NAME]... [--all-probes] [--latency-slack-ms "
      "M]\n"
      "          [--keep-stdout]\n"
      "probes (those marked on run by default):\n",
      program);
  for (const Probe& p : gProbes) {
    std::fprintf(stderr, "  %-16s %-3s %s\n", p.name, p.on ? "on" : "", p.what);
  }
  std::exit(status);
}

void ParseOptions(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // A flag without its value ends with the usage text and status 2.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Usage(argv[0]);
      return argv[++i];
    };
    if (arg == "--help") {
      Usage(argv[0], 0);
    } else if (arg == "--sequence") {
      // Base 0 also accepts 0x for hexadecimal.
      gOptions.sequence = std::strtoull(value(), nullptr, 0);
    } else if (arg == "--seconds") {
      gOptions.seconds = std::strtod(value(), nullptr);
    } else if (arg == "--threads") {
      // Clamped to 1 to 16, within the watch slots.
      gOptions.threads = std::clamp(std::atoi(value()), 1, kMaxThreads);
    } else if (arg == "--rate") {
      gOptions.familiesPerSecond = std::strtod(value(), nullptr);
    } else if (arg == "--latency-slack-ms") {
      gOptions.latencySlackMs = std::atoi(value());
    } else if (arg == "--plan") {
      const std::string_view plan = value();
      gOptions.planGiven = true;
      if (plan == "sim")
        gOptions.plan = Plan::kSim;
      else if (plan == "other-identity")
        gOptions.plan = Plan::kOtherIdentity;
      else if (plan == "no-server")
        gOptions.plan = Plan::kNoServer;
      else
        Usage(argv[0]);
    } else if (arg == "--keep-stdout") {
      gOptions.keepStdout = true;
    } else if (arg == "--all-probes") {
      // Switches every probe on; nothing here switches one off.
      for (Probe& p : gProbes) p.on = true;
    } else if (arg == "--probe") {
      const std::string_view name = value();
      Probe* found = nullptr;
      for (Probe& p : gProbes) {
        if (name == p.name) found = &p;
      }
      // An unknown probe name ends with the usage text.
      if (found == nullptr) Usage(argv[0]);
      found->on = true;
    } else {
      Usage(argv[0]);
    }
  }
  if (!gOptions.planGiven) {
    // Without --plan the sequence number picks one: mostly the simulated server.
    static constexpr Plan kPlans[] = {Plan::kSim, Plan::kSim, Plan::kSim, Plan::kOtherIdentity,
                                      Plan::kNoServer};
    // Three of the five residues give sim, one other-identity and one no-server.
    gOptions.plan = kPlans[Mix(gOptions.sequence, 12345) % std::size(kPlans)];
  }
}

const char* PlanName(Plan plan) {
  switch (plan) {
    case Plan::kSim:
      return "sim";
    case Plan::kOtherIdentity:
      return "other-identity";
    case Plan::kNoServer:
      return "no-server";
  }
  return "";
}

long PeakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // On Linux ru_maxrss is in KiB.
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  // Main's own slot, since it calls exports before and after the workers.
  tThread = kMainSlot;
  ParseOptions(argc, argv);
  // Line-buffered, so each report line goes out whole.
  std::setvbuf(stderr, nullptr, _IOLBF, 0);
  if (!gOptions.keepStdout) {
    // The simulated server prints a block for every control change the driver station sends:
    // thousands of lines a run, in which the driver's own report on stderr (the violations and
    // the summary) would be lost. --keep-stdout keeps them.
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull < 0 || dup2(devNull, STDOUT_FILENO) < 0) {
      std::fprintf(stderr, "cannot send stdout to /dev/null: %s\n", std::strerror(errno));
      return 1;
    }
    close(devNull);
  }
  std::fprintf(stderr, "api call driver: sequence %llu, plan %s, %d threads, %.1f s, probes:",
               static_cast<unsigned long long>(gOptions.sequence), PlanName(gOptions.plan),
               gOptions.threads, gOptions.seconds);
  for (const Probe& p : gProbes) {
    if (p.on) std::fprintf(stderr, " %s", p.name);
  }
  std::fprintf(stderr, "\n");

  if (gOptions.plan != Plan::kNoServer) {
    // The plans with a server need the driver-station ports; the returned text names what holds
    // them.
    const std::string held = test::WaitForFreeDsPorts();
    if (!held.empty()) {
      std::fprintf(stderr, "cannot run: %s\n", held.c_str());
      return 1;
    }
  }
  // Every plan needs port 6810 free, where the server listens.
  if (!test::Eventually([] { return test::TcpPortIsFree(6810); }, 30s)) {
    std::fprintf(stderr, "cannot run: TCP port 6810 is held by another process\n");
    return 1;
  }

  // Its own stream, for the identity's length and the shared texts.
  Rng mainRng(Mix(gOptions.sequence, 777));
  if (gOptions.plan != Plan::kOtherIdentity) {
    // The sim and no-server plans use the main robot identity.
    gIdentity = new std::string("MainRobotApp");
  } else {
    std::string identity = "driver-" + std::to_string(gOptions.sequence);
    if (ProbeOn(kLongNames)) {
      // Past its limit the identity is refused before anything starts; at it, in bytes that the
      // connection request writes as three each, it is taken and the server becomes ready.
      const TextArg tooLong =
          TextOf(identity + std::string(static_cast<size_t>(mainRng.Between(3000, 5000)), 'i'));
      Expect(CALL(PYX_Initialize, tooLong.Ptr()), {PYX_ERR_VALUE},
             "PYX_Initialize (an identity past its limit)");
      // Cut or padded with '!' to exactly PYX_MAX_IDENTITY_BYTES, which must be taken.
      identity.resize(PYX_MAX_IDENTITY_BYTES, '!');
    }
    gIdentity = new std::string(identity);
  }
  if (gOptions.plan == Plan::kOtherIdentity) {
    // Fixed before the threads start, so that no start of theirs can take the main robot role.
    const TextArg id = TextOf(*gIdentity);
    // Set before the call; see gStartCalled.
    gStartCalled = true;
    Expect(CALL(PYX_Initialize, id.Ptr()), {PYX_OK}, "PYX_Initialize (the plan's identity)");
    gIdentityFixed = true;
  }
  {
    // Allocated and never freed, like the rest of the shared state; the last text is random bytes.
    auto* texts = new std::string[kSharedTextCount]{
        "", "shared", "shared \xC3\xA9", std::string(3000, 's'), RandomBytes(mainRng, 200)};
    gSharedTexts = texts;
    for (int i = 0; i < kSharedAlerts; ++i) {
      const TextArg group = TextOf("Shared"), name = TextOf(SharedAlertName(i));
      // Level 1 and group "Shared" give the path CheckSharedAlertsOnServer reads.
      Expect(CALL(PYX_Alert_CreateAlert, group.Ptr(), name.Ptr(), nullptr, 1, &gShared[i]),
             {PYX_OK}, "PYX_Alert_CreateAlert (shared)");
    }
  }

  // Starts just before the threads, so the run lasts the given seconds.
  gDeadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(gOptions.seconds));
  // One flag stops all three helper threads.
  std::atomic<bool> stopHelpers{false};
  std::thread hangWatch(HangWatch, std::ref(stopHelpers));
  std::thread driverStation(DriverStation, std::ref(stopHelpers));
  std::thread linkMonitor(LinkMonitor, std::ref(stopHelpers));
  std::vector<std::thread> workers;
  for (int i = 0; i < gOptions.threads; ++i) workers.emplace_back(Worker, i);
  for (auto& w : workers) w.join();

  // After the run: what must hold once everything has settled.
  gStopping = true;
  switch (gOptions.plan) {
    case Plan::kSim:
      // A refused handshake may be tried again; a loaded machine may need a second try.
      for (int attempt = 0; attempt < 3 && !gGranted.load(); ++attempt) CallMainRobotApp();
      ExpectTrue(gGranted.load(), "the main robot role was never granted by the simulated server");
      // Up to 10 s for the server to become ready.
      ExpectTrue(CALL(PYX_DsComms_WaitForSystemServer, 10'000) != 0,
                 "the simulated server is not ready at the end of the run");
      Expect(CALL(PYX_DsCommsControl_SetHasUserCode, 0), {PYX_OK},
             "PYX_DsCommsControl_SetHasUserCode (end)");
      break;
    case Plan::kOtherIdentity:
      ExpectTrue(!gGrantSeen.load(), "a robot-status call returned 0 under another identity");
      ExpectTrue(CALL(PYX_DsComms_WaitForSystemServer, 10'000) != 0,
                 "the simulated server is not ready at the end of the run");
      break;
    case Plan::kNoServer:
      ExpectTrue(CALL(PYX_DsComms_WaitForSystemServer, 100) == 0,
                 "PYX_DsComms_WaitForSystemServer is true without a server");
      break;
  }
  // Stops all three helpers at once; the driver station and the monitor are joined here, the hang
  // watch later.
  stopHelpers = true;
  driverStation.join();
  linkMonitor.join();
  // Clears the callback before the checks and the teardown.
  Expect(CALL(PYX_DsComms_SetNewDataCallback, nullptr), {PYX_OK},
         "PYX_DsComms_SetNewDataCallback(NULL)");
  // Needs a server, where the shared alerts' topics live.
  if (ProbeOn(kAlertActivity) && gOptions.plan != Plan::kNoServer) CheckSharedAlertsOnServer();
  for (int i = 0; i < kSharedAlerts; ++i) {
    if (gShared[i] == nullptr) continue;
    PYX_Bool active = 0;
    PYX_AlertInfo info{};
    Expect(CALL(PYX_Alert_IsAlertActive, gShared[i], &active), {PYX_OK},
           "PYX_Alert_IsAlertActive (end)");
    if (Expect(CALL(PYX_Alert_GetAlertInfo, gShared[i], &info), {PYX_OK},
               "PYX_Alert_GetAlertInfo (end)")) {
      // Active exactly when the activation time is non-zero, once all threads have stopped.
      ExpectTrue((active != 0) == (info.activeSince != 0),
                 "a shared alert's activity and its activation time disagree after the run");
      CheckSharedText(View(info.text), "PYX_Alert_GetAlertInfo (end)");
      CALL(PYX_FreeString, &info.text);
      CALL(PYX_FreeString, &info.group);
      CALL(PYX_FreeString, &info.name);
    }
    Expect(CALL(PYX_Alert_DestroyAlert, gShared[i]), {PYX_OK}, "PYX_Alert_DestroyAlert (shared)");
    // Cleared, so no later use of the slot finds a destroyed alert.
    gShared[i] = nullptr;
  }
  // The probes of the link's volume ask for no drop at all. Values and names that the server
  // cannot take are refused at the export, so they cannot cut the link for good: the server is
  // ready at the end (checked above). A drop on a loaded machine (the server's ping answered
  // late) is not theirs.
  const bool linkLoaded = ProbeOn(kLinkStaysUp) || ProbeOn(kFullSpeed) || ProbeOn(kConsoleFlood) ||
                          ProbeOn(kPublishBurst);
  if (gOptions.plan != Plan::kNoServer && linkLoaded) {
    ExpectTrue(gLinkDrops.load() == 0, "the link to the server dropped during the run");
  }
  stopHelpers = true;
  hangWatch.join();

  // Every export the plan reaches was called.
  std::string missing;
  // Without a server the sim start is never called, so it is left out of the count.
  for (size_t i = 0; i < kExportCount; ++i) {
    if (gOptions.plan == Plan::kNoServer &&
        i == static_cast<size_t>(Export::PYX_SimSystemServer_Initialize)) {
      continue;
    }
    if (gExportCalls[i].load() == 0) missing += std::string(" ") + kExportNames[i];
  }
  if (!missing.empty()) Violation("exports never called:%s", missing.c_str());

  size_t covered = 0;
  // The number of exports called at least once, for the summary.
  for (const auto& n : gExportCalls) covered += n.load() != 0 ? 1 : 0;
  const uint64_t violations = gViolations.load();
  std::fprintf(
      stderr,
      "api call driver: sequence %llu, plan %s: %llu calls of %zu exports, %llu callbacks, "
      "%llu link drops, peak RSS %ld KiB, %llu violations\n",
      static_cast<unsigned long long>(gOptions.sequence), PlanName(gOptions.plan),
      static_cast<unsigned long long>(gCalls.load()), covered,
      static_cast<unsigned long long>(gCallbacks.load()),
      static_cast<unsigned long long>(gLinkDrops.load()), PeakRssKiB(),
      static_cast<unsigned long long>(violations));
  // Where the time went: the exports that took the most, all threads together.
  std::vector<size_t> slowest(kExportCount);
  for (size_t i = 0; i < kExportCount; ++i) slowest[i] = i;
  // Sorted by total time, largest first; the first five are printed.
  std::sort(slowest.begin(), slowest.end(),
            [](size_t a, size_t b) { return gExportNs[a].load() > gExportNs[b].load(); });
  std::fprintf(stderr, "time inside exports (all threads):");
  for (size_t k = 0; k < 5; ++k) {
    const size_t i = slowest[k];
    std::fprintf(stderr, " %s %.2f s (%llu calls);", kExportNames[i], gExportNs[i].load() / 1e9,
                 static_cast<unsigned long long>(gExportCalls[i].load()));
  }
  std::fprintf(stderr, "\n");
  // The longest single calls, which the watchdog's latency bound is about.
  std::sort(slowest.begin(), slowest.end(),
            [](size_t a, size_t b) { return gLongestNs[a].load() > gLongestNs[b].load(); });
  std::fprintf(stderr, "longest single calls:");
  for (size_t k = 0; k < 3; ++k) {
    const size_t i = slowest[k];
    std::fprintf(stderr, " %s %.1f ms;", kExportNames[i], gLongestNs[i].load() / 1e6);
  }
  std::fprintf(stderr, "\n");
  // The library tears down after main returns; a teardown that never ends is reported as such
  // rather than as the test's time limit.
  std::thread([] {
    std::this_thread::sleep_for(kHangLimit);
    std::fprintf(stderr,
                 "HANG (sequence %llu): the process has not ended %lld s after main returned\n",
                 static_cast<unsigned long long>(gOptions.sequence),
                 static_cast<long long>(
                     std::chrono::duration_cast<std::chrono::seconds>(kHangLimit).count()));
    // _Exit skips the exit handlers, which might wait for the same teardown.
    std::_Exit(kExitHangStatus);
  }).detach();
  // Any violation, a hang report included, makes the status 1; a hang that aborts or a stuck
  // teardown ends the process otherwise.
  return violations == 0 ? 0 : 1;
}
