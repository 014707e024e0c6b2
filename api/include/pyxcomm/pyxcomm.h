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

/* A persistent alert on the driver station; opaque. Lives from PYX_Alert_CreateAlert to
 * PYX_Alert_DestroyAlert and must not be used by any thread once its destroy has begun. */
typedef struct PYX_Alert PYX_Alert;

/* Filled by the info getters. The three strings are copies owned by the caller ({NULL, 0} when
 * empty); activeSince is in microseconds, 0 while the alert is inactive. */
typedef struct PYX_AlertInfo {
  PYX_String group;
  PYX_String name;
  PYX_String text;
  int64_t activeSince;
  int32_t level;
} PYX_AlertInfo;

/* Texts are optional (null is empty) and never cut; the level is clamped to 0..255.
 * 0, PYX_ERR_NULL (out null), PYX_ERR_BUSY (the group/level/name path is owned by another
 * alert of this process; *out is set to null). */
PYX_EXPORT int32_t PYX_Alert_CreateAlert(const PYX_String* group, const PYX_String* name,
                                         const PYX_String* text, int32_t level, PYX_Alert** out);
/* Withdraws the alert's topics and frees it. 0, PYX_ERR_NULL. */
PYX_EXPORT int32_t PYX_Alert_DestroyAlert(PYX_Alert* alert);
PYX_EXPORT int32_t PYX_Alert_SetAlertText(PYX_Alert* alert, const PYX_String* text);
/* Activating an active alert keeps its first activation time. */
PYX_EXPORT int32_t PYX_Alert_SetAlertActive(PYX_Alert* alert, PYX_Bool active);
PYX_EXPORT int32_t PYX_Alert_IsAlertActive(PYX_Alert* alert, PYX_Bool* active);
PYX_EXPORT int32_t PYX_Alert_GetAlertLevel(PYX_Alert* alert, int32_t* level);
/* The text as a C heap copy; release it with PYX_FreeString. */
PYX_EXPORT int32_t PYX_Alert_GetAlertText(PYX_Alert* alert, PYX_String* text);
/* The text in a block from `allocate` (not called for an empty text). PYX_ERR_ALLOC when
 * `allocate` returns null; *text is then unchanged. */
PYX_EXPORT int32_t PYX_Alert_GetAlertTextExternalAlloc(PYX_Alert* alert, PYX_String* text,
                                                       PYX_AllocateFunction allocate);
/* Copies are made in the order text, group, name; release them with PYX_FreeString. */
PYX_EXPORT int32_t PYX_Alert_GetAlertInfo(PYX_Alert* alert, PYX_AlertInfo* info);
/* As PYX_Alert_GetAlertInfo with blocks from `allocate`. On PYX_ERR_ALLOC the strings copied
 * before the failing one are set (and owned by the caller); the failing field, the fields
 * after it, level and activeSince keep what the record held. */
PYX_EXPORT int32_t PYX_Alert_GetAlertInfoExternalAlloc(PYX_Alert* alert, PYX_AlertInfo* info,
                                                       PYX_AllocateFunction allocate);
/* Does nothing; always 0. */
PYX_EXPORT int32_t PYX_PCM_Tokenize(void);

/* ---- SmartIO ------------------------------------------------------------------------- */

/* The six general-purpose channels, 0 to 5, and their modes. */
typedef enum PYX_SmartIoMode {
  PYX_SmartIoMode_DigitalInput = 0,
  PYX_SmartIoMode_DigitalOutput = 1,
  PYX_SmartIoMode_AnalogInput = 2,
  PYX_SmartIoMode_PwmInput = 3,
  PYX_SmartIoMode_PwmOutput = 4,
  PYX_SmartIoMode_CounterEdgeA = 5,
  PYX_SmartIoMode_CounterEdgeB = 6,
  PYX_SmartIoMode_Quadrature = 7, /* even channel n and its partner n+1 */
  PYX_SmartIoMode_AddressableLed = 13
} PYX_SmartIoMode;

