// Strings, version check, build information and the identity rules of the start functions.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "ApiTestSupport.h"
#include "pyxcomm/pyxcomm.h"

namespace {

using api_test::RunInChild;
using api_test::Text;

// Checks the string helpers, the API version and build-information exports, and how PYX_Initialize
// and the start functions treat identities. The string and version tests need no server. Tests
// that start the client run inside RunInChild, some of them with a SystemServer. A null or empty
// identity gives PYX_ERR_NULL and stores nothing, and one past PYX_MAX_IDENTITY_BYTES gives
// PYX_ERR_VALUE. Repeating the stored identity gives PYX_OK, while any other identity gives
// PYX_ERR_STATE at once. HasForm is a small pattern matcher that checks the build stamp and
// revision text.
TEST(CoreStrings, AllocateGivesAnOwnedBlockAndAnEmptyLengthOwnsNothing) {
  // Starting from a non-null pointer and length 99 shows that the allocation overwrites both
  // fields.
  PYX_String s{reinterpret_cast<const char*>(1), 99};
  char* bytes = PYX_AllocateString(&s, 5);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(s.data, bytes);
  EXPECT_EQ(s.length, 5u);
  std::memcpy(bytes, "hello", 5);
  PYX_FreeString(&s);

  PYX_String empty{reinterpret_cast<const char*>(1), 99};
  // Length 0 returns a pointer to an empty C string but leaves the PYX_String null with length 0,
  // so the later free has nothing to release.
  const char* none = PYX_AllocateString(&empty, 0);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(*none, '\0');
  EXPECT_EQ(empty.data, nullptr);
  EXPECT_EQ(empty.length, 0u);
  PYX_FreeString(&empty);  // frees nothing

  // A null target yields null, and freeing a null string returns without effect.
  EXPECT_EQ(PYX_AllocateString(nullptr, 4), nullptr);
  PYX_FreeString(nullptr);
}

TEST(CoreStrings, StringArrayIsFreedWithItsStrings) {
  // The elements are filled three ways (an owned block, an empty allocation and a null init), and
  // freeing the array with the same count must release all of them.
  PYX_String* array = PYX_AllocateStringArray(3);
  ASSERT_NE(array, nullptr);
  PYX_AllocateString(&array[0], 7);
  PYX_AllocateString(&array[1], 0);
  PYX_InitString(&array[2], nullptr);
  PYX_FreeStringArray(array, 3);  // the sanitizer run checks that nothing leaks

  // A zero count still returns a non-null array, and a null array with count 4 must not be walked.
  PYX_String* none = PYX_AllocateStringArray(0);
  EXPECT_NE(none, nullptr);
  PYX_FreeStringArray(none, 0);
  PYX_FreeStringArray(nullptr, 4);
}

TEST(CoreStrings, InitRefersToTheCallersTextAndMapsEmptyToNull) {
  const char* text = "robot";
  PYX_String s{};
  // The caller's pointer is stored as is, so s.data equals text.
  PYX_InitString(&s, text);
  EXPECT_EQ(s.data, text);
  EXPECT_EQ(s.length, 5u);
  PYX_InitString(&s, nullptr);
  EXPECT_EQ(s.data, nullptr);
  EXPECT_EQ(s.length, 0u);
  PYX_InitString(&s, "");
  EXPECT_EQ(s.length, 0u);

  PYX_InitStringWithLength(&s, text, 3);
  EXPECT_EQ(s.data, text);
  EXPECT_EQ(s.length, 3u);
  // Length 0 gives null data even for a valid pointer, and null data forces length 0 whatever
  // length is passed.
  PYX_InitStringWithLength(&s, text, 0);
  EXPECT_EQ(s.data, nullptr);
  PYX_InitStringWithLength(&s, nullptr, 8);
  EXPECT_EQ(s.data, nullptr);
  EXPECT_EQ(s.length, 0u);
  // A null target is ignored by both init functions.
  PYX_InitString(nullptr, text);
  PYX_InitStringWithLength(nullptr, text, 3);
}

TEST(CoreVersion, VersionsUpToTwelveAreAccepted) {
  EXPECT_TRUE(PYX_CheckApiVersion(0));
  EXPECT_TRUE(PYX_CheckApiVersion(12));
  EXPECT_FALSE(PYX_CheckApiVersion(13));
  // The largest uint32 must also be refused, not just the first value past 12.
  EXPECT_FALSE(PYX_CheckApiVersion(UINT32_MAX));
}

// Whether `text` matches `form`, where 'd' stands for a decimal digit, 'h' for a lowercase
// hexadecimal digit and every other character for itself.
bool HasForm(const std::string& text, const std::string& form) {
  // The sizes are compared first, so the form also fixes the length: "dddd-dd-ddTdd:dd:ddZ"
  // matches only 20-character texts.
  if (text.size() != form.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    // Uppercase hex fails 'h': 'A' is neither a digit nor in 'a' to 'f'.
    if (form[i] == 'd'   ? !digit
        : form[i] == 'h' ? !(digit || (c >= 'a' && c <= 'f'))
                         : c != form[i]) {
      return false;
    }
  }
  return true;
}

TEST(CoreBuildInformation, TimestampAndRevisionHaveTheirForms) {
  const std::string stamp = PYX_GetBuildTimestamp();
  EXPECT_TRUE(HasForm(stamp, "dddd-dd-ddTdd:dd:ddZ")) << stamp;
  const std::string hash = PYX_GetGitHash();
  // A revision is 40 lowercase hexadecimal digits.
  EXPECT_TRUE(HasForm(hash, std::string(40, 'h'))) << hash;
  EXPECT_EQ(PYX_GetGitHash(), PYX_GetGitHash()) << "one constant text";
}

TEST(CoreInitialize, EmptyOrNullIdentityIsRefused) {
  RunInChild([] {
    EXPECT_EQ(PYX_Initialize(nullptr), PYX_ERR_NULL);
    PYX_String nullData{nullptr, 4};
    EXPECT_EQ(PYX_Initialize(&nullData), PYX_ERR_NULL);
    PYX_String zeroLength{"abc", 0};
    EXPECT_EQ(PYX_Initialize(&zeroLength), PYX_ERR_NULL);
    // A refused start stores nothing: another identity still starts.
    PYX_String id = Text("B");
    EXPECT_EQ(PYX_Initialize(&id), PYX_OK);
  });
}

// The identity travels percent-encoded in the connection request, whose target the server
// limits: at the header's limit even an identity of bytes that are all encoded connects, one byte
// more is refused before anything starts.
TEST(CoreInitialize, IdentityPastItsLimitIsRefusedAndTheLongestConnects) {
  RunInChild([] {
    const std::string tooLong(PYX_MAX_IDENTITY_BYTES + 1, 'a');
    PYX_String refused = Text(tooLong);
    EXPECT_EQ(PYX_Initialize(&refused), PYX_ERR_VALUE);
    api_test::SystemServer server;
    const std::string longest(PYX_MAX_IDENTITY_BYTES, '/');
    PYX_String id = Text(longest);
    ASSERT_EQ(PYX_Initialize(&id), PYX_OK);
    EXPECT_TRUE(server.WaitForClient()) << "the longest identity's request is taken";
    // After a successful start, the over-long identity still gets PYX_ERR_VALUE, not
    // PYX_ERR_STATE, so the length check comes before the comparison with the stored identity.
    EXPECT_EQ(PYX_Initialize(&refused), PYX_ERR_VALUE);
  });
}

TEST(CoreInitialize, SameIdentityAgainIsFineAnotherIsWrongState) {
  RunInChild([] {
    PYX_String a = Text("Alpha");
    EXPECT_EQ(PYX_Initialize(&a), PYX_OK);
    EXPECT_EQ(PYX_Initialize(&a), PYX_OK);
    PYX_String lower = Text("alpha");
    EXPECT_EQ(PYX_Initialize(&lower), PYX_ERR_STATE) << "the comparison is byte-exact";
    PYX_String longer = Text("Alpha ");
    EXPECT_EQ(PYX_Initialize(&longer), PYX_ERR_STATE);
    // No handshake takes place for another identity: the answer comes at once.
    const auto start = std::chrono::steady_clock::now();
    // The stored identity is "Alpha", so the robot-app start is another identity and is refused
    // with PYX_ERR_STATE.
    EXPECT_EQ(PYX_InitializeMainRobotApp(), PYX_ERR_STATE);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // Without a granted controller, the robot-status family answers PYX_ERR_STATE.
    EXPECT_EQ(PYX_DsCommsControl_SetHasUserCode(1), PYX_ERR_STATE);
  });
}

// No server is created: a console write and the subscriber setup still return PYX_OK, and the
// control-data read reports PYX_NO_DATA.
TEST(CoreInitialize, FamiliesWorkBeforeAnyStartAndWithoutAServer) {
  RunInChild([] {
    PYX_String line = Text("before any start");
    EXPECT_EQ(PYX_Console_WriteLine(&line), PYX_OK);
    EXPECT_EQ(PYX_InitializeAllSubscribers(), PYX_OK);
    PYX_ControlData control;
    std::memset(&control, 0xAB, sizeof control);
    EXPECT_EQ(PYX_DsComms_GetControlData(&control), PYX_NO_DATA);
    PYX_String id = Text("late");
    EXPECT_EQ(PYX_Initialize(&id), PYX_OK);
    // Subscribers can be set up both before and after the start.
    EXPECT_EQ(PYX_InitializeAllSubscribers(), PYX_OK);
  });
}

}  // namespace
