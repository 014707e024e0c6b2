// Console lines, error reports and crash reports, read back on a real NT4 server on port 6810
// in the order they were written, with their type strings and time stamps.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ApiTestSupport.h"
#include "pyx/nt/ProtobufTopic.h"
#include "pyx/schema/ProtobufTypes.h"
#include "pyxcomm/pyxcomm.h"

namespace {

using api_test::RunInChild;
using api_test::SystemServer;
using api_test::Text;
using api_test::ValueLog;
using api_test::WaitUntil;

// Drives the console exports against a system server and checks what the server receives on three
// topics. Each test body runs inside RunInChild. It starts the client through Connected, opens a
// ValueLog on the topic before writing, writes, and then waits until the log holds the expected
// count. Decoded unpacks the protobuf values of the report topics, and ExpectTimesAscend checks
// the time stamps. Lines arrive as plain strings, while error and crash reports arrive as protobuf
// messages whose texts are cut at 10000 bytes.
constexpr const char* kLineTopic = "/Netcomm/Console/ConsoleLine";
// Error and crash reports use separate topics, but the crash test expects them to share one schema
// topic.
constexpr const char* kErrorTopic = "/Netcomm/Console/ErrorInfo";
constexpr const char* kCrashTopic = "/Netcomm/Console/ProgramCrashInfo";

// The server member is built before the constructor body runs, so it is already listening when
// PYX_Initialize starts the client as "console-test".
struct Connected {
  SystemServer server;
  Connected() {
    PYX_String id = Text("console-test");
    EXPECT_EQ(PYX_Initialize(&id), PYX_OK);
    EXPECT_TRUE(server.WaitForClient());
  }
  wpi::nt::NetworkTableInstance& Nt() { return server.Instance(); }
};

// Unpacks each raw value of the log as T, in arrival order. A value that fails to unpack fails the
// test and is left out, so the size of the result shows how many values decoded.
template <typename T>
std::vector<T> Decoded(const ValueLog& log) {
  std::vector<T> out;
  for (const auto& value : log.Values()) {
    auto decoded = pyx::util::UnpackProtobuf<T>(value.GetRaw());
    EXPECT_TRUE(decoded.has_value());
    if (decoded) out.push_back(std::move(*decoded));
  }
  return out;
}

// last starts at 0, so the first value is only checked for being positive; neighbouring values
// with equal stamps pass.
void ExpectTimesAscend(const ValueLog& log) {
  int64_t last = 0;
  for (const auto& value : log.Values()) {
    EXPECT_GT(value.time(), 0) << "stamped by the kit";
    EXPECT_GE(value.time(), last) << "in the order written";
    last = value.time();
  }
}

// One line is written first so the topic exists before its type is checked. Seven more follow: a
// null pointer, null data with length 9 and a zero length each arrive as an empty line, and
// "again" is expected twice.
TEST(ConsoleLines, EveryLineArrivesWholeInOrderDuplicatesToo) {
  RunInChild([] {
    Connected c;
    ValueLog log(c.Nt(), kLineTopic);
    PYX_String first = Text("first line");
    ASSERT_EQ(PYX_Console_WriteLine(&first), PYX_OK);
    ASSERT_TRUE(c.server.WaitForTopic(kLineTopic));
    EXPECT_EQ(wpi::nt::GetTopicTypeString(c.Nt().GetTopic(kLineTopic).GetHandle()), "string");

    const std::string big(20000, 'b');
    PYX_String nullData{nullptr, 9};
    PYX_String zeroLength{"ignored", 0};
    PYX_String bigLine = Text(big);
    // The bytes are expected back unchanged, so the export neither checks nor replaces the
    // encoding.
    PYX_String invalid = Text("\xFF\xFE not UTF-8 \xC3");
    PYX_String same = Text("again");
    EXPECT_EQ(PYX_Console_WriteLine(nullptr), PYX_OK);
    EXPECT_EQ(PYX_Console_WriteLine(&nullData), PYX_OK);
    EXPECT_EQ(PYX_Console_WriteLine(&zeroLength), PYX_OK);
    EXPECT_EQ(PYX_Console_WriteLine(&bigLine), PYX_OK);
    EXPECT_EQ(PYX_Console_WriteLine(&invalid), PYX_OK);
    EXPECT_EQ(PYX_Console_WriteLine(&same), PYX_OK);
    EXPECT_EQ(PYX_Console_WriteLine(&same), PYX_OK);
    // Eight values: the first line plus the seven written above.
    ASSERT_TRUE(log.WaitForCount(8));
    std::vector<std::string> got;
    for (const auto& v : log.Values()) got.emplace_back(v.GetString());
    const std::vector<std::string> expected = {
        "first line", "", "", "", big, "\xFF\xFE not UTF-8 \xC3", "again", "again"};
    EXPECT_EQ(got, expected);
    ExpectTimesAscend(log);
  });
}

// A line longer than one message to the server may carry is refused at the export: sent, it
// would close the link and go again at every reconnection. One at the limit arrives whole, and
// the link stays up throughout.
TEST(ConsoleLines, ALinePastTheValueLimitIsRefusedAndTheLinkStays) {
  RunInChild([] {
    Connected c;
    ValueLog log(c.Nt(), kLineTopic);
    // Taking the connection list before writing lets the remote port show afterwards whether the
    // link was remade.
    const auto before = wpi::nt::GetConnections(c.Nt().GetHandle());
    ASSERT_EQ(before.size(), 1u);
    const std::string tooLong(PYX_MAX_VALUE_BYTES + 1, 'x');
    PYX_String refused = Text(tooLong);
    // The refused write publishes nothing, so the log must hold exactly the two accepted lines.
    EXPECT_EQ(PYX_Console_WriteLine(&refused), PYX_ERR_VALUE);
    const std::string longest(PYX_MAX_VALUE_BYTES, 'y');
    PYX_String whole = Text(longest);
    EXPECT_EQ(PYX_Console_WriteLine(&whole), PYX_OK);
    PYX_String last = Text("after");
    EXPECT_EQ(PYX_Console_WriteLine(&last), PYX_OK);
    ASSERT_TRUE(log.WaitForCount(2));
    const auto values = log.Values();
    ASSERT_EQ(values.size(), 2u);
    EXPECT_TRUE(values[0].GetString() == longest);
    EXPECT_EQ(values[1].GetString(), "after");
    const auto after = wpi::nt::GetConnections(c.Nt().GetHandle());
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].remote_port, before[0].remote_port) << "the same connection";
  });
}

