/*
 * Checks the pyx message codecs against hand-built wire bytes. Encode and Decode turn records into
 * bytes and back, and WireWriter builds inputs a normal encoder would not emit, such as repeated
 * fields, missing fields and out-of-range numbers. Each test pins one codec rule: which fields are
 * always written, how texts are cut, how wide integers are narrowed, how lists are capped, and
 * when one bad element rejects the whole message. DecodeCollector's answer at its limit is checked
 * first.
 */
#include <gtest/gtest.h>

#include "CodecTestSupport.h"
#include "WireWriter.h"
#include "pyx/schema/DecodeCollector.h"

namespace {

using pyx::test::Ascii;
using pyx::test::Decode;
using pyx::test::Encode;
using pyx::test::WireWriter;

// With a limit of 2, the first Admit on an empty collector answers Take under every policy. Once
// two items are in items(), the answer depends on the policy: Ignore gives Skip, Append still
// gives Take, and Fail gives Fail.
TEST(DecodeCollector, PoliciesAtTheLimit) {
  using Collector = pyx::DecodeCollector<int, 2>;
  for (auto [policy, atLimit] :
       {std::pair{pyx::DecodeLimitPolicy::Ignore, Collector::Admission::Skip},
        {pyx::DecodeLimitPolicy::Append, Collector::Admission::Take},
        {pyx::DecodeLimitPolicy::Fail, Collector::Admission::Fail}}) {
    Collector c(policy);
    EXPECT_EQ(c.Admit(), Collector::Admission::Take);
    c.items().push_back(1);
    c.items().push_back(2);
    EXPECT_EQ(c.Admit(), atLimit);
  }
  // With a limit of 0, Admit still answers Take after 50 items.
  pyx::DecodeCollector<int, 0> unlimited(pyx::DecodeLimitPolicy::Append);
  for (int i = 0; i < 50; ++i) unlimited.items().push_back(i);
  EXPECT_EQ(unlimited.Admit(), (pyx::DecodeCollector<int, 0>::Admission::Take));
}

// ---- Operating modes

TEST(OpModeCodec, EmptyListIsZeroBytesBothWays) {
  // An empty mode list encodes to no bytes, and no bytes decode to an engaged but empty list, not
  // to a failure.
  EXPECT_TRUE(Encode(std::vector<pyx::OpMode>{}).empty());
  const auto list = Decode<std::vector<pyx::OpMode>>({});
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST(OpModeCodec, ModesRoundTripIncludingEmptyTextsAndNegativeColours) {
  const std::vector<pyx::OpMode> modes = {
      pyx::OpMode(1, "", "", "", 0, 0),
      pyx::OpMode(pyx::kOpModeWordMask, "Auto", "Group", "Description", -1, 0x00FF00),
  };
  const auto bytes = Encode(modes);
  EXPECT_EQ(Decode<std::vector<pyx::OpMode>>(bytes), modes);
  // A negative colour is a ten-byte varint.
  const auto single = Encode(pyx::OpMode(0, "", "", "", -1, 0));
  EXPECT_EQ(single,
            WireWriter().Bytes(2, "").Bytes(3, "").Bytes(4, "").Varint(5, ~uint64_t{0}).vec());
  EXPECT_EQ(single.size(), 6u + 11u);
}

// good has no hash field yet decodes, so the hash is optional. noGroup lacks field 3, and that
// single bad element makes the whole three-element list fail instead of being dropped.
TEST(OpModeCodec, AModeWithoutOneOfItsTextsRejectsTheWholeList) {
  const auto good = WireWriter().Bytes(2, "n").Bytes(3, "g").Bytes(4, "d");
  const auto noGroup = WireWriter().Fixed64(1, 5).Bytes(2, "n").Bytes(4, "d");
  const auto list = WireWriter().Message(1, good).Message(1, noGroup).Message(1, good);
  EXPECT_FALSE(Decode<std::vector<pyx::OpMode>>(list.bytes()));
  EXPECT_TRUE(Decode<std::vector<pyx::OpMode>>(WireWriter().Message(1, good).bytes()));
}

// An all-ones fixed64 hash decodes to kOpModeWordMask, so bits above the mask are dropped. The
// 100-byte name is cut to 64 bytes, and the second field-2 value does not replace the first.
TEST(OpModeCodec, HashKeepsFiftyNineBitsAndTextsAreCut) {
  const auto mode = WireWriter()
                        .Fixed64(1, ~uint64_t{0})
                        .Bytes(2, Ascii(100))
                        .Bytes(2, "second")
                        .Bytes(3, "g")
                        .Bytes(4, "d");
  const auto list = Decode<std::vector<pyx::OpMode>>(WireWriter().Message(1, mode).bytes());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].hash, pyx::kOpModeWordMask);
  EXPECT_EQ((*list)[0].name, Ascii(64));
}

