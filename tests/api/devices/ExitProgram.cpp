// A robot program that ends with everything still in use: open SmartIO channels (a quadrature
// pair among them), the LED publisher, an alert it never destroys, cached reports, the IMU,
// system-status subscribers and settings. Returning from main tears the library down (its
// families, then its instance), then the kit's instance table goes; the test passes when the
// process ends normally (and, in the sanitizer builds, without a report).

#include <cstdio>
#include <cstdlib>

#include "SystemServer.h"
#include "pyxcomm/pyxcomm.h"

namespace {

int gFailures = 0;
// Held for the whole run, as a robot program holds its alerts; never destroyed.
PYX_Alert* gAlert = nullptr;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "exit program: %s failed\n", what);
  ++gFailures;
}

}  // namespace

int main() {
  devtest::SystemServer& server = devtest::SystemServer::Get();
  Check(PYX_SmartIO_InitializeMode(0, PYX_SmartIoMode_Quadrature) == PYX_OK, "quadrature");
  Check(PYX_SmartIO_InitializeMode(3, PYX_SmartIoMode_AddressableLed) == PYX_OK, "led mode");
  Check(PYX_SmartIO_SetLedLength(3, 2) == PYX_OK, "led length");
  const uint8_t leds[] = {1, 2, 3, 4, 5, 6};
  Check(PYX_SmartIO_SetLedBuffer(leds, 6) == PYX_OK, "led buffer");
  PYX_String group = devtest::Str("Exit"), name = devtest::Str("Open"), text = devtest::Str("t");
  Check(PYX_Alert_CreateAlert(&group, &name, &text, 1, &gAlert) == PYX_OK, "alert");
  Check(PYX_Alert_SetAlertActive(gAlert, 1) == PYX_OK, "alert active");
  Check(PYX_Reporting_ReportUsage(&name, &text) == PYX_OK, "usage");
  Check(PYX_IMU_SetYawTrim(1.0) == PYX_OK, "yaw trim");
  PYX_ImuVector3 vector{};
  Check(PYX_IMU_GetAcceleration(&vector) == PYX_NO_DATA, "imu");
  float volts = 0;
  Check(PYX_Controller_GetBatteryVoltage(&volts) == PYX_NO_DATA, "battery");
  Check(PYX_Controller_SetBrownoutVoltages(6000, 7000) == PYX_OK, "brownout");
  Check(PYX_Controller_SetCanBusCrossDetection(1, 3) == PYX_OK, "cross detection");
  Check(server.WaitForInteger("/io/3/ledcount", 2), "led count reaches the server");
  Check(server.WaitForString("/Netcomm/Alerts/Exit/1/Open/text", "t"), "alert reaches the server");
  return gFailures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
