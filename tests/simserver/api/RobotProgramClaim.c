/* A robot program that claims the main robot role through the C interface, reports the
 * result on standard output as one decimal line, and holds the role until its standard input
 * closes. Used by the process-id handshake test. */
#include <stdio.h>

#include "pyxcomm/pyxcomm.h"

int main(void) {
  const int32_t result = PYX_InitializeMainRobotApp();
  printf("%d\n", (int)result);
  fflush(stdout);
  while (getchar() != EOF) {
  }
  return 0;
}