// Three hundred modes, including negative background colours, survive a round trip unchanged, so
// decoding drops none of them at this size.
TEST(OpModeCodec, ManyModesAreAllKept) {
  std::vector<pyx::OpMode> modes;
  for (int i = 0; i < 300; ++i) {
    modes.emplace_back(static_cast<uint64_t>(i), "mode " + std::to_string(i), "g", "d", i, -i);
  }
  EXPECT_EQ(Decode<std::vector<pyx::OpMode>>(Encode(modes)), modes);
}

// ---- Reports

TEST(ReportCodecs, EmptyTextsAreStillWritten) {
  // A default ErrorInfoRef still writes its empty texts, which the six expected bytes pin. A
  // default ProgramCrashInfoRef produces the same bytes.
  const auto bytes = Encode(pyx::ErrorInfoRef{});
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x1A, 0x00, 0x22, 0x00, 0x2A, 0x00}));
  const auto report = Decode<pyx::ErrorInfo>(bytes);
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, pyx::ErrorInfo{});
  EXPECT_EQ(Encode(pyx::ProgramCrashInfoRef{}), bytes);
}

// isError true is written as varint 1 on field 1, and error code -1 as zigzag 1 on field 2, since
// (-1 << 1) ^ (-1 >> 63) = 1. An owned ErrorInfo filled through its setters must encode to the
// same bytes as the ErrorInfoRef view.
TEST(ReportCodecs, ErrorCodeIsZigzag) {
  pyx::ErrorInfoRef ref{true, -1, "d", "l", "c"};
  const auto bytes = Encode(ref);
  EXPECT_EQ(bytes,
            WireWriter().Varint(1, 1).Varint(2, 1).Bytes(3, "d").Bytes(4, "l").Bytes(5, "c").vec());
  const auto report = Decode<pyx::ErrorInfo>(bytes);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->errorCode, -1);
  EXPECT_TRUE(report->isError);
  pyx::ErrorInfo owned;
  owned.isError = true;
  owned.errorCode = -1;
  owned.SetDetails("d");
  owned.SetLocation("l");
  owned.SetCallStack("c");
  EXPECT_EQ(Encode(owned), bytes);
}

// details arrives as 20000 bytes and is cut to 10000. location is 10001 bytes, and a cut at 10000
// would split the final two-byte sequence, so its lead byte goes too, leaving 9999. A second
// callStack and a later details field are ignored.
TEST(ReportCodecs, TextsAreCutToTheirLimitAndTheFirstOccurrenceWins) {
  const std::string cutInsideSequence = Ascii(9999) + "\xC3\xA9";  // 10001 bytes
  const auto bytes = WireWriter()
                         .Bytes(3, Ascii(20000))
                         .Bytes(4, cutInsideSequence)
                         .Bytes(5, "first")
                         .Bytes(5, "second")
                         .Bytes(3, "ignored");
  const auto report = Decode<pyx::ErrorInfo>(bytes.bytes());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->details.size(), 10000u);
  EXPECT_EQ(report->location, Ascii(9999));
  EXPECT_EQ(report->callStack, "first");

  const auto crash = Decode<pyx::ProgramCrashInfo>(bytes.bytes());
  ASSERT_TRUE(crash);
  EXPECT_EQ(crash->location.size(), 9999u);
}

// Field 9 has no meaning for a crash report and is skipped instead of failing the decode.
TEST(ReportCodecs, CrashReportSkipsAnUnexpectedField) {
  const auto bytes = WireWriter().Varint(1, 7).Bytes(3, "d").Bytes(9, "x");
  const auto crash = Decode<pyx::ProgramCrashInfo>(bytes.bytes());
  ASSERT_TRUE(crash);
  EXPECT_EQ(crash->details, "d");
}

