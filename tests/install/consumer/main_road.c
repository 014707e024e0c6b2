/* A robot program that calls every export of the core, driver-station data, robot status and
 * console families through the installed header and library. No system server runs: every
 * call must answer with its status at once. */
#include <pyxcomm/pyxcomm.h>
#include <stdio.h>
#include <string.h>

/* Counts every failed check; main exits with 1 when it is non-zero, so one run reports every
   mismatch instead of stopping at the first. */
static int failures = 0;

/* Prints the label of a check that did not hold and counts it, then carries on. */
static void expect(int ok, const char* what) {
  if (!ok) {
    printf("unexpected result: %s\n", what);
    ++failures;
  }
}

/* Does nothing; it only gives SetNewDataCallback a non-null function before the callback is
   cleared again with NULL. */
static void on_new_data(void) {}

int main(void) {
  PYX_String s;
  PYX_String id;
  PYX_String* array;
  char* bytes;
  PYX_ControlData control;
  PYX_Joysticks joysticks;
  PYX_MatchInfo match;
  PYX_JoystickDescriptors descriptors;
  PYX_Bool valid = 0;
  PYX_JoystickOutput outputs;
  PYX_OpModeOption option;

  /* Version 12 must be accepted and the next one, 13, refused. */
  expect(PYX_CheckApiVersion(12) && !PYX_CheckApiVersion(13), "PYX_CheckApiVersion");
  /* Only the lengths are checked, 20 characters for the timestamp and 40 for the hash; their
     contents are not examined. */
  expect(strlen(PYX_GetBuildTimestamp()) == 20, "PYX_GetBuildTimestamp");
  expect(strlen(PYX_GetGitHash()) == 40, "PYX_GetGitHash");

  /* The 3 bytes belong to s; "abc" is written only when the pointer is non-null, and FreeString
     releases them. */
  bytes = PYX_AllocateString(&s, 3);
  expect(bytes != NULL && s.length == 3, "PYX_AllocateString");
  if (bytes != NULL) memcpy(bytes, "abc", 3);
  PYX_FreeString(&s);
  /* Both elements are initialised, one from NULL and one from NULL with length 0, before the array
     is freed with the same count of 2. */
  array = PYX_AllocateStringArray(2);
  PYX_InitString(&array[0], NULL);
  PYX_InitStringWithLength(&array[1], NULL, 0);
  PYX_FreeStringArray(array, 2);

  PYX_InitString(&id, "c99-consumer");
  /* With no server, Initialize and InitializeAllSubscribers succeed while InitializeMainRobotApp
     answers PYX_ERR_STATE. */
  expect(PYX_Initialize(&id) == PYX_OK, "PYX_Initialize");
  expect(PYX_InitializeMainRobotApp() == PYX_ERR_STATE, "PYX_InitializeMainRobotApp");
  expect(PYX_InitializeAllSubscribers() == PYX_OK, "PYX_InitializeAllSubscribers");

  /* No driver-station data has arrived, so each getter must answer PYX_NO_DATA at once rather than
     wait. */
  expect(PYX_DsComms_GetControlData(&control) == PYX_NO_DATA, "PYX_DsComms_GetControlData");
  expect(PYX_DsComms_GetControlDataWithJoysticks(&control, &joysticks) == PYX_NO_DATA,
         "PYX_DsComms_GetControlDataWithJoysticks");
  expect(PYX_DsComms_GetMatchInfo(&match) == PYX_NO_DATA, "PYX_DsComms_GetMatchInfo");
  expect(PYX_DsComms_GetJoystickDescriptors(&descriptors) == PYX_NO_DATA,
         "PYX_DsComms_GetJoystickDescriptors");
  /* The system time must be reported OK and valid, even with no server. */
  expect(PYX_DsComms_GetSystemTimeValid(&valid) == PYX_OK && valid,
         "PYX_DsComms_GetSystemTimeValid");
  expect(PYX_DsComms_SetNewDataCallback(on_new_data) == PYX_OK, "PYX_DsComms_SetNewDataCallback");
  expect(PYX_DsComms_SetNewDataCallback(NULL) == PYX_OK, "PYX_DsComms_SetNewDataCallback");
  /* A wait with 0 must return false at once. */
  expect(!PYX_DsComms_WaitForSystemServer(0), "PYX_DsComms_WaitForSystemServer");

  /* Zeroed so the setters get defined contents; each control setter, down to the trace of -1, must
     refuse with PYX_ERR_STATE. */
  memset(&outputs, 0, sizeof outputs);
  memset(&option, 0, sizeof option);
  expect(PYX_DsCommsControl_SetHasUserCode(1) == PYX_ERR_STATE, "PYX_DsCommsControl_SetHasUserCode");
  expect(PYX_DsCommsControl_SetHasUserCodeReady(1) == PYX_ERR_STATE,
         "PYX_DsCommsControl_SetHasUserCodeReady");
  expect(PYX_DsCommsControl_SetJoystickOutputs(0, &outputs) == PYX_ERR_STATE,
         "PYX_DsCommsControl_SetJoystickOutputs");
  expect(PYX_DsCommsControl_SetOpModeOptions(&option, 1) == PYX_ERR_STATE,
         "PYX_DsCommsControl_SetOpModeOptions");
  expect(PYX_DsCommsControl_SetOpModeTrace(-1) == PYX_ERR_STATE,
         "PYX_DsCommsControl_SetOpModeTrace");
  expect(PYX_DsCommsControl_WriteAnsi(&id) == PYX_ERR_STATE, "PYX_DsCommsControl_WriteAnsi");

  /* The console writes must succeed with NULL passed for their optional arguments. */
  expect(PYX_Console_WriteLine(&id) == PYX_OK, "PYX_Console_WriteLine");
  expect(PYX_Console_WriteError(1, 5, &id, NULL, NULL) == PYX_OK, "PYX_Console_WriteError");
  expect(PYX_Console_WriteProgramCrash(NULL, &id, NULL) == PYX_OK,
         "PYX_Console_WriteProgramCrash");
  return failures == 0 ? 0 : 1;
}