/* 0; PYX_ERR_RANGE (channel), PYX_ERR_STATE (not a mode), PYX_ERR_VALUE (quadrature on an odd
 * channel), PYX_ERR_BUSY (channel or partner already open). */
PYX_EXPORT int32_t PYX_SmartIO_InitializeMode(int32_t channel, int32_t mode);
/* Closes the channel (both channels of a quadrature pair); 0 also when it was closed. */
PYX_EXPORT int32_t PYX_SmartIO_Close(int32_t channel);
PYX_EXPORT int32_t PYX_SmartIO_GetDeviceCount(int32_t* count);
/* Getters: PYX_ERR_RANGE, PYX_ERR_NOT_OPEN, PYX_ERR_STATE (other mode), PYX_ERR_NULL (null
 * output), then 0 with the value or PYX_NO_DATA with 0 until the I/O service has sent one. */
PYX_EXPORT int32_t PYX_SmartIO_GetDigitalInput(int32_t channel, PYX_Bool* value);
PYX_EXPORT int32_t PYX_SmartIO_GetAnalogInput(int32_t channel, int32_t* value);
PYX_EXPORT int32_t PYX_SmartIO_GetPwmInputMicroseconds(int32_t channel, int32_t* microseconds);
PYX_EXPORT int32_t PYX_SmartIO_GetPwmInputPeriodMicroseconds(int32_t channel,
                                                             int32_t* microseconds);
PYX_EXPORT int32_t PYX_SmartIO_GetCounter(int32_t channel, int32_t* count);
PYX_EXPORT int32_t PYX_SmartIO_GetCounterRate(int32_t channel, int32_t* rate);
PYX_EXPORT int32_t PYX_SmartIO_GetQuadrature(int32_t channel, int32_t* count);
PYX_EXPORT int32_t PYX_SmartIO_GetQuadratureRate(int32_t channel, int32_t* rate);
/* Setters: PYX_ERR_RANGE, PYX_ERR_NOT_OPEN, PYX_ERR_STATE (other mode), PYX_ERR_VALUE. */
PYX_EXPORT int32_t PYX_SmartIO_SetDigitalOutput(int32_t channel, PYX_Bool value);
/* Values above 4095 are sent as 4095. */
PYX_EXPORT int32_t PYX_SmartIO_SetPwmOutputMicroseconds(int32_t channel, int32_t microseconds);
/* Period index 0 to 3. */
PYX_EXPORT int32_t PYX_SmartIO_SetPwmOutputPeriod(int32_t channel, int32_t period);
/* Counter and quadrature modes; window 5 to 255. */
PYX_EXPORT int32_t PYX_SmartIO_SetRateWindow(int32_t channel, int32_t window);
/* Counter modes: edge true selects CounterEdgeA, false CounterEdgeB. */
PYX_EXPORT int32_t PYX_SmartIO_SwitchCounterEdge(int32_t channel, PYX_Bool edge);
/* Digital modes: input true selects DigitalInput, false DigitalOutput. */
PYX_EXPORT int32_t PYX_SmartIO_SwitchDirection(int32_t channel, PYX_Bool input);
/* Addressable-LED mode: length 0 to 1024, start index 0 to 1023. */
PYX_EXPORT int32_t PYX_SmartIO_SetLedLength(int32_t channel, int32_t length);
PYX_EXPORT int32_t PYX_SmartIO_SetLedStartIndex(int32_t channel, int32_t index);
/* The LED bytes of all channels; PYX_ERR_VALUE for a negative length, PYX_ERR_STATE for a
 * positive length without data. */
PYX_EXPORT int32_t PYX_SmartIO_SetLedBuffer(const uint8_t* data, int32_t length);

/* ---- Controller (system status) ------------------------------------------------------ */