// Round trips timestamped records whose nested texts run to hundreds of bytes, along with both
// timestamp fields and the error fields.
TEST(ReportCodecs, TimestampedReportsRoundTripWithBodiesLargerThanTheInlineScratch) {
  pyx::ErrorInfoTimestamp error;
  error.timestamp = 1'000'000'000'123;
  error.sequenceNumber = 65535;
  error.numOccurrences = 3;
  error.info.isError = true;
  error.info.errorCode = -44;
  error.info.SetDetails(Ascii(500, 'd'));
  error.info.SetCallStack("stack");
  EXPECT_EQ(Decode<pyx::ErrorInfoTimestamp>(Encode(error)), error);

  pyx::ProgramCrashInfoTimestamp crash;
  crash.timestamp = 5;
  crash.info.SetLocation(Ascii(200, 'l'));
  EXPECT_EQ(Decode<pyx::ProgramCrashInfoTimestamp>(Encode(crash)), crash);

  // An empty nested report is still written, so the record decodes.
  EXPECT_EQ(Decode<pyx::ErrorInfoTimestamp>(Encode(pyx::ErrorInfoTimestamp{})),
            pyx::ErrorInfoTimestamp{});
}

// The nested report on field 1 must appear exactly once. A record with none, or with two, fails
// for both timestamped types, while one is accepted.
TEST(ReportCodecs, TimestampedReportNeedsExactlyOneNestedReport) {
  const auto nested = WireWriter().Bytes(3, "d");
  EXPECT_FALSE(Decode<pyx::ErrorInfoTimestamp>(WireWriter().Varint(2, 1).bytes()));
  EXPECT_FALSE(
      Decode<pyx::ErrorInfoTimestamp>(WireWriter().Message(1, nested).Message(1, nested).bytes()));
  EXPECT_TRUE(Decode<pyx::ErrorInfoTimestamp>(WireWriter().Message(1, nested).bytes()));
  EXPECT_FALSE(Decode<pyx::ProgramCrashInfoTimestamp>(WireWriter().Varint(2, 1).bytes()));
  EXPECT_FALSE(Decode<pyx::ProgramCrashInfoTimestamp>(
      WireWriter().Message(1, nested).Message(1, nested).bytes()));
}

// ---- Match information, descriptors, outputs

TEST(MatchInfoCodec, NumbersAreZeroExtendedAndNarrowedToTheirLowBits) {
  // The event name goes on field 1, and matchNumber, replayNumber and matchType are plain varints
  // on fields 2-4.
  pyx::MatchInfo info;
  info.matchNumber = 65535;
  info.replayNumber = 255;
  info.matchType = 3;
  info.SetEventName("Event");
  const auto bytes = Encode(info);
  EXPECT_EQ(bytes,
            WireWriter().Bytes(1, "Event").Varint(2, 65535).Varint(3, 255).Varint(4, 3).vec());
  EXPECT_EQ(Decode<pyx::MatchInfo>(bytes), info);

  // On decode, matchNumber keeps only its low 16 bits: 65536 becomes 0, 70000 becomes 70000 -
  // 65536 = 4464, and -1, sent as a 64-bit all-ones varint, becomes 65535.
  for (auto [wire, expected] : {std::pair{int64_t{65536}, 0}, {70000, 4464}, {-1, 65535}}) {
    const auto m =
        Decode<pyx::MatchInfo>(WireWriter().Varint(2, static_cast<uint64_t>(wire)).bytes());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->matchNumber, expected) << wire;
  }
  // replayNumber and matchType keep their low 8 bits, so 0x1FF becomes 0xFF and 0x102 becomes
  // 0x02.
  const auto m = Decode<pyx::MatchInfo>(WireWriter().Varint(3, 0x1FF).Varint(4, 0x102).bytes());
  EXPECT_EQ(m->replayNumber, 0xFF);
  EXPECT_EQ(m->matchType, 0x02);
}

TEST(MatchInfoCodec, EventNameIsCutAndEmptyIsWritten) {
  // A 70-byte event name is cut to 64 on decode. A default MatchInfo still writes its empty event
  // name, so its encoding is never zero bytes.
  EXPECT_EQ(Decode<pyx::MatchInfo>(WireWriter().Bytes(1, Ascii(70)).bytes())->eventName, Ascii(64));
  EXPECT_EQ(Encode(pyx::MatchInfo{}), (std::vector<uint8_t>{0x0A, 0x00}));
}

