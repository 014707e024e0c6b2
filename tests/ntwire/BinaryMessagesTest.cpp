/*
 * Tests the binary message encoder and BinaryDecoder. Values written by AppendBinaryMessage are
 * decoded and compared both as text and as WireValue. An independent MessagePack library reads our
 * encoding to check which format families it uses. The same library also builds frames by hand,
 * showing which encodings the decoder accepts, which messages it skips while continuing with the
 * rest of the frame, and where it stops. DecodeAll turns each result of Next into a string, so
 * each case compares the outcomes of a whole frame as one vector. The last test reuses one decoder
 * across frames through Reset.
 */
#include <gtest/gtest.h>

#include <msgpack.hpp>

#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "pyx/nt/wire/BinaryMessages.h"

namespace pyx::nt::wire {
namespace {

using Bytes = std::vector<uint8_t>;

// A readable form of a value, so that tables can say what they expect.
std::string Describe(const WireValue& v) {
  // The text is the type string, a colon, then the value. Arrays are comma-separated with no
  // trailing comma, and each raw byte is written in decimal followed by a space, so Raw{0,1,255}
  // gives "raw:0 1 255 ".
  std::ostringstream out;
  out << TypeStringOf(v.type) << ':';
  auto list = [&](const auto& items) {
    // The separator goes before every item except the first.
    for (size_t i = 0; i < items.size(); ++i) out << (i ? "," : "") << items[i];
  };
  switch (v.type) {
    case WireType::kBoolean:
      out << v.boolean;
      break;
    case WireType::kDouble:
      out << v.number;
      break;
    case WireType::kInt:
      out << v.integer;
      break;
    case WireType::kFloat:
      out << v.single;
      break;
    case WireType::kString:
      out << v.string;
      break;
    case WireType::kRaw:
      // int{b} is needed because a uint8_t would stream as a character.
      for (uint8_t b : v.raw) out << int{b} << ' ';
      break;
    case WireType::kBooleanArray:
      list(v.booleans);
      break;
    case WireType::kDoubleArray:
      list(v.doubles);
      break;
    case WireType::kIntArray:
      list(v.integers);
      break;
    case WireType::kFloatArray:
      list(v.floats);
      break;
    case WireType::kStringArray:
      list(v.strings);
      break;
  }
  return out.str();
}

// Every outcome of a frame: "id@timestamp=value" for a message, "skip" or "stop".
std::vector<std::string> DecodeAll(std::span<const uint8_t> frame) {
  // Reading continues until kStopped or kEnd. Only the stop is recorded, so a frame that ends
  // cleanly and one that ends in bad bytes differ by a trailing "stop".
  std::vector<std::string> seen;
  BinaryDecoder decoder(frame);
  BinaryMessage message;
  for (;;) {
    switch (decoder.Next(message)) {
      case BinaryStatus::kMessage:
        seen.push_back(std::to_string(message.id) + "@" + std::to_string(message.timestamp) + "=" +
                       Describe(message.value));
        break;
      case BinaryStatus::kSkipped:
        // Every skip must come with a non-empty explanation.
        EXPECT_STRNE(decoder.problem(), "");
        seen.push_back("skip");
        break;
      case BinaryStatus::kStopped:
        seen.push_back("stop");
        return seen;
      case BinaryStatus::kEnd:
        return seen;
    }
  }
}

const int kBools[] = {1, 0, 1};
const double kDoubles[] = {0.5, -2, 1e300};
// In MessagePack, 127 is the largest positive fixint and 128 needs a byte of its own. -33 is just
// below the negative fixint range, 70000 needs more than 16 bits, and min is the widest form.
const int64_t kInts[] = {0, -1, 127, 128, -33, 70000, std::numeric_limits<int64_t>::min()};
const float kFloats[] = {1.5f, -0.25f};
// The third string is longer than the 31 bytes a fixstr can hold.
const std::string_view kStrings[] = {"a", "", "long string over thirty-one bytes ..."};
const uint8_t kRaw[] = {0, 1, 255};

TEST(BinaryMessages, EveryTypeRoundTrips) {
  // At 70000 bytes the string needs the 32-bit str length form.
  const std::string longString(70000, 'x');
  const std::pair<WireValue, std::string> cases[] = {
      {WireValue::Boolean(true), "boolean:1"},
      {WireValue::Double(-3.25), "double:-3.25"},
      {WireValue::Int(-5000000000), "int:-5000000000"},
      {WireValue::Int(std::numeric_limits<int64_t>::max()), "int:9223372036854775807"},
      {WireValue::Float(0.125f), "float:0.125"},
      {WireValue::String("héllo"), "string:héllo"},
      {WireValue::String(longString), "string:" + longString},
      {WireValue::Raw(kRaw), "raw:0 1 255 "},
      {WireValue::Raw({}), "raw:"},
      {WireValue::BooleanArray(kBools), "boolean[]:1,0,1"},
      {WireValue::DoubleArray(kDoubles), "double[]:0.5,-2,1e+300"},
      {WireValue::IntArray(kInts), "int[]:0,-1,127,128,-33,70000,-9223372036854775808"},
      {WireValue::FloatArray(kFloats), "float[]:1.5,-0.25"},
      {WireValue::StringArray(kStrings), "string[]:a,,long string over thirty-one bytes ..."},
      {WireValue::StringArray({}), "string[]:"},
  };
  // Each case gets a fresh frame with id 42 and timestamp 1234567. Exact WireValue equality
  // catches differences that text rounding could hide.
  for (const auto& [value, expected] : cases) {
    util::SmallByteBuffer<64> frame;
    ASSERT_TRUE(AppendBinaryMessage(frame, 42, 1234567, value));
    EXPECT_EQ(DecodeAll(frame.bytes()), std::vector<std::string>{"42@1234567=" + expected});

    BinaryDecoder decoder(frame.bytes());
    BinaryMessage message;
    ASSERT_EQ(decoder.Next(message), BinaryStatus::kMessage);
    EXPECT_EQ(message.value, value) << expected;
  }
}

TEST(BinaryMessages, TimeSyncMessageHasTheExpectedBytes) {
  util::SmallByteBuffer<16> frame;
  // The expected bytes are fixed so that the exact encoding is pinned, not just a round trip.
  ASSERT_TRUE(AppendBinaryMessage(frame, kTimeSyncId, 0, WireValue::Int(12345)));
  EXPECT_EQ(Bytes(frame.data(), frame.data() + frame.size()),
            (Bytes{0x94, 0xFF, 0x00, 0x02, 0xCD, 0x30, 0x39}));
}

// Our encoding, read back by an independent MessagePack library: the families must be the
// ones NT4 peers expect (float 64 for double, float 32 for float, bin for raw).
TEST(BinaryMessages, IndependentDecoderReadsOurEncoding) {
  util::SmallByteBuffer<256> frame;
  ASSERT_TRUE(AppendBinaryMessage(frame, 3, 99, WireValue::Double(2.0)));
  ASSERT_TRUE(AppendBinaryMessage(frame, -1, 7, WireValue::Float(2.5f)));
  ASSERT_TRUE(AppendBinaryMessage(frame, 4, 8, WireValue::Raw(kRaw)));
  ASSERT_TRUE(AppendBinaryMessage(frame, 5, 9, WireValue::StringArray(kStrings)));
  ASSERT_TRUE(AppendBinaryMessage(frame, 6, 10, WireValue::IntArray(kInts)));

  const char* data = reinterpret_cast<const char*>(frame.data());
  std::size_t offset = 0;
  std::vector<msgpack::object_handle> messages;
  while (offset < frame.size()) messages.push_back(msgpack::unpack(data, frame.size(), offset));
  ASSERT_EQ(messages.size(), 5u);
  for (const auto& handle : messages) {
    const msgpack::object& o = handle.get();
    ASSERT_EQ(o.type, msgpack::type::ARRAY);
    ASSERT_EQ(o.via.array.size, 4u);
  }
  auto element = [&](size_t message, size_t index) -> const msgpack::object& {
    return messages[message].get().via.array.ptr[index];
  };
  EXPECT_EQ(element(0, 0).as<int64_t>(), 3);
  EXPECT_EQ(element(0, 1).as<uint64_t>(), 99u);
  EXPECT_EQ(element(0, 2).as<int>(), 1);
  // The family is checked as well as the value, because 2.0 could also be encoded as an integer.
  EXPECT_EQ(element(0, 3).type, msgpack::type::FLOAT64);
  EXPECT_EQ(element(0, 3).as<double>(), 2.0);
  EXPECT_EQ(element(1, 0).as<int64_t>(), -1);
  EXPECT_EQ(element(1, 3).type, msgpack::type::FLOAT32);
  EXPECT_EQ(element(1, 3).as<float>(), 2.5f);
  EXPECT_EQ(element(2, 3).type, msgpack::type::BIN);
  EXPECT_EQ(element(2, 3).via.bin.size, 3u);
  EXPECT_EQ(element(3, 3).as<std::vector<std::string>>(),
            (std::vector<std::string>{std::string(kStrings[0]), std::string(kStrings[1]),
                                      std::string(kStrings[2])}));
  EXPECT_EQ(element(4, 3).as<std::vector<int64_t>>(),
            std::vector<int64_t>(std::begin(kInts), std::end(kInts)));
}

using Packer = msgpack::packer<msgpack::sbuffer>;

// Builds a frame with the independent encoder.
template <typename Fill>
Bytes Pack(Fill fill) {
  // Pack gives frames that our encoder did not write, so decoder tests do not depend on it.
  msgpack::sbuffer buffer;
  Packer packer(buffer);
  fill(packer);
  return Bytes(buffer.data(), buffer.data() + buffer.size());
}

// Header writes the first three of the four array elements; the caller packs the value.
void Header(Packer& p, int64_t id, uint64_t timestamp, int type) {
  p.pack_array(4);
  p.pack_int64(id);
  p.pack_uint64(timestamp);
  p.pack_int(type);
}

TEST(BinaryMessages, SkipsBadMessagesAndKeepsTheRestOfTheFrame) {
  struct Case {
    const char* name;
    Bytes frame;
    std::vector<std::string> expected;
  };
  // This valid message follows each bad one, showing that decoding resumes after a skip; it prints
  // "9@1=int:77".
  auto good = [](Packer& p) {
    Header(p, 9, 1, 2);
    p.pack_int(77);
  };
  const Case cases[] = {
      {"a whole number for a double, as dynamic languages send it",
       Pack([](Packer& p) {
         // Type id 1 is double, and an integer value is widened to 3.
         Header(p, 1, 5, 1);
         p.pack_int(3);
       }),
       {"1@5=double:3"}},
      {"float 64 for a float and float 32 for a double",
       Pack([](Packer& p) {
         // Type 3 is float. A float 64 is accepted for a float and a float 32 for a double.
         Header(p, 1, 5, 3);
         p.pack_double(0.5);
         Header(p, 2, 5, 1);
         p.pack_float(0.25f);
       }),
       {"1@5=float:0.5", "2@5=double:0.25"}},
      {"integers of every width for an int and a timestamp",
       Pack([](Packer& p) {
         // The id is int8, the timestamp int64, the type uint8 2 and the value int16. Width and
         // signedness do not matter: the result is "3@6=int:-300".
         p.pack_array(4);
         p.pack_int8(3);
         p.pack_int64(6);
         p.pack_uint8(2);
         p.pack_int16(-300);
       }),
       {"3@6=int:-300"}},
      {"value of the wrong type",
       Pack([&](Packer& p) {
         // Type 0, shown as boolean below, with an integer value is skipped.
         Header(p, 1, 5, 0);
         p.pack_int(1);
         good(p);
       }),
       {"skip", "9@1=int:77"}},
      {"a double for an int",
       Pack([&](Packer& p) {
         Header(p, 1, 5, 2);
         p.pack_double(1.5);
         good(p);
       }),
       {"skip", "9@1=int:77"}},
      {"unsigned above the int range for an int",
       Pack([&](Packer& p) {
         Header(p, 1, 5, 2);
         // 2^63 is one more than the int64 maximum, so it cannot be an int.
         p.pack_uint64(uint64_t{1} << 63);
         good(p);
       }),
       {"skip", "9@1=int:77"}},
      {"str for raw",
       Pack([&](Packer& p) {
         Header(p, 1, 5, 5);
         p.pack_str(1);
         p.pack_str_body("x", 1);
         good(p);
       }),
       {"skip", "9@1=int:77"}},
      {"unknown type id",
       Pack([&](Packer& p) {
         Header(p, 1, 5, 6);
         p.pack_int(1);
         good(p);
       }),
       {"skip", "9@1=int:77"}},
      {"negative timestamp",
       Pack([&](Packer& p) {
         p.pack_array(4);
         p.pack_int(1);
         p.pack_int(-5);
         p.pack_int(2);
         p.pack_int(1);
         good(p);
       }),
       {"skip", "9@1=int:77"}},
      {"id that is a string, with a nested value to skip",
       Pack([&](Packer& p) {
         // The map value holds a nested array and a bin, and the decoder must skip all of it to
         // find the message that follows.
         p.pack_array(4);
         p.pack_str(1);
         p.pack_str_body("x", 1);
         p.pack_int(1);
         p.pack_int(2);
         p.pack_map(2);
         p.pack_int(1);
         p.pack_array(2);
         p.pack_nil();
         p.pack_nil();
         p.pack_int(2);
         p.pack_bin(0);
         good(p);
       }),
       {"skip", "9@1=int:77"}},
      {"array of three",
       Pack([&](Packer& p) {
         // A three-element array is consumed whole before the valid message is read.
         p.pack_array(3);
         p.pack_int(1);
         p.pack_int(2);
         p.pack_int(3);
         good(p);
       }),
       {"skip", "9@1=int:77"}},
      {"not an array",
       Pack([&](Packer& p) {
         // A map at the top level is skipped together with the array nested inside it.
         p.pack_map(1);
         p.pack_int(1);
         p.pack_array(4);
         p.pack_int(1);
         p.pack_int(1);
         p.pack_int(1);
         p.pack_int(1);
         good(p);
       }),
       {"skip", "9@1=int:77"}},
      {"array element of the wrong type",
       Pack([&](Packer& p) {
         // One str among doubles rejects the whole array message.
         Header(p, 1, 5, 17);
         p.pack_array(3);
         p.pack_double(1);
         p.pack_str(0);
         p.pack_double(2);
         good(p);
       }),
       {"skip", "9@1=int:77"}},
      {"truncated message after a good one",
       [&] {
         // The str header claims 10 bytes but only 'a' follows. The first message decodes, then
         // decoding stops because the end of the bad message cannot be found.
         Bytes frame = Pack([&](Packer& p) {
           good(p);
           Header(p, 1, 5, 4);
           p.pack_str(10);
         });
         frame.push_back('a');
         return frame;
       }(),
       {"9@1=int:77", "stop"}},
      {"byte that is not MessagePack", Bytes{0xC1, 0x94, 0x01, 0x01, 0x02, 0x01}, {"stop"}},
      {"array that claims more elements than the frame holds",
       Bytes{0x94, 0x01, 0x01, 0x12, 0xDD, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       {"stop"}},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(DecodeAll(test.frame), test.expected) << test.name;
  }
}

TEST(BinaryMessages, ArrayOverTheElementLimitIsSkippedWithoutDecoding) {
  // One element over the limit makes the whole array skipped; the boolean message after it still
  // decodes.
  Bytes frame = Pack([](Packer& p) {
    Header(p, 1, 5, 16);
    p.pack_array(kMaxArrayElements + 1);
    for (size_t i = 0; i <= kMaxArrayElements; ++i) p.pack_false();
    Header(p, 2, 6, 0);
    p.pack_true();
  });
  EXPECT_EQ(DecodeAll(frame), (std::vector<std::string>{"skip", "2@6=boolean:1"}));
}

TEST(BinaryMessages, DecoderReusesItsScratchAcrossFrames) {
  util::SmallByteBuffer<64> first, second;
  ASSERT_TRUE(AppendBinaryMessage(first, 1, 1, WireValue::DoubleArray(kDoubles)));
  ASSERT_TRUE(AppendBinaryMessage(second, 2, 2, WireValue::BooleanArray(kBools)));
  BinaryDecoder decoder;
  BinaryMessage message;
  decoder.Reset(first.bytes());
  ASSERT_EQ(decoder.Next(message), BinaryStatus::kMessage);
  EXPECT_EQ(message.value, WireValue::DoubleArray(kDoubles));
  // Once the frame's only message is read, Next reports kEnd.
  EXPECT_EQ(decoder.Next(message), BinaryStatus::kEnd);
  decoder.Reset(second.bytes());
  ASSERT_EQ(decoder.Next(message), BinaryStatus::kMessage);
  EXPECT_EQ(message.id, 2);
  EXPECT_EQ(message.value, WireValue::BooleanArray(kBools));
  // The offset equal to the frame size shows that the whole second frame was consumed after Reset.
  EXPECT_EQ(decoder.offset(), second.size());
}

}  // namespace
}  // namespace pyx::nt::wire
