/*
 * Defines one constant descriptor for each message of the generated schema. Each descriptor ties
 * the generated message descriptor to the schema file name, the serialized file descriptor bytes
 * and the full type name. It also lists the descriptors of the message types its fields embed.
 * Because they are constinit, all these objects are built at compile time and can be read during
 * other files' static initialisation. AllMessages and PyxCommFileDescriptor expose the table and
 * the bytes.
 */
#include "pyx/schema/PyxCommSchema.h"

#include "PyxComm.pb.h"

namespace pyx::proto {
namespace {

// The bytes come from the included generated file. Keeping them constexpr lets the span below, and
// every descriptor that holds it, be a constant.
constexpr uint8_t kFileDescriptorBytes[] = {
#include "PyxCommFileDescriptor.inc"
};
// The span covers the whole array, and every descriptor below shares it.
constexpr std::span<const uint8_t> kFileDescriptor{kFileDescriptorBytes};

// The types of each message's message-typed fields, null-ended.
constexpr const ProtobufMessageDescriptor* kNestedAvailableOpModes[] = {&kProtobufOpMode, nullptr};
// Each list names only direct members. Messages with no message-typed field pass nullptr instead
// of a list.
constexpr const ProtobufMessageDescriptor* kNestedControlData[] = {&kProtobufJoystickData, nullptr};
constexpr const ProtobufMessageDescriptor* kNestedErrorInfoTimestamp[] = {&kProtobufErrorInfo,
                                                                          nullptr};
constexpr const ProtobufMessageDescriptor* kNestedJoystickData[] = {&kProtobufTouchpadData,
                                                                    nullptr};
constexpr const ProtobufMessageDescriptor* kNestedJoystickDescriptors[] = {
    &kProtobufJoystickDescriptor, nullptr};
constexpr const ProtobufMessageDescriptor* kNestedJoystickOutputs[] = {&kProtobufJoystickOutput,
                                                                       nullptr};
constexpr const ProtobufMessageDescriptor* kNestedProgramCrashInfoTimestamp[] = {
    &kProtobufProgramCrashInfo, nullptr};
constexpr const ProtobufMessageDescriptor* kNestedResolvedTeamNumberSet[] = {
    &kProtobufResolvedTeamNumber, nullptr};
constexpr const ProtobufMessageDescriptor* kNestedTouchpadData[] = {&kProtobufFingerData, nullptr};
constexpr const ProtobufMessageDescriptor* kNestedVersionInfoSet[] = {&kProtobufVersionInfo,
                                                                      nullptr};

}  // namespace

// Arguments in order: generated message descriptor, schema file name, file descriptor bytes, full
// type name, and nested-type list. The nested lists take the addresses of these objects before
// their definitions, which is valid because static addresses are constant expressions.
constinit const ProtobufMessageDescriptor kProtobufFingerData{
    &pyx_proto_ProtobufFingerData_msg, kPyxCommFileName, kFileDescriptor,
    "pyx.proto.ProtobufFingerData", nullptr};
// Together with the next two descriptors this forms the chain ControlData → JoystickData →
// TouchpadData → FingerData, with each link naming only the next one.
constinit const ProtobufMessageDescriptor kProtobufTouchpadData{
    &pyx_proto_ProtobufTouchpadData_msg, kPyxCommFileName, kFileDescriptor,
    "pyx.proto.ProtobufTouchpadData", kNestedTouchpadData};
constinit const ProtobufMessageDescriptor kProtobufJoystickData{
    &pyx_proto_ProtobufJoystickData_msg, kPyxCommFileName, kFileDescriptor,
    "pyx.proto.ProtobufJoystickData", kNestedJoystickData};
// Only JoystickData is listed here. The deeper types are reached through the JoystickData
// descriptor's own list.
constinit const ProtobufMessageDescriptor kProtobufControlData{
    &pyx_proto_ProtobufControlData_msg, kPyxCommFileName, kFileDescriptor,
    "pyx.proto.ProtobufControlData", kNestedControlData};
constinit const ProtobufMessageDescriptor kProtobufJoystickDescriptor{
    &pyx_proto_ProtobufJoystickDescriptor_msg, kPyxCommFileName, kFileDescriptor,
    "pyx.proto.ProtobufJoystickDescriptor", nullptr};
constinit const ProtobufMessageDescriptor kProtobufJoystickDescriptors{
    &pyx_proto_ProtobufJoystickDescriptors_msg, kPyxCommFileName, kFileDescriptor,
    "pyx.proto.ProtobufJoystickDescriptors", kNestedJoystickDescriptors};
constinit const ProtobufMessageDescriptor kProtobufJoystickOutput{
    &pyx_proto_ProtobufJoystickOutput_msg, kPyxCommFileName, kFileDescriptor,
    "pyx.proto.ProtobufJoystickOutput", nullptr};
constinit const ProtobufMessageDescriptor kProtobufJoystickOutputs{
    &pyx_proto_ProtobufJoystickOutputs_msg, kPyxCommFileName, kFileDescriptor,
    "pyx.proto.ProtobufJoystickOutputs", kNestedJoystickOutputs};
// nullptr fits the codec: MatchInfo carries one text and numbers, with no embedded message.
constinit const ProtobufMessageDescriptor kProtobufMatchInfo{
    &pyx_proto_ProtobufMatchInfo_msg, kPyxCommFileName, kFileDescriptor,
    "pyx.proto.ProtobufMatchInfo", nullptr};
constinit const ProtobufMessageDescriptor kProtobufErrorInfo{
    &pyx_proto_ProtobufErrorInfo_msg, kPyxCommFileName, kFileDescriptor,
    "pyx.proto.ProtobufErrorInfo", nullptr};
// OpMode embeds nothing. AvailableOpModes lists it because PackOpModeList writes each mode as a
// nested OpMode record.
constinit const ProtobufMessageDescriptor kProtobufOpMode{&pyx_proto_ProtobufOpMode_msg,
                                                          kPyxCommFileName, kFileDescriptor,
                                                          "pyx.proto.ProtobufOpMode", nullptr};
constinit const ProtobufMessageDescriptor kProtobufAvailableOpModes{
    &pyx_proto_ProtobufAvailableOpModes_msg, kPyxCommFileName, kFileDescriptor,
    "pyx.proto.ProtobufAvailableOpModes", kNestedAvailableOpModes};
// This nests ErrorInfo, matching the single nested record that the report codecs write and
// require.
constinit const ProtobufMessageDescriptor kProtobufErrorInfoTimestamp{
    &pyx_proto_ProtobufErrorInfoTimestamp_msg, kPyxCommFileName, kFileDescriptor,
    "pyx.proto.ProtobufErrorInfoTimestamp", kNestedErrorInfoTimestamp};
constinit const ProtobufMessageDescriptor kProtobufConsoleLineTimestamp{
    &pyx_proto_ProtobufConsoleLineTimestamp_msg, kPyxCommFileName, kFileDescriptor,
    "pyx.proto.ProtobufConsoleLineTimestamp", nullptr};
constinit const ProtobufMessageDescriptor kProtobufProgramCrashInfo{
    &pyx_proto_ProtobufProgramCrashInfo_msg, kPyxCommFileName, kFileDescriptor,
    "pyx.proto.ProtobufProgramCrashInfo", nullptr};
constinit const ProtobufMessageDescriptor kProtobufProgramCrashInfoTimestamp{
    &pyx_proto_ProtobufProgramCrashInfoTimestamp_msg, kPyxCommFileName, kFileDescriptor,
    "pyx.proto.ProtobufProgramCrashInfoTimestamp", kNestedProgramCrashInfoTimestamp};
constinit const ProtobufMessageDescriptor kProtobufResolvedTeamNumber{
    &pyx_proto_ProtobufResolvedTeamNumber_msg, kPyxCommFileName, kFileDescriptor,
    "pyx.proto.ProtobufResolvedTeamNumber", nullptr};
constinit const ProtobufMessageDescriptor kProtobufResolvedTeamNumberSet{
    &pyx_proto_ProtobufResolvedTeamNumberSet_msg, kPyxCommFileName, kFileDescriptor,
    "pyx.proto.ProtobufResolvedTeamNumberSet", kNestedResolvedTeamNumberSet};
constinit const ProtobufMessageDescriptor kProtobufVersionInfo{
    &pyx_proto_ProtobufVersionInfo_msg, kPyxCommFileName, kFileDescriptor,
    "pyx.proto.ProtobufVersionInfo", nullptr};
constinit const ProtobufMessageDescriptor kProtobufVersionInfoSet{
    &pyx_proto_ProtobufVersionInfoSet_msg, kPyxCommFileName, kFileDescriptor,
    "pyx.proto.ProtobufVersionInfoSet", kNestedVersionInfoSet};

namespace {
// All 20 descriptors defined above. Each nested type appears before every message that contains
// it. A new message must be added both as a descriptor above and here, or AllMessages will not
// report it.
constexpr const ProtobufMessageDescriptor* kAllMessages[] = {
    &kProtobufFingerData,
    &kProtobufTouchpadData,
    &kProtobufJoystickData,
    &kProtobufControlData,
    &kProtobufJoystickDescriptor,
    &kProtobufJoystickDescriptors,
    &kProtobufJoystickOutput,
    &kProtobufJoystickOutputs,
    &kProtobufMatchInfo,
    &kProtobufErrorInfo,
    &kProtobufOpMode,
    &kProtobufAvailableOpModes,
    &kProtobufErrorInfoTimestamp,
    &kProtobufConsoleLineTimestamp,
    &kProtobufProgramCrashInfo,
    &kProtobufProgramCrashInfoTimestamp,
    &kProtobufResolvedTeamNumber,
    &kProtobufResolvedTeamNumberSet,
    &kProtobufVersionInfo,
    &kProtobufVersionInfoSet,
};
}  // namespace

// These are the same bytes every descriptor refers to. The span views static storage, so it stays
// valid for the whole program.
std::span<const uint8_t> PyxCommFileDescriptor() noexcept { return kFileDescriptor; }

// Unlike the nested lists, this span has no null end marker. Its size gives the count of 20.
std::span<const ProtobufMessageDescriptor* const> AllMessages() noexcept { return kAllMessages; }

}  // namespace pyx::proto
