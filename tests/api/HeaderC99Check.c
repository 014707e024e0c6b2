/* Built as strict C99 with warnings as errors: the public header must stay C99. */
#include "pyxcomm/pyxcomm.h"

int pyx_header_c99_check(void);
int pyx_header_c99_check(void) { return 0; }
