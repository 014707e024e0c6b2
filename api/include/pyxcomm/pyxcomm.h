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
 * Most exports return a signed 32-bit status. Any thread may call any export, the new-data callback
 * included. When the process exits (or the library is unloaded) the library is torn down once (the
 * new-data callback first: exit waits for a call that runs on another thread to return; a signal
 * handler that exits during one of the library's waits ends the process without returning to it);
 * an export called from then on does nothing: a getter returns PYX_NO_DATA with its outputs zeroed,
 * a start function or the robot-status family PYX_ERR_STATE; the SmartIO family acts as if no
 * channel were open: PYX_SmartIO_InitializeMode returns PYX_ERR_STATE, PYX_SmartIO_Close 0, the
 * channel getters and setters PYX_ERR_NOT_OPEN (after their range test), and
 * PYX_SmartIO_SetLedBuffer 0, sending nothing (after its argument tests). A child forked after the
 * library made its connection (the first export that needs it does) finds the library torn down in
 * the same way: the library's threads do not exist there.
 * Signals: the program's handlers run on the program's own threads; the library's threads block
 * every signal but those a thread raises by itself (faults, traps, abort). The library's waits,
 * PYX_InitializeMainRobotApp and PYX_DsComms_WaitForSystemServer, take signals only while they
 * sleep (every 20 ms at least), holding no lock, so a handler that calls exit() there ends the
 * process; a signal that comes in between is handled at the next sleep or when the call
 * returns.
 * An export that publishes, withdraws or sets something hands it to the library's connection
 * thread. When what that thread has not taken yet passes 16 MiB (names and values), the export
 * waits until it has taken half of it, at most 1 s in all however many things it hands over,
 * and holding none of the library's locks, so calls on other threads are not held up behind
 * it: a program that writes faster than its connection runs holds bounded memory. */
enum {
  PYX_OK = 0,              /* success */
  PYX_NO_DATA = 3,         /* no current value (none yet, withdrawn or undecodable); outputs zeroed */
  PYX_ERR_RANGE = -1,      /* channel or joystick index out of range */
  PYX_ERR_BUSY = -2,       /* channel, partner or alert path already in use */
  PYX_ERR_STATE = -3,      /* wrong state (another identity, no controller, wrong mode, ...) */
  PYX_ERR_NOT_OPEN = -4,   /* SmartIO channel not open */
  PYX_ERR_VALUE = -5,      /* argument value outside its range or past its limit (Limits) */
  PYX_ERR_NULL = -6,       /* required pointer null or required string empty */
  PYX_ERR_PID_DENIED = -7, /* process-id handshake not granted within 3 s */
  PYX_ERR_ALLOC = -8       /* the caller's allocation callback returned null */
};

/* ---- Limits -------------------------------------------------------------------------
 * What one value or name can carry to the system server. The server refuses anything larger
 * (a value too large for its messages would end the connection, and be sent again at every
 * reconnection), so the exports that take one refuse it with PYX_ERR_VALUE, send nothing and
 * change nothing; the connection stays up.
 * Every distinct topic name that the library has used keeps a small record (about 1.5 KiB) for
 * the life of the process, also once its alert is destroyed or its channel closed: an alert's
 * group/level/name path, a usage or version name, a SmartIO channel. The library holds at most
 * 1,048,575 topics (those the server announces included); past that, an export that needs a
 * new one (PYX_Alert_CreateAlert, PYX_SmartIO_InitializeMode, the Reporting exports) returns
 * PYX_ERR_VALUE, sends nothing and changes nothing. A program that builds names from changing
 * data (a counter, a time) reaches that bound. */

/* The bytes of one value: a console line, the display text (PYX_DsCommsControl_WriteAnsi), an
 * alert's text, a usage or version text, the LED buffer, the team text of the simulated server.
 * The server takes messages of up to 8 MiB, and a value may travel beside 1 MiB of others. */
#define PYX_MAX_VALUE_BYTES 7000000u
/* The bytes of the caller's part of a topic name: an alert's group and name together, a usage
 * name, a version name. Topic names are limited to 4096 bytes; the rest is the library's. Such a
 * part must also be valid UTF-8 (no overlong form, surrogate or cut sequence), since topic names
 * travel in the server's JSON text: one that is not is refused with PYX_ERR_VALUE too. Value
 * texts (lines, alert texts, usage and version texts) are carried byte for byte, UTF-8 or not. */
#define PYX_MAX_NAME_BYTES 4000u
/* The bytes of the identity given to PYX_Initialize. It travels in the connection request,
 * whose target the server limits to 2048 bytes, with every byte other than a letter, a digit
 * or one of - . _ ~ written as three. */
#define PYX_MAX_IDENTITY_BYTES 680u
/* The options of one PYX_DsCommsControl_SetOpModeOptions call: the largest list this many make
 * is far below PYX_MAX_VALUE_BYTES. The driver station shows the first 255. */
#define PYX_MAX_OP_MODE_OPTIONS 16384u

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
  /* The control word as received. Bit 0 Enabled; bits 1-2 Mode (as the driver station asks);
   * bit 3 EStop (an emergency stop is latched); bit 4 FmsConnected; bit 5 DsConnected; bit 6
   * WatchdogActive (Enabled with neither EStop nor Brownout, cleared when the driver station's
   * datagrams stop coming); bit 7 protocol version 2; bits 8-11 Alliance station; bit 12 robot
   * Wi-Fi mode; bit 13 timed match; bit 14 Brownout. Enabled stays 1 while an emergency stop
   * is latched: the robot may move only while Enabled, DsConnected and WatchdogActive are 1 and
   * EStop is 0. */
  uint32_t controlWord;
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

/* Starts the library's NetworkTables client (system server on the loopback host, port 6810)
 * with the caller's identity. 0; PYX_ERR_NULL for a null or empty identity; PYX_ERR_VALUE for
 * one longer than PYX_MAX_IDENTITY_BYTES (nothing is started); PYX_ERR_STATE when the client
 * was already started with another identity (the same identity again is 0), or when the
 * process cannot give the client its thread (one line on standard error names the cause;
 * nothing is kept, and a later call tries again). */
PYX_EXPORT int32_t PYX_Initialize(const PYX_String* identity);
/* PYX_Initialize with the identity "MainRobotApp", then the process-id handshake that makes
 * this process the robot program (up to about 3 s). 0; PYX_ERR_STATE (another identity, or no
 * thread for the client, as PYX_Initialize); PYX_ERR_PID_DENIED (not granted; a later call
 * tries again). One handshake runs at a time: a call made while another thread's handshake
 * runs starts none of its own, but waits for that one to end (so no longer than about 3 s) and
 * returns its result; once a handshake was granted, a call returns 0 at once. The robot-status
 * family never waits for a handshake. */
PYX_EXPORT int32_t PYX_InitializeMainRobotApp(void);
/* Creates every family's subscribers now rather than on first use. Starts no client; 0. */
PYX_EXPORT int32_t PYX_InitializeAllSubscribers(void);
/* True when a program written against interface version `version` can use this library. */
PYX_EXPORT PYX_Bool PYX_CheckApiVersion(uint32_t version);

/* Allocates `length` bytes for `out` on the C heap and returns them for the caller to fill;
 * release with PYX_FreeString. Length 0 leaves {NULL, 0} and returns a static empty text that
 * must not be written. Null `out`: NULL. Out of memory ends the process. */
PYX_EXPORT char* PYX_AllocateString(PYX_String* out, size_t length);
/* `count` uninitialised records on the C heap (never NULL); release with PYX_FreeStringArray. */
PYX_EXPORT PYX_String* PYX_AllocateStringArray(size_t count);
/* Frees the record's bytes (not the record; its pointer is left as it was). Null: ignored. */
PYX_EXPORT void PYX_FreeString(PYX_String* s);
/* Frees the `count` strings of the array, then the array. Null: ignored. */
PYX_EXPORT void PYX_FreeStringArray(PYX_String* array, size_t count);
/* Points `out` at a zero-terminated text (not copied); a null text gives {NULL, 0}. */
PYX_EXPORT void PYX_InitString(PYX_String* out, const char* text);
/* Points `out` at `length` bytes (not copied); null data or length 0 gives {NULL, 0}. */
PYX_EXPORT void PYX_InitStringWithLength(PYX_String* out, const char* data, size_t length);

/* The UTC build time as "YYYY-MM-DDTHH:MM:SSZ"; constant, never freed. */
PYX_EXPORT const char* PYX_GetBuildTimestamp(void);
/* The 40 lowercase hexadecimal digits of the source revision; constant, never freed. */
PYX_EXPORT const char* PYX_GetGitHash(void);

/* ---- Driver-station data (DsComms) ----------------------------------------------- */

/* Called after each control-data change (a new value, or the value withdrawn or
 * undecodable), on a thread of the library's own that runs only this callback. It may call
 * every DsComms getter. The getters do not wait for it: while it runs they already return
 * each newer value. Changes that come while it runs make one more call once it returns, for
 * the newest value; a slow callback is not called for the values in between. */
typedef void (*PYX_NewDataCallback)(void);

/* Match information; natural alignment. */
typedef struct PYX_MatchInfo {
  uint16_t matchNumber;
  uint8_t replayNumber;
  uint8_t matchType;
  uint8_t eventNameLength; /* 0 to 64 */
  char eventName[64];      /* UTF-8, not terminated; bytes past the length are left unchanged */
} PYX_MatchInfo;

/* One joystick's descriptor and the block of six: byte members only, so no gaps. */
typedef struct PYX_JoystickDescriptor {
  uint8_t isGamepad; /* 0 or 1 */
  uint8_t gamepadType;
  uint8_t supportedOutputs; /* a set of bits */
  uint8_t nameLength;       /* 0 to 255 */
  char name[255];           /* UTF-8, not terminated */
} PYX_JoystickDescriptor;

typedef struct PYX_JoystickDescriptors {
  uint8_t count; /* 0 to 6; entries from count on are left unchanged */
  PYX_JoystickDescriptor descriptors[6];
} PYX_JoystickDescriptors;

/* The latest control data: 0; PYX_NO_DATA (none, withdrawn or undecodable: `out` zeroed);
 * PYX_ERR_NULL. */
PYX_EXPORT int32_t PYX_DsComms_GetControlData(PYX_ControlData* out);
/* The same with the joysticks of the same value; PYX_ERR_NULL when either pointer is null. */
PYX_EXPORT int32_t PYX_DsComms_GetControlDataWithJoysticks(PYX_ControlData* control,
                                                          PYX_Joysticks* joysticks);
/* The latest joystick descriptors: 0; PYX_NO_DATA (`out` zeroed); PYX_ERR_NULL. */
PYX_EXPORT int32_t PYX_DsComms_GetJoystickDescriptors(PYX_JoystickDescriptors* out);
/* The latest match information: 0; PYX_NO_DATA (`out` zeroed); PYX_ERR_NULL. */
PYX_EXPORT int32_t PYX_DsComms_GetMatchInfo(PYX_MatchInfo* out);
/* Writes whether the system time is valid (always true): 0; PYX_ERR_NULL. */
PYX_EXPORT int32_t PYX_DsComms_GetSystemTimeValid(PYX_Bool* out);
/* Replaces the new-data callback (null clears it); a call already under way may still run
 * the old one once. 0. */
PYX_EXPORT int32_t PYX_DsComms_SetNewDataCallback(PYX_NewDataCallback callback);
/* Waits up to `timeoutMs` milliseconds (in 20 ms steps) for the system server to report
 * itself ready; whether it did. Call it after PYX_Initialize or PYX_InitializeMainRobotApp:
 * this function does not start the library's client, and before a start nothing connects to
 * the server, so it can only wait out the timeout and return false. A readiness that the
 * server has withdrawn counts as not ready. */
PYX_EXPORT PYX_Bool PYX_DsComms_WaitForSystemServer(uint32_t timeoutMs);

/* ---- Robot status and outputs (DsCommsControl) ----------------------------------- */
/* Every export of this family needs a successful PYX_InitializeMainRobotApp first; without
 * it they return PYX_ERR_STATE, at once, also while a handshake runs on another thread. */

/* One joystick's outputs; natural alignment. */
typedef struct PYX_JoystickOutput {
  uint8_t ledRed;
  uint8_t ledGreen;
  uint8_t ledBlue;
  uint16_t rumbleLeft;
  uint16_t rumbleRight;
  uint16_t triggerRumbleLeft;
  uint16_t triggerRumbleRight;
} PYX_JoystickOutput;

/* One selectable operating mode; natural alignment. Texts are UTF-8, not terminated; a
 * length above 64 is taken as 64. */
typedef struct PYX_OpModeOption {
  int64_t hash; /* low 59 bits used */
  uint8_t nameLength;
  char name[64];
  uint8_t groupLength;
  char group[64];
  uint8_t descriptionLength;
  char description[64];
  int32_t textColor;
  int32_t backgroundColor;
} PYX_OpModeOption;

/* Announces (true) or withdraws (false) the robot program's user code. 0; PYX_ERR_STATE. */
PYX_EXPORT int32_t PYX_DsCommsControl_SetHasUserCode(PYX_Bool hasUserCode);
/* Announces (true) or withdraws (false) that the user code is ready. 0; PYX_ERR_STATE. */
PYX_EXPORT int32_t PYX_DsCommsControl_SetHasUserCodeReady(PYX_Bool ready);
/* Sets the outputs of joystick `index` (0 to 5). 0; PYX_ERR_STATE; PYX_ERR_RANGE;
 * PYX_ERR_NULL, tested in that order. */
PYX_EXPORT int32_t PYX_DsCommsControl_SetJoystickOutputs(int32_t index,
                                                        const PYX_JoystickOutput* outputs);
/* Publishes the list of selectable operating modes (count 0: the empty list). 0;
 * PYX_ERR_STATE; PYX_ERR_NULL (count above 0 with null options); PYX_ERR_VALUE (count above
 * PYX_MAX_OP_MODE_OPTIONS). */
PYX_EXPORT int32_t PYX_DsCommsControl_SetOpModeOptions(const PYX_OpModeOption* options,
                                                      uint16_t count);
/* Publishes the trace word of the operating mode in use, unchanged. 0; PYX_ERR_STATE. */
PYX_EXPORT int32_t PYX_DsCommsControl_SetOpModeTrace(int64_t trace);
/* Sends text for the driver station's display (null: the empty text). 0; PYX_ERR_STATE;
 * PYX_ERR_VALUE (longer than PYX_MAX_VALUE_BYTES). */
PYX_EXPORT int32_t PYX_DsCommsControl_WriteAnsi(const PYX_String* text);

/* ---- Console ------------------------------------------------------------------------ */
/* A null record or null data is the empty text. These never wait for a connection.
 * A program that writes faster than the system server takes its output never loses its link for
 * it: what waits to be sent is bounded (8 MiB of lines, as much of each kind of report), and
 * beyond that whole lines and reports are dropped, never cut, while those that go keep their
 * order; the program's status is not held up by them. In place of each run of dropped lines
 * the console shows one line "N console lines dropped" (for reports: a warning "N error reports
 * dropped" or a crash report "N crash reports dropped"), once the output flows again. */

/* One console line, published whole; PYX_ERR_VALUE, and nothing sent, for a line longer than
 * PYX_MAX_VALUE_BYTES. */
PYX_EXPORT int32_t PYX_Console_WriteLine(const PYX_String* line);
/* An error (isError true) or warning report; each text cut to 10000 bytes on a UTF-8
 * boundary. */
PYX_EXPORT int32_t PYX_Console_WriteError(PYX_Bool isError, int32_t errorCode,
                                         const PYX_String* details, const PYX_String* location,
                                         const PYX_String* callStack);
/* A crash report; each text cut to 10000 bytes on a UTF-8 boundary. */
PYX_EXPORT int32_t PYX_Console_WriteProgramCrash(const PYX_String* details,
                                                const PYX_String* location,
                                                const PYX_String* callStack);

/* ---- Alerts and PCM ------------------------------------------------------------------ */
/* Once the library is torn down (see Core conventions) an alert that the program did not
 * destroy stays valid to pass, but does nothing: PYX_Alert_CreateAlert, PYX_Alert_DestroyAlert
 * and the two setters return PYX_ERR_STATE (after their null tests), the getters PYX_NO_DATA
 * with their outputs zeroed, calling no allocation function. */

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
 * 0, PYX_ERR_NULL (out null), PYX_ERR_VALUE (group and name together longer than
 * PYX_MAX_NAME_BYTES, either of them not UTF-8, a text longer than PYX_MAX_VALUE_BYTES, or a
 * new path when the library holds all the topics it can: see Limits),
 * PYX_ERR_BUSY (the group/level/name path is owned by another alert of this process),
 * PYX_ERR_STATE (torn down); *out is set to null on every failure after the null test. */
PYX_EXPORT int32_t PYX_Alert_CreateAlert(const PYX_String* group, const PYX_String* name,
                                         const PYX_String* text, int32_t level, PYX_Alert** out);
/* Withdraws the alert's topics and frees it. 0, PYX_ERR_NULL, PYX_ERR_STATE (torn down: the
 * alert is not freed). */
PYX_EXPORT int32_t PYX_Alert_DestroyAlert(PYX_Alert* alert);
/* 0, PYX_ERR_NULL, PYX_ERR_VALUE (a text longer than PYX_MAX_VALUE_BYTES: the text stays as it
 * was), PYX_ERR_STATE. */
PYX_EXPORT int32_t PYX_Alert_SetAlertText(PYX_Alert* alert, const PYX_String* text);
/* Activating an active alert keeps its first activation time. Whatever calls race, the active
 * topic ends with the state that PYX_Alert_IsAlertActive reports. 0, PYX_ERR_NULL,
 * PYX_ERR_STATE. */
PYX_EXPORT int32_t PYX_Alert_SetAlertActive(PYX_Alert* alert, PYX_Bool active);
/* Getters: 0, PYX_ERR_NULL (a null alert or output), PYX_NO_DATA (torn down). */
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
 * channel, or the channel's topics when the library holds all the topics it can: see Limits;
 * the channel stays closed), PYX_ERR_BUSY (channel or partner already open). */
