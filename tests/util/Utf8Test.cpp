/*
 * Checks IsValidUtf8 against a table of well-formed and ill-formed byte sequences. It also checks
 * that Utf8Prefix, given a byte limit, cuts back to the last whole character instead of splitting
 * one.
 */
#include <gtest/gtest.h>

#include <string>

#include "pyx/platform/Utf8.h"

namespace pyx::util {
namespace {

TEST(Utf8, AcceptsWellFormedAndRejectsEveryIllFormedClass) {
  struct Case {
    std::string text;
    bool valid;
    const char* what;
  };
  const Case cases[] = {
      {"", true, "empty"},
      {"plain ASCII", true, "ASCII"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "2, 3 and 4 bytes"},
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", true, "U+FFFF and U+10FFFF"},
      {std::string("a\0b", 3), true, "NUL"},
      {"\x80", false, "lone continuation"},
      {"\xC0\xAF", false, "overlong 2 bytes"},
      {"\xC1\xBF", false, "overlong C1"},
      {"\xE0\x80\xAF", false, "overlong 3 bytes"},
      {"\xF0\x80\x80\xAF", false, "overlong 4 bytes"},
      {"\xED\xA0\x80", false, "surrogate"},
      {"\xF4\x90\x80\x80", false, "above U+10FFFF"},
      {"\xF5\x80\x80\x80", false, "lead F5"},
      {"\xFF", false, "lead FF"},
      {"\xE2\x82", false, "truncated at the end"},
      {"\xE2\x28\xA1", false, "bad continuation"},
  };
  // Each case's label is streamed into the failure message, so a failing row names itself.
  for (const Case& test : cases) EXPECT_EQ(IsValidUtf8(test.text), test.valid) << test.what;
}

TEST(Utf8, PrefixNeverSplitsASequence) {
  const std::string text =
      "a\xE2\x82\xAC"
      "b";  // a, euro sign, b
  // The text is 5 bytes: a, a three-byte sequence, then b. Limits 3 and 2 fall inside the
  // sequence, so the prefix drops back to the single byte of a, while 4 ends just after the
  // sequence.
  EXPECT_EQ(Utf8Prefix(text, 10), text);
  EXPECT_EQ(Utf8Prefix(text, 5), text);
  EXPECT_EQ(Utf8Prefix(text, 4), "a\xE2\x82\xAC");
  EXPECT_EQ(Utf8Prefix(text, 3), "a");
  EXPECT_EQ(Utf8Prefix(text, 2), "a");
  EXPECT_EQ(Utf8Prefix(text, 1), "a");
  EXPECT_EQ(Utf8Prefix(text, 0), "");
}

}  // namespace
}  // namespace pyx::util