// The null-text report with a non-zero flag must arrive with all three texts empty and isError
// true.
TEST(ConsoleReports, ErrorReportsCarryFlagCodeAndCutTexts) {
  RunInChild([] {
    Connected c;
    ValueLog log(c.Nt(), kErrorTopic);
    // The first report makes the topic and registers the schema.
    EXPECT_EQ(PYX_Console_WriteError(1, -44, nullptr, nullptr, nullptr), PYX_OK);
    ASSERT_TRUE(c.server.WaitForTopic(kErrorTopic));
    EXPECT_EQ(wpi::nt::GetTopicTypeString(c.Nt().GetTopic(kErrorTopic).GetHandle()),
              "proto:pyx.proto.ProtobufErrorInfo");
    EXPECT_TRUE(c.server.WaitForTopic("/.schema/proto:PyxComm.proto"));

    // expectedLength is how many leading bytes of details survive the cut.
    struct Case {
      std::string details;
      size_t expectedLength;
    };
    // With 9998 'a', the three-byte sequence takes bytes 9998 to 10000. A cut after 10000 bytes
    // would keep only two of them, so the whole sequence goes and 9998 bytes remain.
    std::string threeByteAt9998(9998, 'a');
    threeByteAt9998 +=
        "\xE2\x82\xAC"
        "tail";
    // The two-byte sequence takes bytes 9998 and 9999 and ends exactly at the limit, so only
    // "tail" is cut.
    std::string twoByteAt9998(9998, 'a');
    twoByteAt9998 +=
        "\xC3\xA9"
        "tail";
    const std::vector<Case> cases = {
        {std::string(10000, 'x'), 10000},  // exactly the limit: whole
        {std::string(10001, 'x'), 10000},  // one over: cut
        {threeByteAt9998, 9998},           // the cut would split the sequence: moved back
        {twoByteAt9998, 10000},            // the sequence fits: kept
    };
    // The 12000-byte location is ASCII, so every report must carry exactly 10000 bytes of it.
    const std::string location(12000, 'l');
    for (const Case& k : cases) {
      PYX_String details = Text(k.details);
      PYX_String where = Text(location);
      PYX_String stack = Text("at main()");
      EXPECT_EQ(PYX_Console_WriteError(0, 7, &details, &where, &stack), PYX_OK);
    }
    // One report for the null-text write plus one per case.
    ASSERT_TRUE(log.WaitForCount(1 + cases.size()));
    const auto reports = Decoded<pyx::ErrorInfo>(log);
    ASSERT_EQ(reports.size(), 1 + cases.size());
    EXPECT_TRUE(reports[0].isError);
    EXPECT_EQ(reports[0].errorCode, -44);
    EXPECT_EQ(reports[0].details, "");
    EXPECT_EQ(reports[0].location, "");
    EXPECT_EQ(reports[0].callStack, "");
    for (size_t i = 0; i < cases.size(); ++i) {
      const pyx::ErrorInfo& r = reports[i + 1];
      EXPECT_FALSE(r.isError);
      EXPECT_EQ(r.errorCode, 7);
      EXPECT_EQ(r.details, cases[i].details.substr(0, cases[i].expectedLength)) << "case " << i;
      EXPECT_EQ(r.location.size(), 10000u);
      EXPECT_EQ(r.callStack, "at main()");
    }
    ExpectTimesAscend(log);
  });
}

