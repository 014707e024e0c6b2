// The exports that make topics from a caller's name (or on a channel's first opening) once the
// kit holds all the topics it can: each refuses with PYX_ERR_VALUE and leaves nothing behind,
// no alert registered, no channel open, nothing published; once there is room the same call
// succeeds. The kit's limit is lowered for the library's own instance, instead of filling it
// with a million names.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "LibraryState.h"
#include "pyx/nt/Core.h"
#include "pyxcomm/pyxcomm.h"

namespace {

PYX_String Text(const char* text) { return PYX_String{text, std::char_traits<char>::length(text)}; }

wpi::nt::NT_Inst LibraryInstance() {
  pyx::api::LibraryAccess state;
  return state->Instance().GetHandle();
}

// Lets the library's instance make `room` more topics, no more.
void LeaveRoomFor(size_t room) {
  const wpi::nt::NT_Inst inst = LibraryInstance();
  const size_t held = wpi::nt::SetTopicLimitForTesting(inst, SIZE_MAX);
  wpi::nt::SetTopicLimitForTesting(inst, held + room);
}

size_t PublishedTopics() { return wpi::nt::GetTopics(LibraryInstance(), "", 0).size(); }

struct Case {
  const char* name;
  // Topics the call may still make before the one refused, each tried in turn: a call that
  // needs several must undo what it did with those it got.
  std::vector<size_t> rooms;
  std::function<int32_t()> call;
  // After a refusal: nothing of the call is left (besides the topic records).
  std::function<void()> expectNothingLeft = [] {};
  // After the call succeeded: gives back what it opened.
  std::function<void()> undo = [] {};
};

PYX_Alert* gAlert = nullptr;

TEST(TopicLimit, ExportsThatNeedANewTopicRefuseItWithTheirStatusAndLeaveNothingBehind) {
  const std::vector<Case> cases = {
      {"PYX_Alert_CreateAlert",
       {0, 1},
       [] {
         gAlert = reinterpret_cast<PYX_Alert*>(1);
         const PYX_String group = Text("Limits"), name = Text("full"), text = Text("t");
         return PYX_Alert_CreateAlert(&group, &name, &text, 2, &gAlert);
       },
       [] { EXPECT_EQ(gAlert, nullptr); },
       [] { EXPECT_EQ(PYX_Alert_DestroyAlert(gAlert), PYX_OK); }},
      {"PYX_SmartIO_InitializeMode",
       {0, 1},
       [] { return PYX_SmartIO_InitializeMode(3, PYX_SmartIoMode_DigitalOutput); },
       [] { EXPECT_EQ(PYX_SmartIO_SetDigitalOutput(3, 1), PYX_ERR_NOT_OPEN); },
       [] { EXPECT_EQ(PYX_SmartIO_Close(3), PYX_OK); }},
      {"PYX_Reporting_ReportUsage",
       {0},
       [] {
         const PYX_String name = Text("limits-usage"), value = Text("v");
         return PYX_Reporting_ReportUsage(&name, &value);
       }},
      {"PYX_Reporting_PublishVersion",
       {0},
       [] {
         const PYX_String name = Text("limits-version"), value = Text("1.0");
         return PYX_Reporting_PublishVersion(&name, &value);
       }},
      {"PYX_Reporting_PublishCanVersion",
       {0},
       [] {
         const PYX_String name = Text("limits-device"), value = Text("2.0");
         return PYX_Reporting_PublishCanVersion(7, 42, &name, &value);
       }},
      {"PYX_Reporting_PublishWpilibVersion",
       {0},
       [] {
         const PYX_String value = Text("3.0");
         return PYX_Reporting_PublishWpilibVersion(&value);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t room : c.rooms) {
      SCOPED_TRACE("room for " + std::to_string(room) + " topics");
      const size_t published = PublishedTopics();
      LeaveRoomFor(room);
      EXPECT_EQ(c.call(), PYX_ERR_VALUE);
      c.expectNothingLeft();
      EXPECT_EQ(PublishedTopics(), published) << "a refused call left a topic published";
    }
    wpi::nt::SetTopicLimitForTesting(LibraryInstance(), SIZE_MAX);
    const int32_t status = c.call();
    EXPECT_EQ(status, PYX_OK) << "with room again, the same call succeeds";
    if (status == PYX_OK) c.undo();
  }
}

}  // namespace