PYX_EXPORT int32_t PYX_SmartIO_InitializeMode(int32_t channel, int32_t mode);
/* Closes the channel (both channels of a quadrature pair); 0 also when it was closed. */
PYX_EXPORT int32_t PYX_SmartIO_Close(int32_t channel);
PYX_EXPORT int32_t PYX_SmartIO_GetDeviceCount(int32_t* count);
/* Getters: PYX_ERR_RANGE, PYX_ERR_NOT_OPEN, PYX_ERR_STATE (other mode), PYX_ERR_NULL (null
 * output), then 0 with the value or PYX_NO_DATA with 0 until the I/O service has sent one
 * (and while the value it sent is withdrawn). */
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
/* The LED bytes of all channels; PYX_ERR_VALUE for a negative length or one above
 * PYX_MAX_VALUE_BYTES, PYX_ERR_STATE for a positive length without data. */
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

/* Null or empty value texts are published as empty strings. Each returns 0, or
 * PYX_ERR_VALUE, publishing nothing, for a name longer than PYX_MAX_NAME_BYTES or not UTF-8, a
 * text longer than PYX_MAX_VALUE_BYTES, or a new name when the library holds all the topics it
 * can (see Limits). */
PYX_EXPORT int32_t PYX_Reporting_ReportUsage(const PYX_String* name, const PYX_String* value);
/* PYX_ERR_NULL for a null or empty name or one that contains "/". */
PYX_EXPORT int32_t PYX_Reporting_PublishVersion(const PYX_String* name,
                                                const PYX_String* version);