// An error report is written and received first, so the schema is already registered when the
// crash reports arrive.
TEST(ConsoleReports, CrashReportsFindTheSchemaAlreadyThere) {
  RunInChild([] {
    Connected c;
    ValueLog errors(c.Nt(), kErrorTopic);
    ValueLog crashes(c.Nt(), kCrashTopic);
    PYX_String text = Text("warning");
    EXPECT_EQ(PYX_Console_WriteError(0, 0, &text, nullptr, nullptr), PYX_OK);
    ASSERT_TRUE(errors.WaitForCount(1));

    PYX_String details = Text("segmentation fault");
    PYX_String where = Text("Robot.cpp:12");
    // 10003 bytes of call stack come back as the first 10000, the same cut that error reports get.
    const std::string stack(10003, 's');
    PYX_String callStack = Text(stack);
    EXPECT_EQ(PYX_Console_WriteProgramCrash(&details, &where, &callStack), PYX_OK);
    // With all texts null, the report must equal a default ProgramCrashInfo.
    EXPECT_EQ(PYX_Console_WriteProgramCrash(nullptr, nullptr, nullptr), PYX_OK);
    ASSERT_TRUE(crashes.WaitForCount(2));
    EXPECT_EQ(wpi::nt::GetTopicTypeString(c.Nt().GetTopic(kCrashTopic).GetHandle()),
              "proto:pyx.proto.ProtobufProgramCrashInfo");
    const auto reports = Decoded<pyx::ProgramCrashInfo>(crashes);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].details, "segmentation fault");
    EXPECT_EQ(reports[0].location, "Robot.cpp:12");
    EXPECT_EQ(reports[0].callStack, std::string(10000, 's'));
    EXPECT_EQ(reports[1], pyx::ProgramCrashInfo{});
    ExpectTimesAscend(crashes);
    // One schema topic per file: the crash report added none.
    EXPECT_EQ(wpi::nt::GetTopics(c.Nt().GetHandle(), "/.schema/", 0).size(), 1u);
  });
}

}  // namespace
