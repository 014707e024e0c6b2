/* The C interface of the robot controller's communications library.
 * Compiles as C99 and as C++. */
#ifndef PYXCOMM_PYXCOMM_H
#define PYXCOMM_PYXCOMM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define PYX_EXPORT __declspec(dllexport)
#else
#define PYX_EXPORT __attribute__((visibility("default")))
#endif

/* The control records (PYX_ControlData, PYX_Joysticks, ...) follow here. */

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PYXCOMM_PYXCOMM_H */
