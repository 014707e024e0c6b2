/* A robot program whose standard output may stop being read. It starts the simulated system
 * server in its own process, claims the main robot role, says it has code, and reports on
 * descriptor 3 "ready" and then every control word it reads (a monotonic time in microseconds
 * and the word in hexadecimal), until its standard input closes. Its standard output is line
 * buffered, as on a terminal. */
#define _GNU_SOURCE
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "pyxcomm/pyxcomm.h"

static unsigned long long NowUs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (unsigned long long)now.tv_sec * 1000000ull + (unsigned long long)now.tv_nsec / 1000ull;
}

static void Report(const char* text) {
  if (write(3, text, strlen(text)) < 0) {
    /* the test has gone; the program ends with its standard input */
  }
}

int main(void) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (PYX_SimSystemServer_Initialize() != PYX_OK || PYX_InitializeMainRobotApp() != PYX_OK ||
      !PYX_DsComms_WaitForSystemServer(10000) || PYX_DsCommsControl_SetHasUserCode(1) != PYX_OK) {
    Report("failed\n");
    return 1;
  }
  Report("ready\n");
  uint32_t last = 0xFFFFFFFFu;
  for (;;) {
    struct pollfd input = {STDIN_FILENO, POLLIN, 0};
    if (poll(&input, 1, 2) > 0) {
      char c;
      if (read(STDIN_FILENO, &c, 1) <= 0) break;
    }
    PYX_ControlData control;
    if (PYX_DsComms_GetControlData(&control) == PYX_OK && control.controlWord != last) {
      last = control.controlWord;
      char line[64];
      snprintf(line, sizeof(line), "%llu %x\n", NowUs(), (unsigned)last);
      Report(line);
    }
  }
  return 0;
}
