/* A robot program's view of the installed library: the header and the shared library. */
#include <pyxcomm/pyxcomm.h>
#include <stdio.h>

int main(void) {
  PYX_ControlData control = {0};
  PYX_FullControlData target = {&control, NULL};
  printf("control record: %u bytes\n", (unsigned)sizeof *target.controlData);
  return target.joysticks == NULL ? 0 : 1;
}
