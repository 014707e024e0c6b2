// Alerts through the C interface against a real NT4 system server on loopback: the two topics
// each alert owns, path ownership, activation, and the string getters with the library's and
// with the caller's allocation.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "SystemServer.h"
#include "pyxcomm/pyxcomm.h"

namespace {

using devtest::Str;
using devtest::SystemServer;

// Builds an alert topic prefix from a key laid out as group/level/name, so Base("Drive/2/Left
// motor") gives "/Netcomm/Alerts/Drive/2/Left motor"; callers append "/text" or "/active".
std::string Base(std::string_view key) { return "/Netcomm/Alerts/" + std::string(key); }

// A null data pointer maps to "" so that an empty string returned as {nullptr, 0} compares equal
// to ""; otherwise exactly length bytes are copied, so bytes such as 0xff or a 200000-byte text
// survive intact.
std::string Owned(const PYX_String& s) {
  return s.data == nullptr ? "" : std::string(s.data, s.length);
}

// Caller allocators: one that counts, one that refuses, one that refuses its n-th call.
int gCalls = 0;
// Zero never fails a call, because gCalls is already at least 1 when it is compared; with
// gFailOnCall = 2 the first call mallocs and the second returns null.
int gFailOnCall = 0;
void* CountingAllocate(size_t size) {
  ++gCalls;
  if (gCalls == gFailOnCall) return nullptr;
  return std::malloc(size);
}
// Counts even though it always refuses, so a test can tell whether a getter reached the allocator
// at all.
void* RefusingAllocate(size_t) {
  ++gCalls;
  return nullptr;
}

// Library copies and the counting allocator's blocks both live on the C heap.
void Release(PYX_String& s) {
  // Resetting after the free lets the same PYX_String be passed to another getter without carrying
  // a dangling pointer.
  PYX_FreeString(&s);
  s = PYX_String{nullptr, 0};
}

class AlertTest : public ::testing::Test {
 protected:
  // The allocator counters are globals, so every test starts them at zero here; a nonzero
  // gFailOnCall left over from an earlier test would make CountingAllocate refuse.
  void SetUp() override {
    server = &SystemServer::Get();
    gCalls = 0;
    gFailOnCall = 0;
  }
  // Uses EXPECT rather than ASSERT, so a failed creation still returns; callers then check the
  // result with ASSERT_NE, or pass it to later calls that report PYX_ERR_NULL.
  PYX_Alert* Create(std::string_view group, std::string_view name, std::string_view text,
                    int32_t level) {
    PYX_String g = Str(group), n = Str(name), t = Str(text);
    PYX_Alert* alert = nullptr;
    EXPECT_EQ(PYX_Alert_CreateAlert(&g, &n, &t, level, &alert), PYX_OK);
    return alert;
  }
  SystemServer* server = nullptr;
};

TEST_F(AlertTest, AnAlertPublishesItsTextAndActiveTopicsUntilDestroyed) {
  PYX_Alert* alert = Create("Drive", "Left motor", "Stalled", 2);
  ASSERT_NE(alert, nullptr);
  // The level sits between the group and the name in the path.
  const std::string base = Base("Drive/2/Left motor");
  // The server is reached over loopback, so topics arrive asynchronously; each check waits for a
  // value rather than reading once.
  ASSERT_TRUE(server->WaitForString(base + "/text", "Stalled"));
  ASSERT_TRUE(server->WaitForInteger(base + "/active", 0));
  EXPECT_EQ(server->TypeString(base + "/text"), "string");
  EXPECT_EQ(server->TypeString(base + "/active"), "int");

  int32_t level = -1;
  EXPECT_EQ(PYX_Alert_GetAlertLevel(alert, &level), PYX_OK);
  EXPECT_EQ(level, 2);
  PYX_String text{};
  EXPECT_EQ(PYX_Alert_GetAlertText(alert, &text), PYX_OK);
  EXPECT_EQ(Owned(text), "Stalled");
  Release(text);

  PYX_String changed = Str("Stalled twice");
  EXPECT_EQ(PYX_Alert_SetAlertText(alert, &changed), PYX_OK);
  EXPECT_TRUE(server->WaitForString(base + "/text", "Stalled twice"));
  PYX_String nullText{nullptr, 12};  // a null pointer is the empty text whatever the length
  EXPECT_EQ(PYX_Alert_SetAlertText(alert, &nullText), PYX_OK);
  EXPECT_TRUE(server->WaitForString(base + "/text", ""));
  // A null PYX_String pointer is accepted as well; no wait follows because the published text is
  // already "".
  EXPECT_EQ(PYX_Alert_SetAlertText(alert, nullptr), PYX_OK);

  EXPECT_EQ(PYX_Alert_DestroyAlert(alert), PYX_OK);
  // Destroying the alert unpublishes both of its topics, not just its handle.
  EXPECT_TRUE(server->WaitUntilGone(base + "/text"));
  EXPECT_TRUE(server->WaitUntilGone(base + "/active"));
}

TEST_F(AlertTest, LevelsAreClampedIntoTheKey) {
  // Each pair is given level and expected level: below 0 becomes 0 and above 255 becomes 255. The
  // path uses the clamped level but the name keeps the given value, so 300 lands at
  // "Levels/255/300/text".
  const std::pair<int32_t, int32_t> levels[] = {
      {-5, 0}, {0, 0}, {255, 255}, {300, 255}, {INT_MIN, 0}, {INT_MAX, 255}, {17, 17}};
  for (auto [given, clamped] : levels) {
    SCOPED_TRACE(given);
    PYX_Alert* alert = Create("Levels", std::to_string(given), "x", given);
    ASSERT_NE(alert, nullptr);
    int32_t level = -1;
    EXPECT_EQ(PYX_Alert_GetAlertLevel(alert, &level), PYX_OK);
    EXPECT_EQ(level, clamped);
    EXPECT_TRUE(server->WaitForString(
        Base("Levels/" + std::to_string(clamped) + "/" + std::to_string(given)) + "/text", "x"));
    EXPECT_EQ(PYX_Alert_DestroyAlert(alert), PYX_OK);
  }
}

TEST_F(AlertTest, NullTextsMakeAnEmptyGroupNameAndText) {
  PYX_Alert* alert = nullptr;
  // Data is null while the length is 9; the call treats this as an empty name, just as it treats
  // the null group and text pointers.
  PYX_String nullData{nullptr, 9};
  ASSERT_EQ(PYX_Alert_CreateAlert(nullptr, &nullData, nullptr, 0, &alert), PYX_OK);
  // Empty group, level 0 and empty name give "/Netcomm/Alerts//0//text", with empty path segments.
  ASSERT_TRUE(server->WaitForString(Base("/0/") + "/text", ""));
  PYX_AlertInfo info{};
  EXPECT_EQ(PYX_Alert_GetAlertInfo(alert, &info), PYX_OK);
  // Empty strings come back as null data with no allocation, matching what Owned maps to "".
  EXPECT_EQ(info.group.data, nullptr);
  EXPECT_EQ(info.name.length, 0u);
  EXPECT_EQ(info.text.data, nullptr);
  EXPECT_EQ(PYX_Alert_DestroyAlert(alert), PYX_OK);
}

TEST_F(AlertTest, APathOwnedByAnotherAlertIsBusyUntilThatOneIsDestroyed) {
  PYX_Alert* first = Create("Arm", "Limit", "first", 1);
  ASSERT_NE(first, nullptr);
  PYX_String g = Str("Arm"), n = Str("Limit"), t = Str("second");
  // The out pointer is preset to a non-null value, so the check below proves that a refusal writes
  // nullptr.
  PYX_Alert* second = reinterpret_cast<PYX_Alert*>(0x1);
  // Same group, name and level as the live alert, so the path is already owned.
  EXPECT_EQ(PYX_Alert_CreateAlert(&g, &n, &t, 1, &second), PYX_ERR_BUSY);
  EXPECT_EQ(second, nullptr);
  // Another level is another path.
  PYX_Alert* other = nullptr;
  EXPECT_EQ(PYX_Alert_CreateAlert(&g, &n, &t, 2, &other), PYX_OK);
  // The owner is untouched.
  ASSERT_TRUE(server->WaitForString(Base("Arm/1/Limit") + "/text", "first"));
  PYX_String text{};
  EXPECT_EQ(PYX_Alert_GetAlertText(first, &text), PYX_OK);
  EXPECT_EQ(Owned(text), "first");
  Release(text);

  EXPECT_EQ(PYX_Alert_DestroyAlert(first), PYX_OK);
  // Destroying the owner frees the path, and the same arguments now succeed.
  ASSERT_EQ(PYX_Alert_CreateAlert(&g, &n, &t, 1, &second), PYX_OK);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(server->WaitForString(Base("Arm/1/Limit") + "/text", "second"));
  EXPECT_TRUE(server->WaitForInteger(Base("Arm/1/Limit") + "/active", 0));
  EXPECT_EQ(PYX_Alert_DestroyAlert(second), PYX_OK);
  EXPECT_EQ(PYX_Alert_DestroyAlert(other), PYX_OK);
}

// The group and the name become part of the alert's topic names, which the server limits; the
// text is a value, which its messages limit. Past the header's limits nothing is created or
// changed; at them the alert's topics arrive.
TEST_F(AlertTest, NamesAndTextsPastTheirLimitsAreRefused) {
  // Group and name together use exactly PYX_MAX_NAME_BYTES, which shows the limit applies to their
  // sum; longerName goes one byte past it.
  const std::string group(PYX_MAX_NAME_BYTES / 2, 'g');
  const std::string name(PYX_MAX_NAME_BYTES - group.size(), 'n');
  // One byte past the value limit, for both creation and SetAlertText.
  const std::string tooLongText(PYX_MAX_VALUE_BYTES + 1, 't');
  PYX_String g = Str(group), n = Str(name), t = Str("fits"), badText = Str(tooLongText);
  const std::string longerName = name + "n";
  PYX_String badName = Str(longerName);

  PYX_Alert* alert = reinterpret_cast<PYX_Alert*>(0x1);
  EXPECT_EQ(PYX_Alert_CreateAlert(&g, &badName, &t, 255, &alert), PYX_ERR_VALUE);
  EXPECT_EQ(alert, nullptr);
  alert = reinterpret_cast<PYX_Alert*>(0x1);
  EXPECT_EQ(PYX_Alert_CreateAlert(&g, &n, &badText, 255, &alert), PYX_ERR_VALUE);
  EXPECT_EQ(alert, nullptr);

  ASSERT_EQ(PYX_Alert_CreateAlert(&g, &n, &t, 255, &alert), PYX_OK);
  const std::string base = Base(group + "/255/" + name);
  EXPECT_TRUE(server->WaitForString(base + "/text", "fits"));
  EXPECT_TRUE(server->WaitForInteger(base + "/active", 0));
  EXPECT_EQ(PYX_Alert_SetAlertText(alert, &badText), PYX_ERR_VALUE);
  PYX_String text{};
  EXPECT_EQ(PYX_Alert_GetAlertText(alert, &text), PYX_OK);
  EXPECT_EQ(Owned(text), "fits") << "a refused text changes nothing";
  Release(text);
  // Besides the refused status, no topic may exist under the too-long name.
  EXPECT_FALSE(server->Exists(Base(group + "/255/" + longerName) + "/text"));
  EXPECT_EQ(PYX_Alert_DestroyAlert(alert), PYX_OK);
  EXPECT_TRUE(server->WaitUntilGone(base + "/text"));
}

// The group and the name become part of the alert's topic names, which travel in the server's
// JSON text. A valid one arrives as it is; one that is not UTF-8 is refused at the export and
// reaches the server under no name (sent, it would carry replacement characters: another name,
// or one past the server's limit).
TEST_F(AlertTest, GroupsAndNamesThatAreNotUtf8AreRefused) {
  // Listing only topics under this prefix keeps other tests' alerts out of the comparison.
  const std::string prefix = Base("Utf8 ");
  std::vector<std::string> expected;
  std::vector<PYX_Alert*> created;
  for (const devtest::NameEncodingCase& c : devtest::NameEncodingCases()) {
    SCOPED_TRACE(c.what);
    // Each encoding case is tried once in the group and once in the name, because both become part
    // of the path.
    for (const bool inGroup : {true, false}) {
      const std::string group = "Utf8 " + (inGroup ? c.bytes : std::string("group"));
      const std::string name = inGroup ? std::string("name") : c.bytes;
      PYX_String g = Str(group), n = Str(name), t = Str("text");
      PYX_Alert* alert = reinterpret_cast<PYX_Alert*>(0x1);
      const int32_t status = PYX_Alert_CreateAlert(&g, &n, &t, 3, &alert);
      // Every success is kept, even an unexpected one, so that all are destroyed at the end.
      if (status == PYX_OK) created.push_back(alert);
      if (c.valid) {
        EXPECT_EQ(status, PYX_OK);
        expected.push_back(Base(group + "/3/" + name) + "/active");
        expected.push_back(Base(group + "/3/" + name) + "/text");
      } else {
        EXPECT_EQ(status, PYX_ERR_VALUE) << (inGroup ? "in the group" : "in the name");
        EXPECT_EQ(alert, nullptr);
      }
    }
  }
  // One more, last: once it has arrived, so has everything created before it.
  PYX_Alert* last = Create("Utf8 zz", "last", "text", 3);
  ASSERT_NE(last, nullptr);
  created.push_back(last);
  expected.push_back(Base("Utf8 zz/3/last/active"));
  expected.push_back(Base("Utf8 zz/3/last/text"));
  // The final comparison is an ordered vector equality, so the expected names are sorted first.
  std::sort(expected.begin(), expected.end());
  ASSERT_TRUE(server->WaitForString(Base("Utf8 zz/3/last/text"), "text"));
  EXPECT_EQ(server->TopicNames(prefix), expected);
  for (PYX_Alert* alert : created) EXPECT_EQ(PYX_Alert_DestroyAlert(alert), PYX_OK);
}

TEST_F(AlertTest, ActivationKeepsTheFirstTimeAndDeactivationPublishesZero) {
  PYX_Alert* alert = Create("Power", "Low", "battery", 0);
  const std::string active = Base("Power/0/Low") + "/active";
  ASSERT_TRUE(server->WaitForInteger(active, 0));
  // Preset to a value the getter never reports, so the check proves it wrote 0.
  PYX_Bool on = 7;
  EXPECT_EQ(PYX_Alert_IsAlertActive(alert, &on), PYX_OK);
  EXPECT_EQ(on, 0);

  // Activation stamps a positive time into activeSince and publishes that same number as the
  // active topic's value.
  EXPECT_EQ(PYX_Alert_SetAlertActive(alert, 1), PYX_OK);
  PYX_AlertInfo info{};
  EXPECT_EQ(PYX_Alert_GetAlertInfo(alert, &info), PYX_OK);
  const int64_t since = info.activeSince;
  EXPECT_GT(since, 0);
  EXPECT_TRUE(server->WaitForInteger(active, since));
  EXPECT_EQ(PYX_Alert_SetAlertActive(alert, 0x40), PYX_OK);  // already active: nothing changes
  // Releasing before reusing info frees the previous call's copies, which the next call would
  // overwrite.
  Release(info.text), Release(info.group), Release(info.name);
  EXPECT_EQ(PYX_Alert_GetAlertInfo(alert, &info), PYX_OK);
  EXPECT_EQ(info.activeSince, since);
  Release(info.text), Release(info.group), Release(info.name);
  EXPECT_EQ(PYX_Alert_IsAlertActive(alert, &on), PYX_OK);
  EXPECT_EQ(on, 1);

  EXPECT_EQ(PYX_Alert_SetAlertActive(alert, 0), PYX_OK);
  EXPECT_TRUE(server->WaitForInteger(active, 0));
  // Deactivating an inactive alert is still PYX_OK.
  EXPECT_EQ(PYX_Alert_SetAlertActive(alert, 0), PYX_OK);
  EXPECT_EQ(PYX_Alert_IsAlertActive(alert, &on), PYX_OK);
  EXPECT_EQ(on, 0);
  // A new activation takes a new time.
  EXPECT_EQ(PYX_Alert_SetAlertActive(alert, 1), PYX_OK);
  EXPECT_EQ(PYX_Alert_GetAlertInfo(alert, &info), PYX_OK);
  // GE rather than GT, because the clock may not have advanced since the first activation.
  EXPECT_GE(info.activeSince, since);
  Release(info.text), Release(info.group), Release(info.name);
  EXPECT_EQ(PYX_Alert_DestroyAlert(alert), PYX_OK);
}

TEST_F(AlertTest, CallerAllocationIsCalledOncePerNonEmptyString) {
  PYX_Alert* alert = Create("", "Name", "", 3);
  // Preset to garbage; an empty text must come back as {nullptr, 0} without touching the
  // allocator.
  PYX_String text{reinterpret_cast<const char*>(0x1), 99};
  EXPECT_EQ(PYX_Alert_GetAlertTextExternalAlloc(alert, &text, CountingAllocate), PYX_OK);
  EXPECT_EQ(gCalls, 0);
  EXPECT_EQ(text.data, nullptr);
  EXPECT_EQ(text.length, 0u);
  // Empty group and text: one call, for the name.
  PYX_AlertInfo info{};
  // The group and text are empty, so only the name is copied, which makes gCalls exactly 1.
  EXPECT_EQ(PYX_Alert_GetAlertInfoExternalAlloc(alert, &info, CountingAllocate), PYX_OK);
  EXPECT_EQ(gCalls, 1);
  EXPECT_EQ(Owned(info.name), "Name");
  EXPECT_EQ(info.group.data, nullptr);
  EXPECT_EQ(info.level, 3);
  Release(info.name);
  // A refusing allocator is never reached for empty strings either.
  gCalls = 0;
  EXPECT_EQ(PYX_Alert_GetAlertTextExternalAlloc(alert, &text, RefusingAllocate), PYX_OK);
  EXPECT_EQ(gCalls, 0);
  EXPECT_EQ(PYX_Alert_DestroyAlert(alert), PYX_OK);
}

// An allocator that uses the alert it is copying from: it renames it and reads it back.
PYX_Alert* gReentrantAlert = nullptr;
std::string gReadInsideAllocate;
// Calls the setter and getter on the alert being copied from; a getter that held the alert's lock
// while allocating would block here. Returning null on any failure makes the getter report a
// failed allocation.
void* ReentrantAllocate(size_t size) {
  ++gCalls;
  PYX_String renamed = Str("renamed inside the allocator");
  if (PYX_Alert_SetAlertText(gReentrantAlert, &renamed) != PYX_OK) return nullptr;
  PYX_String read{};
  if (PYX_Alert_GetAlertText(gReentrantAlert, &read) != PYX_OK) return nullptr;
  gReadInsideAllocate = Owned(read);
  PYX_FreeString(&read);
  return std::malloc(size);
}

TEST_F(AlertTest, TheCallersAllocatorMayCallTheSameAlertsExports) {
  PYX_Alert* alert = Create("Group", "Reentrant", "before", 2);
  gReentrantAlert = alert;
  // Pairs each external-allocation getter with a reader of the text it copied, so one loop covers
  // both getters.
  struct Case {
    const char* getter;
    std::function<int32_t()> call;
    std::function<std::string()> copiedText;
  };
  PYX_String text{};
  PYX_AlertInfo info{};
  const Case cases[] = {
      {"text", [&] { return PYX_Alert_GetAlertTextExternalAlloc(alert, &text, ReentrantAllocate); },
       [&] { return Owned(text); }},
      {"info", [&] { return PYX_Alert_GetAlertInfoExternalAlloc(alert, &info, ReentrantAllocate); },
       [&] { return Owned(info.text); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.getter);
    // The previous case's allocator renamed the text, so it is reset before every case.
    PYX_String reset = Str("before");
    ASSERT_EQ(PYX_Alert_SetAlertText(alert, &reset), PYX_OK);
    gCalls = 0;
    // A getter that holds the alert while the allocator runs never returns: wait on a thread.
    std::packaged_task<int32_t()> task(c.call);
    std::future<int32_t> status = task.get_future();
    std::thread caller(std::move(task));
    if (status.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
      std::fprintf(stderr, "the %s getter deadlocked in the caller's allocator\n", c.getter);
      // _Exit ends the process without unwinding; destroying the still-joinable thread, stuck in
      // the getter, would otherwise call std::terminate.
      std::_Exit(EXIT_FAILURE);
    }
    caller.join();
    EXPECT_EQ(status.get(), PYX_OK);
    // At least one call: the text getter allocates once, the info getter once for each of its
    // three non-empty strings.
    EXPECT_GE(gCalls, 1);
    // The copy reflects the text as it was before the allocator renamed it, so the getter read its
    // data before allocating.
    EXPECT_EQ(c.copiedText(), "before") << "the text as it was when the getter was called";
    EXPECT_EQ(gReadInsideAllocate, "renamed inside the allocator");
  }
  // Each case wrote only its own output, so both outputs are released once, after the loop.
  Release(text);
  Release(info.text);
  Release(info.group);
  Release(info.name);
  EXPECT_EQ(PYX_Alert_DestroyAlert(alert), PYX_OK);
}

TEST_F(AlertTest, ARefusedAllocationLeavesWhatWasCopiedBeforeIt) {
  PYX_Alert* alert = Create("Group", "Name", "Text", 9);
  EXPECT_EQ(PYX_Alert_SetAlertActive(alert, 1), PYX_OK);

  // A refusal must leave the caller's string as it was, not null it.
  PYX_String text{"keep", 4};
  EXPECT_EQ(PYX_Alert_GetAlertTextExternalAlloc(alert, &text, RefusingAllocate), PYX_ERR_ALLOC);
  EXPECT_EQ(Owned(text), "keep");

  const PYX_String marker{"marker", 6};
  // Fields in order: text, group, name, then activeSince -77 and level -88; the markers show which
  // fields a failed call wrote.
  auto fresh = [&] { return PYX_AlertInfo{marker, marker, marker, -77, -88}; };
  // Refused at the first copy (the text): nothing changes.
  PYX_AlertInfo info = fresh();
  EXPECT_EQ(PYX_Alert_GetAlertInfoExternalAlloc(alert, &info, RefusingAllocate), PYX_ERR_ALLOC);
  EXPECT_EQ(info.text.data, marker.data);
  EXPECT_EQ(info.level, -88);
  // Refused at the group: the text is the caller's, the rest untouched.
  gCalls = 0;
  // Copies go text, group, name, so failing the second call stops at the group.
  gFailOnCall = 2;
  info = fresh();
  EXPECT_EQ(PYX_Alert_GetAlertInfoExternalAlloc(alert, &info, CountingAllocate), PYX_ERR_ALLOC);
  // The text copied before the refusal is now owned by the caller and released below.
  EXPECT_EQ(Owned(info.text), "Text");
  EXPECT_EQ(info.group.data, marker.data);
  EXPECT_EQ(info.name.data, marker.data);
  EXPECT_EQ(info.activeSince, -77);
  EXPECT_EQ(info.level, -88);
  Release(info.text);
  // Refused at the name: text and group are set.
  gCalls = 0;
  gFailOnCall = 3;
  info = fresh();
  EXPECT_EQ(PYX_Alert_GetAlertInfoExternalAlloc(alert, &info, CountingAllocate), PYX_ERR_ALLOC);
  EXPECT_EQ(Owned(info.text), "Text");
  EXPECT_EQ(Owned(info.group), "Group");
  EXPECT_EQ(info.name.data, marker.data);
  EXPECT_EQ(info.level, -88);
  Release(info.text);
  Release(info.group);
  // All three granted.
  gCalls = 0;
  gFailOnCall = 0;
  info = fresh();
  EXPECT_EQ(PYX_Alert_GetAlertInfoExternalAlloc(alert, &info, CountingAllocate), PYX_OK);
  // Three calls, one for each non-empty string.
  EXPECT_EQ(gCalls, 3);
  EXPECT_EQ(Owned(info.name), "Name");
  EXPECT_EQ(info.level, 9);
  EXPECT_GT(info.activeSince, 0);
  Release(info.text), Release(info.group), Release(info.name);
  EXPECT_EQ(PYX_Alert_DestroyAlert(alert), PYX_OK);
}

TEST_F(AlertTest, TextsAreNeitherCutNorValidated) {
  // The final 'z' catches a cut anywhere in the 200000 bytes.
  std::string longText(200000, 'a');
  longText[199999] = 'z';
  // Invalid UTF-8 is accepted as a text, unlike in the group and name, which are refused.
  const std::string invalid = "\xff\xfe bad \xc3";
  PYX_Alert* big = Create("Texts", "long", longText, 1);
  PYX_Alert* odd = Create("Texts", "odd", invalid, 1);
  PYX_String text{};
  EXPECT_EQ(PYX_Alert_GetAlertText(big, &text), PYX_OK);
  EXPECT_EQ(Owned(text), longText);
  Release(text);
  EXPECT_EQ(PYX_Alert_GetAlertText(odd, &text), PYX_OK);
  EXPECT_EQ(Owned(text), invalid);
  Release(text);
  EXPECT_TRUE(server->WaitForString(Base("Texts/1/long") + "/text", longText));
  EXPECT_EQ(PYX_Alert_DestroyAlert(big), PYX_OK);
  EXPECT_EQ(PYX_Alert_DestroyAlert(odd), PYX_OK);
}

TEST_F(AlertTest, TheInfoGetterWritesNothingPastTheRecord) {
  PYX_Alert* alert = Create("Bounds", "Record", "text", 4);
  // Canary bytes on both sides of the record; a write past PYX_AlertInfo would change their 0xA5
  // fill.
  struct Guarded {
    unsigned char before[32];
    PYX_AlertInfo info;
    unsigned char after[32];
  } guarded;
  std::memset(&guarded, 0xA5, sizeof guarded);
  EXPECT_EQ(PYX_Alert_GetAlertInfo(alert, &guarded.info), PYX_OK);
  for (unsigned char byte : guarded.before) EXPECT_EQ(byte, 0xA5);
  for (unsigned char byte : guarded.after) EXPECT_EQ(byte, 0xA5);
  EXPECT_EQ(guarded.info.level, 4);
  // Never activated, so activeSince is 0.
  EXPECT_EQ(guarded.info.activeSince, 0);
  Release(guarded.info.text), Release(guarded.info.group), Release(guarded.info.name);
  EXPECT_EQ(PYX_Alert_DestroyAlert(alert), PYX_OK);
}

TEST_F(AlertTest, NullPointersAreRefused) {
  PYX_Alert* alert = Create("Null", "Checks", "t", 0);
  PYX_String text{};
  PYX_AlertInfo info{};
  PYX_Bool active = 0;
  int32_t level = 0;
  // Every pointer argument is null at once; the call must refuse without creating anything.
  EXPECT_EQ(PYX_Alert_CreateAlert(nullptr, nullptr, nullptr, 0, nullptr), PYX_ERR_NULL);
  EXPECT_EQ(PYX_Alert_DestroyAlert(nullptr), PYX_ERR_NULL);
  EXPECT_EQ(PYX_Alert_SetAlertText(nullptr, &text), PYX_ERR_NULL);
  EXPECT_EQ(PYX_Alert_SetAlertActive(nullptr, 1), PYX_ERR_NULL);
  EXPECT_EQ(PYX_Alert_IsAlertActive(nullptr, &active), PYX_ERR_NULL);
  EXPECT_EQ(PYX_Alert_IsAlertActive(alert, nullptr), PYX_ERR_NULL);
  EXPECT_EQ(PYX_Alert_GetAlertLevel(nullptr, &level), PYX_ERR_NULL);
  EXPECT_EQ(PYX_Alert_GetAlertLevel(alert, nullptr), PYX_ERR_NULL);
  EXPECT_EQ(PYX_Alert_GetAlertText(nullptr, &text), PYX_ERR_NULL);
  EXPECT_EQ(PYX_Alert_GetAlertText(alert, nullptr), PYX_ERR_NULL);
  EXPECT_EQ(PYX_Alert_GetAlertTextExternalAlloc(nullptr, &text, CountingAllocate), PYX_ERR_NULL);
  EXPECT_EQ(PYX_Alert_GetAlertTextExternalAlloc(alert, nullptr, CountingAllocate), PYX_ERR_NULL);
  EXPECT_EQ(PYX_Alert_GetAlertTextExternalAlloc(alert, &text, nullptr), PYX_ERR_NULL);
  EXPECT_EQ(PYX_Alert_GetAlertInfo(nullptr, &info), PYX_ERR_NULL);
  EXPECT_EQ(PYX_Alert_GetAlertInfo(alert, nullptr), PYX_ERR_NULL);
  EXPECT_EQ(PYX_Alert_GetAlertInfoExternalAlloc(nullptr, &info, CountingAllocate), PYX_ERR_NULL);
  EXPECT_EQ(PYX_Alert_GetAlertInfoExternalAlloc(alert, nullptr, CountingAllocate), PYX_ERR_NULL);
  EXPECT_EQ(PYX_Alert_GetAlertInfoExternalAlloc(alert, &info, nullptr), PYX_ERR_NULL);
  // No null-argument path may reach the allocator.
  EXPECT_EQ(gCalls, 0);
  // Refused getters leave their outputs untouched, still zero from the value initialization above.
  EXPECT_EQ(text.data, nullptr);
  EXPECT_EQ(info.text.data, nullptr);
  EXPECT_EQ(PYX_Alert_DestroyAlert(alert), PYX_OK);
}

// Tokenize has no effect to observe here, so only its status is checked.
TEST(PcmTest, TokenizeDoesNothing) { EXPECT_EQ(PYX_PCM_Tokenize(), PYX_OK); }

}  // namespace
