/* The shared library's own translation unit. The exported PYX_ functions live in the api
 * layer's sources; this file only gives the library target a source of its own. */
#include "pyxcomm/pyxcomm.h"