TEST(JoystickDescriptorCodec, ListKeepsSixAndNamesAreCut) {
  // Eight descriptors are sent, but only the first six are kept. Each 300-byte name is cut to 256,
  // gamepadType 0x123 keeps its low byte 0x23, and supportedOutputs 0x1FF becomes 0xFF.
  // descriptors[5] is the sixth entry, so its name is made of 'a' + 5 = 'f'.
  WireWriter list;
  for (int i = 0; i < 8; ++i) {
    list.Message(1, WireWriter()
                        .Bytes(1, Ascii(300, static_cast<char>('a' + i)))
                        .Varint(2, 1)
                        .Varint(3, 0x123)
                        .Varint(4, 0x1FF));
  }
  const auto descriptors = Decode<pyx::JoystickDescriptors>(list.bytes());
  ASSERT_TRUE(descriptors);
  EXPECT_EQ(descriptors->count, 6);
  EXPECT_EQ(descriptors->descriptors[5].name, Ascii(256, 'f'));
  EXPECT_TRUE(descriptors->descriptors[5].isGamepad);
  EXPECT_EQ(descriptors->descriptors[5].gamepadType, 0x23);
  EXPECT_EQ(descriptors->descriptors[5].supportedOutputs, 0xFF);

  // A list with count 2 round trips, including an entry whose only non-default member is
  // gamepadType.
  pyx::JoystickDescriptors two;
  two.count = 2;
  two.descriptors[0].SetName("pad");
  two.descriptors[1].gamepadType = 7;
  EXPECT_EQ(Decode<pyx::JoystickDescriptors>(Encode(two)), two);
}

TEST(JoystickDescriptorCodec, AFailingDescriptorFailsTheList) {
  // The first entry is fine, but the second field-1 payload is a single byte that does not decode
  // as a descriptor, and the whole list is rejected.
  const auto list = WireWriter().Message(1, WireWriter().Bytes(1, "ok")).Bytes(1, "\x10");
  EXPECT_FALSE(Decode<pyx::JoystickDescriptors>(list.bytes()));
}

TEST(JoystickOutputCodec, ColourAndRumblePackIntoWords) {
  // Word 1 packs the first three values as 1*65536 + 2*256 + 3. Words 2 and 3 each pack two values
  // as high*65536 + low. An all-zero output writes nothing. Bits above the low 24 of word 1 are
  // dropped on decode, so 0xFF000000 reads back as the default.
  const pyx::JoystickOutput output{1, 2, 3, 4, 5, 6, 7};
  const auto bytes = Encode(output);
  EXPECT_EQ(bytes, WireWriter()
                       .Varint(1, 65536 + 2 * 256 + 3)
                       .Varint(2, 4 * 65536 + 5)
                       .Varint(3, 6 * 65536 + 7)
                       .vec());
  EXPECT_EQ(Decode<pyx::JoystickOutput>(bytes), output);
  EXPECT_TRUE(Encode(pyx::JoystickOutput{}).empty());
  EXPECT_EQ(Decode<pyx::JoystickOutput>(WireWriter().Varint(1, 0xFF000000).bytes()),
            pyx::JoystickOutput{});
}

TEST(JoystickOutputCodec, ListKeepsSix) {
  // Three outputs round trip, and of seven entries sent only six are kept. Entry i carries word 1
  // = i, whose low byte lands in ledBlue, so outputs[5].ledBlue is 5.
  pyx::JoystickOutputs outputs;
  outputs.count = 3;
  outputs.outputs[2] = {9, 8, 7, 6, 5, 4, 3};
  EXPECT_EQ(Decode<pyx::JoystickOutputs>(Encode(outputs)), outputs);
  WireWriter seven;
  for (int i = 0; i < 7; ++i) seven.Message(1, WireWriter().Varint(1, static_cast<uint64_t>(i)));
  const auto decoded = Decode<pyx::JoystickOutputs>(seven.bytes());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->count, 6);
  EXPECT_EQ(decoded->outputs[5].ledBlue, 5);
}

}  // namespace
