/* A robot program that calls every export of the alert, PCM, SmartIO, system-status, IMU and
 * reporting families through the installed header and library. No system server runs: every
 * call must answer with its status at once (PYX_NO_DATA where a value would come from it). */
#include <pyxcomm/pyxcomm.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Count of failed checks; main turns any nonzero count into exit status 1, so one failure does not
   stop the checks after it. */
static int failures = 0;

/* Prints the name of the call whose result was not the one expected and counts it, so a single run
   reports every unexpected result instead of the first. */
static void expect(int ok, const char* what) {
  if (!ok) {
    printf("unexpected result: %s\n", what);
    ++failures;
  }
}

/* Allocator handed to the ExternalAlloc variants; what they return through it is released with
   free, not PYX_FreeString, to match this malloc. */
static void* allocate(size_t size) { return malloc(size); }

/* Releases the three strings of an alert record filled by PYX_Alert_GetAlertInfo, which the
   library allocated; the record from the ExternalAlloc variant is freed field by field with free
   instead. */
static void release_info(PYX_AlertInfo* info) {
  PYX_FreeString(&info->group);
  PYX_FreeString(&info->name);
  PYX_FreeString(&info->text);
}

int main(void) {
  PYX_String group;
  PYX_String name;
  PYX_String text;
  PYX_String copy;
  PYX_String team;
  PYX_Alert* alert = NULL;
  PYX_AlertInfo info;
  PYX_Bool flag = 0;
  int32_t level = 0;
  int32_t value = 0;
  float volts = 0.0f;
  float utilizations[5];
  /* Starts at the capacity of utilizations; the CAN bus check expects it still to be 5 after the
     getter answers PYX_NO_DATA. */
  size_t count = 5;
  PYX_ImuVector3 vector;
  PYX_ImuQuaternion quaternion;
  double yaw = 0.0;
  int64_t stamp = 0;
  const uint8_t leds[6] = {1, 2, 3, 4, 5, 6};

  PYX_InitString(&group, "Consumer");
  PYX_InitString(&name, "Check");
  PYX_InitString(&text, "running");
  /* Alert calls work without a server, so each one expects PYX_OK; the level given here, 2, is
     read back below. */
  expect(PYX_Alert_CreateAlert(&group, &name, &text, 2, &alert) == PYX_OK, "PYX_Alert_CreateAlert");
  /* The text becomes name, "Check", five bytes, which is why GetAlertText expects a length of 5
     and not the seven of "running". */
  expect(PYX_Alert_SetAlertText(alert, &name) == PYX_OK, "PYX_Alert_SetAlertText");
  expect(PYX_Alert_SetAlertActive(alert, 1) == PYX_OK, "PYX_Alert_SetAlertActive");
  expect(PYX_Alert_IsAlertActive(alert, &flag) == PYX_OK && flag, "PYX_Alert_IsAlertActive");
  expect(PYX_Alert_GetAlertLevel(alert, &level) == PYX_OK && level == 2, "PYX_Alert_GetAlertLevel");
  expect(PYX_Alert_GetAlertText(alert, &copy) == PYX_OK && copy.length == 5,
         "PYX_Alert_GetAlertText");
  /* The copy belongs to the caller and is released before copy is filled again. */
  PYX_FreeString(&copy);
  expect(PYX_Alert_GetAlertTextExternalAlloc(alert, &copy, allocate) == PYX_OK,
         "PYX_Alert_GetAlertTextExternalAlloc");
  /* The data came from allocate, so free releases it; the cast only drops const. */
  free((void*)copy.data);
  /* Cleared before each fill so that the activeSince check reads only what the getter wrote. */
  memset(&info, 0, sizeof info);
  /* activeSince is expected to be nonzero because the alert was made active above. */
  expect(PYX_Alert_GetAlertInfo(alert, &info) == PYX_OK && info.activeSince != 0,
         "PYX_Alert_GetAlertInfo");
  release_info(&info);
  memset(&info, 0, sizeof info);
  expect(PYX_Alert_GetAlertInfoExternalAlloc(alert, &info, allocate) == PYX_OK,
         "PYX_Alert_GetAlertInfoExternalAlloc");
  free((void*)info.group.data);
  free((void*)info.name.data);
  free((void*)info.text.data);
  /* Destroyed only after every call that uses the handle. */
  expect(PYX_Alert_DestroyAlert(alert) == PYX_OK, "PYX_Alert_DestroyAlert");
  expect(PYX_PCM_Tokenize() == PYX_OK, "PYX_PCM_Tokenize");

  /* The count is expected to be 6 without a server; the ports used below run from 0 to 5. */
  expect(PYX_SmartIO_GetDeviceCount(&value) == PYX_OK && value == 6, "PYX_SmartIO_GetDeviceCount");
  /* Each port gets a mode before the calls of that mode, and ports 4 and 5 are closed before they
     are given a second mode. */
  expect(PYX_SmartIO_InitializeMode(0, PYX_SmartIoMode_DigitalInput) == PYX_OK,
         "PYX_SmartIO_InitializeMode");
  /* With no server, setters and mode changes answer PYX_OK while every read answers PYX_NO_DATA. */
  expect(PYX_SmartIO_GetDigitalInput(0, &flag) == PYX_NO_DATA, "PYX_SmartIO_GetDigitalInput");
  expect(PYX_SmartIO_SwitchDirection(0, 0) == PYX_OK, "PYX_SmartIO_SwitchDirection");
  expect(PYX_SmartIO_SetDigitalOutput(0, 1) == PYX_OK, "PYX_SmartIO_SetDigitalOutput");
  expect(PYX_SmartIO_InitializeMode(1, PYX_SmartIoMode_AnalogInput) == PYX_OK, "analog mode");
  expect(PYX_SmartIO_GetAnalogInput(1, &value) == PYX_NO_DATA, "PYX_SmartIO_GetAnalogInput");
  expect(PYX_SmartIO_InitializeMode(2, PYX_SmartIoMode_Quadrature) == PYX_OK, "quadrature mode");
  expect(PYX_SmartIO_GetQuadrature(2, &value) == PYX_NO_DATA, "PYX_SmartIO_GetQuadrature");
  expect(PYX_SmartIO_GetQuadratureRate(2, &value) == PYX_NO_DATA, "PYX_SmartIO_GetQuadratureRate");
  expect(PYX_SmartIO_SetRateWindow(2, 10) == PYX_OK, "PYX_SmartIO_SetRateWindow");
  expect(PYX_SmartIO_Close(3) == PYX_OK, "PYX_SmartIO_Close");
  expect(PYX_SmartIO_InitializeMode(4, PYX_SmartIoMode_PwmInput) == PYX_OK, "pwm input mode");
  expect(PYX_SmartIO_GetPwmInputMicroseconds(4, &value) == PYX_NO_DATA,
         "PYX_SmartIO_GetPwmInputMicroseconds");
  expect(PYX_SmartIO_GetPwmInputPeriodMicroseconds(4, &value) == PYX_NO_DATA,
         "PYX_SmartIO_GetPwmInputPeriodMicroseconds");
  expect(PYX_SmartIO_Close(4) == PYX_OK, "close 4");
  expect(PYX_SmartIO_InitializeMode(4, PYX_SmartIoMode_PwmOutput) == PYX_OK, "pwm output mode");
  expect(PYX_SmartIO_SetPwmOutputMicroseconds(4, 1500) == PYX_OK,
         "PYX_SmartIO_SetPwmOutputMicroseconds");
  expect(PYX_SmartIO_SetPwmOutputPeriod(4, 1) == PYX_OK, "PYX_SmartIO_SetPwmOutputPeriod");
  expect(PYX_SmartIO_InitializeMode(5, PYX_SmartIoMode_CounterEdgeA) == PYX_OK, "counter mode");
  expect(PYX_SmartIO_GetCounter(5, &value) == PYX_NO_DATA, "PYX_SmartIO_GetCounter");
  expect(PYX_SmartIO_GetCounterRate(5, &value) == PYX_NO_DATA, "PYX_SmartIO_GetCounterRate");
  expect(PYX_SmartIO_SwitchCounterEdge(5, 0) == PYX_OK, "PYX_SmartIO_SwitchCounterEdge");
  expect(PYX_SmartIO_Close(5) == PYX_OK, "close 5");
  expect(PYX_SmartIO_InitializeMode(5, PYX_SmartIoMode_AddressableLed) == PYX_OK, "led mode");
  expect(PYX_SmartIO_SetLedLength(5, 2) == PYX_OK, "PYX_SmartIO_SetLedLength");
  expect(PYX_SmartIO_SetLedStartIndex(5, 0) == PYX_OK, "PYX_SmartIO_SetLedStartIndex");
  expect(PYX_SmartIO_SetLedBuffer(leds, 6) == PYX_OK, "PYX_SmartIO_SetLedBuffer");

  expect(PYX_Controller_GetBatteryVoltage(&volts) == PYX_NO_DATA,
         "PYX_Controller_GetBatteryVoltage");
  expect(PYX_Controller_GetBrownedOut(&flag) == PYX_NO_DATA, "PYX_Controller_GetBrownedOut");
  expect(PYX_Controller_GetCanBusUtilizations(utilizations, &count) == PYX_NO_DATA && count == 5,
         "PYX_Controller_GetCanBusUtilizations");
  /* On no data the string is expected to be left with NULL data, so there is nothing to free. */
  expect(PYX_Controller_GetTeamNumber(&team) == PYX_NO_DATA && team.data == NULL,
         "PYX_Controller_GetTeamNumber");
  expect(PYX_Controller_GetWatchdogActive(&flag) == PYX_NO_DATA,
         "PYX_Controller_GetWatchdogActive");
  expect(PYX_Controller_SetBrownoutVoltages(6000, 7000) == PYX_OK,
         "PYX_Controller_SetBrownoutVoltages");
  expect(PYX_Controller_SetCanBusCrossDetection(1, 3) == PYX_OK,
         "PYX_Controller_SetCanBusCrossDetection");

  expect(PYX_IMU_GetAcceleration(&vector) == PYX_NO_DATA, "PYX_IMU_GetAcceleration");
  expect(PYX_IMU_GetGyroRate(&vector) == PYX_NO_DATA, "PYX_IMU_GetGyroRate");
  /* quaternion was never initialised, so the w check shows the getter writes a zero value even
     when it answers PYX_NO_DATA. */
  expect(PYX_IMU_GetQuaternion(&quaternion) == PYX_NO_DATA && quaternion.w == 0.0,
         "PYX_IMU_GetQuaternion");
  expect(PYX_IMU_GetEulerAnglesFlat(&vector) == PYX_NO_DATA, "PYX_IMU_GetEulerAnglesFlat");
  expect(PYX_IMU_GetEulerAnglesLandscape(&vector) == PYX_NO_DATA,
         "PYX_IMU_GetEulerAnglesLandscape");
  expect(PYX_IMU_GetEulerAnglesPortrait(&vector) == PYX_NO_DATA, "PYX_IMU_GetEulerAnglesPortrait");
  /* The yaw getters fill both the angle and its stamp, so each needs both pointers. */
  expect(PYX_IMU_GetYawFlat(&yaw, &stamp) == PYX_NO_DATA, "PYX_IMU_GetYawFlat");
  expect(PYX_IMU_GetYawLandscape(&yaw, &stamp) == PYX_NO_DATA, "PYX_IMU_GetYawLandscape");
  expect(PYX_IMU_GetYawPortrait(&yaw, &stamp) == PYX_NO_DATA, "PYX_IMU_GetYawPortrait");
  expect(PYX_IMU_SetYawTrim(0.5) == PYX_OK, "PYX_IMU_SetYawTrim");

  /* The reporting calls reuse name and text as their two string arguments; these strings were set
     with PYX_InitString and are never freed. */
  expect(PYX_Reporting_ReportUsage(&name, &text) == PYX_OK, "PYX_Reporting_ReportUsage");
  expect(PYX_Reporting_PublishVersion(&name, &text) == PYX_OK, "PYX_Reporting_PublishVersion");
  expect(PYX_Reporting_PublishCanVersion(7, 3, &name, &text) == PYX_OK,
         "PYX_Reporting_PublishCanVersion");
  expect(PYX_Reporting_PublishWpilibVersion(&text) == PYX_OK, "PYX_Reporting_PublishWpilibVersion");
  /* Zero only if every expect above held. */
  return failures == 0 ? 0 : 1;
}
