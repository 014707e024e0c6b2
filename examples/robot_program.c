/* An example robot program, written against the library's C interface only.
 *
 * It starts the simulated system server inside its own process (so that a driver station on
 * this machine can talk to it), claims the main robot role, offers two operating modes and
 * prints what the driver station sends: enabled, mode and the first joystick's axes. Once a
 * second it writes a console line, which the driver station shows, and it lights joystick 0's
 * LED green while the robot may move and red otherwise.
 *
 * Usage: example_robot [seconds]   (run that many seconds, default: until interrupted) */
#define _POSIX_C_SOURCE 200809L

#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "pyxcomm/pyxcomm.h"

/* Control word bits the program looks at. */
#define WORD_ENABLED 0x0001u
#define WORD_MODE_MASK 0x0006u
#define WORD_MODE_SHIFT 1
#define WORD_ESTOP 0x0008u
#define WORD_DS_CONNECTED 0x0020u
#define WORD_WATCHDOG_ACTIVE 0x0040u

/* Whether the robot may move. Enabled alone is not enough: it stays set while an emergency stop
 * is latched, which clears WatchdogActive instead (as do a brownout and the loss of the driver
 * station's datagrams). */
static int MayMove(uint32_t word) {
  return (word & WORD_ENABLED) != 0 && (word & WORD_ESTOP) == 0 &&
         (word & WORD_DS_CONNECTED) != 0 && (word & WORD_WATCHDOG_ACTIVE) != 0;
}

static volatile sig_atomic_t stopRequested = 0;
/* Written by the new-data callback (the library's callback thread), read by the main loop. */
static atomic_int lastMayMove = 0;
static atomic_uint callbacks = 0;

static void OnSignal(int signal) {
  (void)signal;
  stopRequested = 1;
}

static void SleepMs(long ms) {
  struct timespec t;
  t.tv_sec = ms / 1000;
  t.tv_nsec = (ms % 1000) * 1000000L;
  nanosleep(&t, NULL);
}

static void WriteConsole(const char* text) {
  PYX_String line;
  PYX_InitString(&line, text);
  PYX_Console_WriteLine(&line);
}

/* Called on the library's callback thread after every new control record from the driver
 * station (about 50 a second). Prints changes of the control word at once, and the axes of
 * joystick 0 every half second. */
static void OnNewData(void) {
  static uint32_t printedWord = 0xFFFFFFFFu;
  static unsigned count = 0;
  PYX_ControlData control;
  PYX_Joysticks joysticks;
  if (PYX_DsComms_GetControlDataWithJoysticks(&control, &joysticks) != PYX_OK) {
    return;
  }
  atomic_fetch_add(&callbacks, 1u);
  atomic_store(&lastMayMove, MayMove(control.controlWord));
  if (control.controlWord != printedWord) {
    printedWord = control.controlWord;
    printf("robot: %s, mode %u%s%s, match time %u, game data \"%.*s\"\n",
           (control.controlWord & WORD_ENABLED) ? "enabled" : "disabled",
           (unsigned)((control.controlWord & WORD_MODE_MASK) >> WORD_MODE_SHIFT),
           (control.controlWord & WORD_ESTOP) ? ", EMERGENCY STOP" : "",
           (control.controlWord & WORD_DS_CONNECTED) ? "" : ", driver station lost",
           (unsigned)control.matchTime, (int)control.gameDataLength, control.gameData);
  }
  if (++count % 25 == 0 && joysticks.joystickCount > 0) {
    const PYX_JoystickData* stick = &joysticks.joysticks[0];
    int axis;
    printf("robot: %u joystick(s); joystick 0 axes", (unsigned)joysticks.joystickCount);
    for (axis = 0; axis < 12; ++axis) {
      if (stick->availableAxes & (1u << axis)) {
        printf(" %d", (int)stick->axes[axis]);
      }
    }
    printf(", buttons 0x%llx\n", (unsigned long long)stick->buttons);
  }
  fflush(stdout);
}

static void SetOption(PYX_OpModeOption* option, int64_t hash, const char* name, const char* group) {
  memset(option, 0, sizeof(*option));
  option->hash = hash;
  option->nameLength = (uint8_t)strlen(name);
  memcpy(option->name, name, option->nameLength);
  option->groupLength = (uint8_t)strlen(group);
  memcpy(option->group, group, option->groupLength);
  option->textColor = 0xFFFFFF;
  option->backgroundColor = 0x000000;
}

int main(int argc, char** argv) {
  const long seconds = argc > 1 ? atol(argv[1]) : 0;
  PYX_OpModeOption options[2];
  PYX_JoystickOutput led;
  long tick;
  int32_t status;
  int wasMayMove = -1;

  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  setvbuf(stdout, NULL, _IOLBF, 0);

  status = PYX_SimSystemServer_Initialize();
  if (status != PYX_OK) {
    fprintf(stderr,
            "robot: the simulated system server did not start (%d); "
            "is another one running on this machine?\n",
            (int)status);
    return 1;
  }
  /* What a controller would measure; the driver station shows it. */
  PYX_SimSystemServer_SetBatteryVoltage(12.6);
  /* Claiming the role starts the library's client, which then sees the server. */
  status = PYX_InitializeMainRobotApp();
  if (status != PYX_OK) {
    fprintf(stderr, "robot: could not claim the main robot role (%d)\n", (int)status);
    return 1;
  }
  if (!PYX_DsComms_WaitForSystemServer(5000)) {
    fprintf(stderr, "robot: the system server never became ready\n");
    return 1;
  }
  PYX_DsComms_SetNewDataCallback(OnNewData);

  SetOption(&options[0], 1, "Drive", "Teleoperated");
  SetOption(&options[1], 2, "Leave Zone", "Autonomous");
  PYX_DsCommsControl_SetHasUserCode(1);
  PYX_DsCommsControl_SetOpModeOptions(options, 2);
  PYX_DsCommsControl_SetHasUserCodeReady(1);
  printf("robot: ready; waiting for a driver station on this machine\n");
  WriteConsole("robot program started");

  memset(&led, 0, sizeof(led));
  for (tick = 0; !stopRequested && (seconds == 0 || tick < seconds * 10); ++tick) {
    const int mayMove = atomic_load(&lastMayMove) != 0;
    if (mayMove != wasMayMove) {
      wasMayMove = mayMove;
      led.ledRed = mayMove ? 0 : 255;
      led.ledGreen = mayMove ? 255 : 0;
      PYX_DsCommsControl_SetJoystickOutputs(0, &led);
    }
    if (tick % 10 == 9) {
      char text[64];
      snprintf(text, sizeof(text), "robot program alive, %ld s, %s", (tick + 1) / 10,
               mayMove ? "may move" : "stopped");
      WriteConsole(text);
    }
    SleepMs(100);
  }

  PYX_DsComms_SetNewDataCallback(NULL);
  PYX_DsCommsControl_SetHasUserCodeReady(0);
  PYX_DsCommsControl_SetHasUserCode(0);
  printf("robot: stopping after %u control records\n", atomic_load(&callbacks));
  return 0;
}
