/* An example robot program: loads the communications library and uses its C interface. */
#include <stdio.h>

#include "pyxcomm/pyxcomm.h"

int main(void) {
  printf("robot program: communications library loaded\n");
  return 0;
}
