/*
 * Hand-binds nanopb layouts for the two test messages through field-list macros and PB_BIND, and
 * builds the Protobuf specializations for TestRecord and TestOuter on them. Pack fills a nanopb
 * struct whose callback fields point at the C++ value, then hands it to the stream's Encode.
 * Unpack points decode callbacks at a fresh C++ value, decodes, and returns that value or nullopt.
 * TestOuter's inner field opens a nested stream on the record descriptor and reuses TestRecord's
 * Pack and Unpack, so the outer descriptor lists the record descriptor as its nested type.
 */
#include "TestRecord.h"

#include <pb.h>
#include <pb_decode.h>
#include <pb_encode.h>

#include <span>

namespace {

// number is a static field that nanopb writes in place; text is a callback field, so the string
// travels through EncodeText and DecodeText instead of a fixed buffer.
struct TestRecordPb {
  int32_t number;
  pb_callback_t text;
};

struct TestOuterPb {
  pb_callback_t inner;
};

}  // namespace

// Each entry gives allocation, label, wire type, member and tag; tags 1 and 2 must match the
// message in the registered schema.
#define TestRecordPb_FIELDLIST(X, a)       \
  X(a, STATIC, SINGULAR, INT32, number, 1) \
  X(a, CALLBACK, SINGULAR, STRING, text, 2)
// pb_default_field_callback dispatches to the funcs stored in each pb_callback_t, which Pack and
// Unpack fill in per call.
#define TestRecordPb_CALLBACK pb_default_field_callback
#define TestRecordPb_DEFAULT NULL

#define TestOuterPb_FIELDLIST(X, a) X(a, CALLBACK, SINGULAR, MESSAGE, inner, 1)
#define TestOuterPb_CALLBACK pb_default_field_callback
#define TestOuterPb_DEFAULT NULL
// PB_BIND needs this to find the submessage descriptor of the MESSAGE field inner.
#define TestOuterPb_inner_MSGTYPE TestRecordPb

namespace {
// Generates TestRecordPb_msg and TestOuterPb_msg, which the descriptors below refer to.
PB_BIND(TestRecordPb, TestRecordPb, AUTO)
PB_BIND(TestOuterPb, TestOuterPb, AUTO)
}  // namespace

namespace nt_test {
const std::string_view kTestSchemaBytes = "stand-in FileDescriptorProto of TestRecord.proto";
}  // namespace nt_test

namespace pyx::util {
namespace {

// Views the schema bytes without copying them; kTestSchemaBytes is defined earlier in this file,
// so it is set before the descriptors below call this.
std::span<const uint8_t> SchemaSpan() {
  return {reinterpret_cast<const uint8_t*>(nt_test::kTestSchemaBytes.data()),
          nt_test::kTestSchemaBytes.size()};
}

const ProtobufMessageDescriptor kRecordDescriptor{&TestRecordPb_msg, "TestRecord.proto",
                                                  SchemaSpan(), "pyx.test.TestRecord", nullptr};
// The trailing nullptr ends the list of nested descriptors.
const ProtobufMessageDescriptor* const kOuterNested[] = {&kRecordDescriptor, nullptr};
const ProtobufMessageDescriptor kOuterDescriptor{&TestOuterPb_msg, "TestRecord.proto", SchemaSpan(),
                                                 "pyx.test.TestOuter", kOuterNested};

// arg holds the string that Pack stored; the tag goes first, then the length-prefixed bytes.
bool EncodeText(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  const auto* text = static_cast<const std::string*>(*arg);
  return pb_encode_tag_for_field(stream, field) &&
         pb_encode_string(stream, reinterpret_cast<const pb_byte_t*>(text->data()), text->size());
}

// For a length-delimited field nanopb passes a substream bounded to the field, so bytes_left is
// the whole string; a second occurrence of the field replaces the first.
bool DecodeText(pb_istream_t* stream, const pb_field_t*, void** arg) {
  auto* text = static_cast<std::string*>(*arg);
  text->resize(stream->bytes_left);
  return pb_read(stream, reinterpret_cast<pb_byte_t*>(text->data()), text->size());
}

// The tag must be written before the nested stream writes the record with TestRecord's own Pack.
bool EncodeInner(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  if (!pb_encode_tag_for_field(stream, field)) return false;
  ProtoOutputStream nested(stream, kRecordDescriptor);
  return Protobuf<nt_test::TestRecord>::Pack(nested,
                                             *static_cast<const nt_test::TestRecord*>(*arg));
}

// A failed inner decode returns false, which fails the outer Decode as well.
bool DecodeInner(pb_istream_t* stream, const pb_field_t*, void** arg) {
  ProtoInputStream nested(stream, kRecordDescriptor);
  auto record = Protobuf<nt_test::TestRecord>::Unpack(nested);
  if (!record) return false;
  *static_cast<nt_test::TestRecord*>(*arg) = std::move(*record);
  return true;
}

}  // namespace

const ProtobufMessageDescriptor& Protobuf<nt_test::TestRecord>::Descriptor() {
  return kRecordDescriptor;
}

// The callback arg is a non-const void*, hence the const_cast; EncodeText only reads through it.
bool Protobuf<nt_test::TestRecord>::Pack(ProtoOutputStream& stream,
                                         const nt_test::TestRecord& value) {
  // Value-initialised, so the unused decode pointer and the rest of the struct start zeroed.
  TestRecordPb message{};
  message.number = value.number;
  message.text.funcs.encode = &EncodeText;
  message.text.arg = const_cast<std::string*>(&value.text);
  return stream.Encode(&message);
}

std::optional<nt_test::TestRecord> Protobuf<nt_test::TestRecord>::Unpack(ProtoInputStream& stream) {
  // record must exist before message, because message.text.arg points into it.
  nt_test::TestRecord record;
  TestRecordPb message{};
  message.text.funcs.decode = &DecodeText;
  message.text.arg = &record.text;
  if (!stream.Decode(&message)) return std::nullopt;
  // The static field lands in message, so it is copied out only after a successful decode.
  record.number = message.number;
  return record;
}

const ProtobufMessageDescriptor& Protobuf<nt_test::TestOuter>::Descriptor() {
  return kOuterDescriptor;
}

bool Protobuf<nt_test::TestOuter>::Pack(ProtoOutputStream& stream,
                                        const nt_test::TestOuter& value) {
  TestOuterPb message{};
  message.inner.funcs.encode = &EncodeInner;
  message.inner.arg = const_cast<nt_test::TestRecord*>(&value.inner);
  return stream.Encode(&message);
}

// If inner is absent, the callback never runs and inner keeps its defaults: number 0, empty text.
std::optional<nt_test::TestOuter> Protobuf<nt_test::TestOuter>::Unpack(ProtoInputStream& stream) {
  nt_test::TestOuter outer;
  TestOuterPb message{};
  message.inner.funcs.decode = &DecodeInner;
  message.inner.arg = &outer.inner;
  if (!stream.Decode(&message)) return std::nullopt;
  return outer;
}

}  // namespace pyx::util
