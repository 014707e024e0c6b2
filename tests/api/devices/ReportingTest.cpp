// Usage and version reports through the C interface against a real NT4 system server on
// loopback: one string topic per report key, the name checks of the version exports.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "SystemServer.h"
#include "pyxcomm/pyxcomm.h"

namespace {

using devtest::Str;
using devtest::SystemServer;

const std::string kUsage = "/Netcomm/Reporting/Usage/";
const std::string kVersions = "/Netcomm/Reporting/Versions/";

class ReportingTest : public ::testing::Test {
 protected:
  void SetUp() override { server = &SystemServer::Get(); }
  SystemServer* server = nullptr;
};

TEST_F(ReportingTest, UsageNamesAreTakenAsTheyAre) {
  PYX_String name = Str("Drive/Tank"), value = Str("2");
  EXPECT_EQ(PYX_Reporting_ReportUsage(&name, &value), PYX_OK);
  EXPECT_TRUE(server->WaitForString(kUsage + "Drive/Tank", "2"));
  EXPECT_EQ(server->TypeString(kUsage + "Drive/Tank"), "string");
  // No name: the prefix itself. No value: the empty text.
  EXPECT_EQ(PYX_Reporting_ReportUsage(nullptr, &value), PYX_OK);
  EXPECT_TRUE(server->WaitForString(kUsage, "2"));
  PYX_String nullData{nullptr, 4};
  EXPECT_EQ(PYX_Reporting_ReportUsage(&nullData, nullptr), PYX_OK);
  EXPECT_TRUE(server->WaitForString(kUsage, ""));
  // A second report to a topic replaces its text.
  value = Str("3");
  EXPECT_EQ(PYX_Reporting_ReportUsage(&name, &value), PYX_OK);
  EXPECT_TRUE(server->WaitForString(kUsage + "Drive/Tank", "3"));
}

TEST_F(ReportingTest, VersionNamesAreRequiredAndHaveNoSlash) {
  PYX_String version = Str("1.0");
  const PYX_String badNames[] = {Str("a/b"), Str("/lead"),           Str("trail/"),
                                 Str(""),    PYX_String{nullptr, 3}, PYX_String{"x", 0}};
  for (const PYX_String& name : badNames) {
    EXPECT_EQ(PYX_Reporting_PublishVersion(&name, &version), PYX_ERR_NULL);
    EXPECT_EQ(PYX_Reporting_PublishCanVersion(1, 2, &name, &version), PYX_ERR_NULL);
  }
  EXPECT_EQ(PYX_Reporting_PublishVersion(nullptr, &version), PYX_ERR_NULL);
  EXPECT_EQ(PYX_Reporting_PublishCanVersion(1, 2, nullptr, &version), PYX_ERR_NULL);
  EXPECT_FALSE(server->Exists(kVersions + "31/0/a/b"));
  EXPECT_FALSE(server->Exists(kVersions + "1/2/a/b"));
}

TEST_F(ReportingTest, VersionTopicsCarryTypeIdAndName) {
  PYX_String name = Str("Vision"), version = Str("4.2");
  EXPECT_EQ(PYX_Reporting_PublishVersion(&name, &version), PYX_OK);
  EXPECT_TRUE(server->WaitForString(kVersions + "31/0/Vision", "4.2"));
  EXPECT_EQ(server->TypeString(kVersions + "31/0/Vision"), "string");
  EXPECT_EQ(PYX_Reporting_PublishVersion(&name, nullptr), PYX_OK);
  EXPECT_TRUE(server->WaitForString(kVersions + "31/0/Vision", ""));

  PYX_String motor = Str("Motor");
  EXPECT_EQ(PYX_Reporting_PublishCanVersion(7, 3, &motor, &version), PYX_OK);
  EXPECT_TRUE(server->WaitForString(kVersions + "7/3/Motor", "4.2"));
  EXPECT_EQ(PYX_Reporting_PublishCanVersion(0, 4294967295u, &motor, &version), PYX_OK);
  EXPECT_TRUE(server->WaitForString(kVersions + "0/4294967295/Motor", "4.2"));
  EXPECT_EQ(PYX_Reporting_PublishCanVersion(255, 0, &motor, &version), PYX_OK);
  EXPECT_TRUE(server->WaitForString(kVersions + "255/0/Motor", "4.2"));
  PYX_String newer = Str("4.3");
  EXPECT_EQ(PYX_Reporting_PublishCanVersion(7, 3, &motor, &newer), PYX_OK);
  EXPECT_TRUE(server->WaitForString(kVersions + "7/3/Motor", "4.3"));
}

TEST_F(ReportingTest, FrameworkVersionSharesTheProgramVersionTopicOfItsName) {
  PYX_String first = Str("2027.1"), second = Str("2027.2");
  EXPECT_EQ(PYX_Reporting_PublishWpilibVersion(&first), PYX_OK);
  EXPECT_TRUE(server->WaitForString(kVersions + "31/0/WPILib", "2027.1"));
  PYX_String name = Str("WPILib");
  EXPECT_EQ(PYX_Reporting_PublishVersion(&name, &second), PYX_OK);
  EXPECT_TRUE(server->WaitForString(kVersions + "31/0/WPILib", "2027.2"));
  EXPECT_EQ(PYX_Reporting_PublishWpilibVersion(nullptr), PYX_OK);
  EXPECT_TRUE(server->WaitForString(kVersions + "31/0/WPILib", ""));
}

// Names become part of a topic name, which the server limits; texts are values, which its
// messages limit. Past the header's limits a report is refused and nothing is published; at
// them it arrives.
TEST_F(ReportingTest, NamesAndTextsPastTheirLimitsAreRefused) {
  const std::string longestName(PYX_MAX_NAME_BYTES, 'n');
  const std::string tooLongName(PYX_MAX_NAME_BYTES + 1, 'n');
  const std::string tooLongText(PYX_MAX_VALUE_BYTES + 1, 't');
  PYX_String name = Str(longestName), badName = Str(tooLongName);
  PYX_String text = Str("1.0"), badText = Str(tooLongText);
  PYX_String shortName = Str("Limits");

  EXPECT_EQ(PYX_Reporting_ReportUsage(&badName, &text), PYX_ERR_VALUE);
  EXPECT_EQ(PYX_Reporting_PublishVersion(&badName, &text), PYX_ERR_VALUE);
  EXPECT_EQ(PYX_Reporting_PublishCanVersion(255, UINT32_MAX, &badName, &text), PYX_ERR_VALUE);
  EXPECT_EQ(PYX_Reporting_ReportUsage(&shortName, &badText), PYX_ERR_VALUE);
  EXPECT_EQ(PYX_Reporting_PublishVersion(&shortName, &badText), PYX_ERR_VALUE);
  EXPECT_EQ(PYX_Reporting_PublishCanVersion(1, 1, &shortName, &badText), PYX_ERR_VALUE);
  EXPECT_EQ(PYX_Reporting_PublishWpilibVersion(&badText), PYX_ERR_VALUE);

  EXPECT_EQ(PYX_Reporting_ReportUsage(&name, &text), PYX_OK);
  EXPECT_EQ(PYX_Reporting_PublishCanVersion(255, UINT32_MAX, &name, &text), PYX_OK);
  EXPECT_TRUE(server->WaitForString(kUsage + longestName, "1.0"));
  EXPECT_TRUE(server->WaitForString(kVersions + "255/4294967295/" + longestName, "1.0"));
  EXPECT_FALSE(server->Exists(kUsage + tooLongName));
  EXPECT_FALSE(server->Exists(kUsage + "Limits"));
  EXPECT_FALSE(server->Exists(kVersions + "31/0/Limits"));
}

// Usage and version names become part of a topic name, which travels in the server's JSON text.
// A valid one arrives as it is; one that is not UTF-8 is refused at the export and reaches the
// server under no name (sent, it would carry replacement characters: another name, or one past
// the server's limit).
TEST_F(ReportingTest, NamesThatAreNotUtf8AreRefused) {
  PYX_String text = Str("1.0");
  std::vector<std::string> usage, program, device;
  for (const devtest::NameEncodingCase& c : devtest::NameEncodingCases()) {
    SCOPED_TRACE(c.what);
    const std::string name = "Utf8 " + c.bytes;
    PYX_String n = Str(name);
    const int32_t expected = c.valid ? PYX_OK : PYX_ERR_VALUE;
    EXPECT_EQ(PYX_Reporting_ReportUsage(&n, &text), expected);
    EXPECT_EQ(PYX_Reporting_PublishVersion(&n, &text), expected);
    EXPECT_EQ(PYX_Reporting_PublishCanVersion(9, 9, &n, &text), expected);
    if (c.valid) {
      usage.push_back(kUsage + name);
      program.push_back(kVersions + "31/0/" + name);
      device.push_back(kVersions + "9/9/" + name);
    }
  }
  // One more, last: once it has arrived, so has everything reported before it.
  PYX_String last = Str("Utf8 zz");
  ASSERT_EQ(PYX_Reporting_ReportUsage(&last, &text), PYX_OK);
  usage.push_back(kUsage + "Utf8 zz");
  std::sort(usage.begin(), usage.end());
  ASSERT_TRUE(server->WaitForString(kUsage + "Utf8 zz", "1.0"));
  EXPECT_EQ(server->TopicNames(kUsage + "Utf8 "), usage);
  EXPECT_EQ(server->TopicNames(kVersions + "31/0/Utf8 "), program);
  EXPECT_EQ(server->TopicNames(kVersions + "9/9/Utf8 "), device);
}

TEST_F(ReportingTest, TextsAreNeitherCutNorValidated) {
  const std::string longText(100000, 'v');
  PYX_String name = Str("Long"), version = Str(longText);
  EXPECT_EQ(PYX_Reporting_PublishVersion(&name, &version), PYX_OK);
  EXPECT_TRUE(server->WaitForString(kVersions + "31/0/Long", longText));
}

}  // namespace