/* Getters: PYX_ERR_NULL, then 0 with the value or PYX_NO_DATA with a zeroed output. */
PYX_EXPORT int32_t PYX_Controller_GetBatteryVoltage(float* volts);
PYX_EXPORT int32_t PYX_Controller_GetBrownedOut(PYX_Bool* brownedOut);
/* *count: in the capacity of `values`, out the number written (at most 5, one per bus). */
PYX_EXPORT int32_t PYX_Controller_GetCanBusUtilizations(float* values, size_t* count);
/* A C heap copy of the team text; release it with PYX_FreeString. */
PYX_EXPORT int32_t PYX_Controller_GetTeamNumber(PYX_String* team);
PYX_EXPORT int32_t PYX_Controller_GetWatchdogActive(PYX_Bool* active);
/* Millivolts: brownout 5000 to 8000, recovery at least brownout + 500 and at most 8500;
 * PYX_ERR_VALUE otherwise. */
PYX_EXPORT int32_t PYX_Controller_SetBrownoutVoltages(uint16_t brownout, uint16_t recovery);
/* Bus 0 to 4, value 0 to 31; PYX_ERR_VALUE otherwise. */
PYX_EXPORT int32_t PYX_Controller_SetCanBusCrossDetection(uint8_t bus, uint8_t value);

/* ---- IMU ----------------------------------------------------------------------------- */

/* timestamp: the sample's time stamp in microseconds, 0 without a sample. */
typedef struct PYX_ImuVector3 {
  int64_t timestamp;
  double x;
  double y;
  double z;
} PYX_ImuVector3;

typedef struct PYX_ImuQuaternion {
  int64_t timestamp;
  double w;
  double x;
  double y;
  double z;
} PYX_ImuQuaternion;

/* Getters: PYX_ERR_NULL, then 0 with the latest sample in SI units (m/s^2, rad/s, rad) or
 * PYX_NO_DATA with every field 0. */
PYX_EXPORT int32_t PYX_IMU_GetAcceleration(PYX_ImuVector3* acceleration);
PYX_EXPORT int32_t PYX_IMU_GetGyroRate(PYX_ImuVector3* rate);
PYX_EXPORT int32_t PYX_IMU_GetQuaternion(PYX_ImuQuaternion* quaternion);
PYX_EXPORT int32_t PYX_IMU_GetEulerAnglesFlat(PYX_ImuVector3* angles);
PYX_EXPORT int32_t PYX_IMU_GetEulerAnglesLandscape(PYX_ImuVector3* angles);
PYX_EXPORT int32_t PYX_IMU_GetEulerAnglesPortrait(PYX_ImuVector3* angles);
PYX_EXPORT int32_t PYX_IMU_GetYawFlat(double* yaw, int64_t* timestamp);
PYX_EXPORT int32_t PYX_IMU_GetYawLandscape(double* yaw, int64_t* timestamp);
PYX_EXPORT int32_t PYX_IMU_GetYawPortrait(double* yaw, int64_t* timestamp);
/* Radians per revolution; always 0. */
PYX_EXPORT int32_t PYX_IMU_SetYawTrim(double trim);

/* ---- Reporting ----------------------------------------------------------------------- */

/* Null or empty value texts are published as empty strings. */
PYX_EXPORT int32_t PYX_Reporting_ReportUsage(const PYX_String* name, const PYX_String* value);
/* PYX_ERR_NULL for a null or empty name or one that contains "/". */
PYX_EXPORT int32_t PYX_Reporting_PublishVersion(const PYX_String* name,
                                                const PYX_String* version);
PYX_EXPORT int32_t PYX_Reporting_PublishCanVersion(uint8_t type, uint32_t id,
                                                   const PYX_String* name,
                                                   const PYX_String* version);
PYX_EXPORT int32_t PYX_Reporting_PublishWpilibVersion(const PYX_String* version);

/* ---- Simulated system server (SimSystemServer) ---------------------------------------- */

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PYXCOMM_PYXCOMM_H */