PYX_EXPORT int32_t PYX_Reporting_PublishCanVersion(uint8_t type, uint32_t id,
                                                   const PYX_String* name,
                                                   const PYX_String* version);
PYX_EXPORT int32_t PYX_Reporting_PublishWpilibVersion(const PYX_String* version);

/* ---- Simulated system server (SimSystemServer) ---------------------------------------- */

/* Starts, on the first call, a simulated system server inside this process: an NT4 server on
 * port 6810 (listening on 127.0.0.1) and a robot daemon that speaks the driver-station protocol
 * on the loopback address. Every call then returns 0 while it runs; after a failed start
 * this and every later call return -3. A start fails when port 6810 or a driver-station port
 * (UDP 1110 and 1115, TCP 1740 and 1741) is held by another process, or the process cannot give
 * the server a thread, a socket or memory; one line on standard output or standard error names
 * what failed. The server runs until the process exits or the library is unloaded, which stops
 * it and its threads. */
PYX_EXPORT int32_t PYX_SimSystemServer_Initialize(void);

/* Sets the simulated battery voltage ("/sys/battery"), unchanged. -3 unless the server runs. */
PYX_EXPORT int32_t PYX_SimSystemServer_SetBatteryVoltage(double volts);

/* Sets the team-number text ("/sys/team") from the record's bytes, as they are; a null record
 * or a null data pointer sets the empty text. -5 (PYX_ERR_VALUE) for a text longer than
 * PYX_MAX_VALUE_BYTES; -3 unless the server runs. */
PYX_EXPORT int32_t PYX_SimSystemServer_SetTeam(const PYX_String* team);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PYXCOMM_PYXCOMM_H */
