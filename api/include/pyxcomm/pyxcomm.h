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

/* ---- Core conventions -----------------------------------------------------------------
 * Most exports return a signed 32-bit status. */
enum {
  PYX_OK = 0,              /* success */
  PYX_NO_DATA = 3,         /* no current value (none yet, withdrawn or undecodable); outputs zeroed */
  PYX_ERR_RANGE = -1,      /* channel or joystick index out of range */
  PYX_ERR_BUSY = -2,       /* channel, partner or alert path already in use */
  PYX_ERR_STATE = -3,      /* wrong state (another identity, no controller, wrong mode, ...) */
  PYX_ERR_NOT_OPEN = -4,   /* SmartIO channel not open */
  PYX_ERR_VALUE = -5,      /* argument value outside its range */
  PYX_ERR_NULL = -6,       /* required pointer null or required string empty */
  PYX_ERR_PID_DENIED = -7, /* process-id handshake not granted within 3 s */
  PYX_ERR_ALLOC = -8       /* the caller's allocation callback returned null */
};

/* A boolean crosses the interface as one byte: 0 false, any other value true. */
typedef uint8_t PYX_Bool;

/* UTF-8 bytes without terminator. A null data pointer or a zero length is the empty string.
 * Strings the library hands out are owned by the caller (see PYX_FreeString). */
typedef struct PYX_String {
  const char* data;
  size_t length;
} PYX_String;

/* The caller's allocator for the ExternalAlloc exports: a block of at least `size` bytes, or
 * null. Never called for an empty string. */
typedef void* (*PYX_AllocateFunction)(size_t size);

/* ---- Control records ----------------------------------------------------------------
 * Plain structures, members in this order, natural alignment (no packing). */

/* One finger on a touchpad. */
typedef struct PYX_FingerData {
  uint8_t down; /* 0 or 1 */
  uint16_t x;
  uint16_t y;
} PYX_FingerData;

typedef struct PYX_TouchpadData {
  uint8_t fingerCount;       /* 0 to 2 */
  PYX_FingerData fingers[2]; /* entries beyond the count are all zero */
} PYX_TouchpadData;

/* One joystick. Axis and button counts are not stored: derive them from the masks. */
typedef struct PYX_JoystickData {
  uint8_t availablePovs;         /* (1 << povCount) - 1 */
  uint8_t povs[8];               /* entries beyond the POV count are 0 */
  uint16_t availableAxes;        /* bits 0 to 11 */
  int16_t axes[12];              /* entries beyond the axis count are 0 */
  uint64_t availableButtons;
  uint64_t buttons;
  uint8_t touchpadCount;         /* 0 to 2 */
  PYX_TouchpadData touchpads[2]; /* entries beyond the count are all zero */
} PYX_JoystickData;

typedef struct PYX_Joysticks {
  uint8_t joystickCount; /* 0 to 6 */
  PYX_JoystickData joysticks[6];
} PYX_Joysticks;

typedef struct PYX_ControlData {
  uint32_t controlWord;   /* the control word as received */
  uint16_t matchTime;     /* low 16 bits of the match time */
  uint64_t currentOpMode; /* the op-mode word, all 64 bits as received */
  uint8_t gameDataLength; /* 0 to 64 */
  char gameData[64];      /* not terminated; bytes at or beyond gameDataLength mean nothing */
} PYX_ControlData;

/* The decode target of control data: the record to fill (required) and the joystick block to
 * fill (null: joysticks are skipped). Owns neither. */
typedef struct PYX_FullControlData {
  PYX_ControlData* controlData;
  PYX_Joysticks* joysticks;
} PYX_FullControlData;

/* ---- Core, strings and build information ----------------------------------------- */

/* ---- Driver-station data (DsComms) ----------------------------------------------- */

/* ---- Robot status and outputs (DsCommsControl) ----------------------------------- */

/* ---- Console ------------------------------------------------------------------------ */

/* ---- Alerts and PCM ------------------------------------------------------------------ */

/* ---- SmartIO ------------------------------------------------------------------------- */

/* ---- Controller (system status) ------------------------------------------------------ */

/* ---- IMU ----------------------------------------------------------------------------- */

/* ---- Reporting ----------------------------------------------------------------------- */

/* ---- Simulated system server (SimSystemServer) ---------------------------------------- */

/* Starts, on the first call, a simulated system server inside this process: an NT4 server on
 * port 6810 (listening on 127.0.0.1) and a robot daemon that speaks the driver-station protocol
 * on the loopback address. Every call then returns 0 while it runs; after a failed start
 * (for instance a driver-station port held by another process) this and every later call
 * return -3. The server runs until the process exits. */
PYX_EXPORT int32_t PYX_SimSystemServer_Initialize(void);

/* Sets the simulated battery voltage ("/sys/battery"), unchanged. -3 unless the server runs. */
PYX_EXPORT int32_t PYX_SimSystemServer_SetBatteryVoltage(double volts);

/* Sets the team-number text ("/sys/team") from the record's bytes, as they are; a null record
 * or a null data pointer sets the empty text. -3 unless the server runs. */
PYX_EXPORT int32_t PYX_SimSystemServer_SetTeam(const PYX_String* team);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PYXCOMM_PYXCOMM_H */
