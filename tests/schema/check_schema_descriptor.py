#!/usr/bin/env python3
"""Decodes the embedded schema with Google's protobuf and compares it with the expected schema.

Usage: check_schema_descriptor.py DUMP_TOOL
DUMP_TOOL prints the library's embedded serialized FileDescriptorProto.
"""
import subprocess
import sys

from google.protobuf import descriptor_pb2

F = descriptor_pb2.FieldDescriptorProto
U32, U64, S32, I32, F64, BOOL, STR, MSG = (F.TYPE_UINT32, F.TYPE_UINT64, F.TYPE_SINT32,
                                           F.TYPE_INT32, F.TYPE_FIXED64, F.TYPE_BOOL,
                                           F.TYPE_STRING, F.TYPE_MESSAGE)
REP = "repeated"

# (message, [(number, name, type, label or "", message type or "")]) in declaration order.
EXPECTED = [
    ("ProtobufFingerData", [(1, "X", U32), (2, "Y", U32), (3, "Down", BOOL)]),
    ("ProtobufTouchpadData", [(1, "Fingers", MSG, REP, "ProtobufFingerData")]),
    ("ProtobufJoystickData", [(1, "AvailableButtons", U64), (2, "Buttons", U64),
                              (3, "AvailableAxes", U32), (4, "Axes", S32, REP),
                              (5, "POVCount", U32), (6, "POVs", U32),
                              (7, "Touchpads", MSG, REP, "ProtobufTouchpadData")]),
    ("ProtobufControlData", [(5, "ControlWord", U32), (2, "MatchTime", I32),
                             (3, "Joysticks", MSG, REP, "ProtobufJoystickData"),
                             (4, "CurrentOpMode", F64), (6, "GameData", STR)]),
    ("ProtobufJoystickDescriptor", [(1, "JoystickName", STR), (2, "IsGamepad", BOOL),
                                    (3, "GamepadType", U32), (4, "SupportedOutputs", U32)]),
    ("ProtobufJoystickDescriptors",
     [(1, "Descriptors", MSG, REP, "ProtobufJoystickDescriptor")]),
    ("ProtobufJoystickOutput", [(1, "LEDs", U32), (2, "Rumble", U32),
                                (3, "TriggerRumble", U32)]),
    ("ProtobufJoystickOutputs", [(1, "Outputs", MSG, REP, "ProtobufJoystickOutput")]),
    ("ProtobufMatchInfo", [(1, "EventName", STR), (2, "MatchNumber", I32),
                           (3, "ReplayNumber", I32), (4, "MatchType", I32)]),
    ("ProtobufErrorInfo", [(1, "IsError", BOOL), (2, "ErrorCode", S32), (3, "Details", STR),
                           (4, "Location", STR), (5, "CallStack", STR)]),
    ("ProtobufOpMode", [(1, "Hash", F64), (2, "Name", STR), (3, "Group", STR),
                        (4, "Description", STR), (5, "TextColor", I32),
                        (6, "BackgroundColor", I32)]),
    ("ProtobufAvailableOpModes", [(1, "Modes", MSG, REP, "ProtobufOpMode")]),
    ("ProtobufErrorInfoTimestamp", [(1, "ErrorInfo", MSG, "", "ProtobufErrorInfo"),
                                    (2, "Timestamp", U64), (3, "SequenceNumber", I32),
                                    (4, "NumOccurrences", I32)]),
    ("ProtobufConsoleLineTimestamp", [(1, "ConsoleLine", STR), (2, "Timestamp", U64),
                                      (3, "SequenceNumber", I32)]),
    ("ProtobufProgramCrashInfo", [(3, "Details", STR), (4, "Location", STR),
                                  (5, "CallStack", STR)]),
    ("ProtobufProgramCrashInfoTimestamp",
     [(1, "ProgramCrashInfo", MSG, "", "ProtobufProgramCrashInfo"), (2, "Timestamp", U64)]),
    ("ProtobufResolvedTeamNumber", [(1, "TeamNumber", STR), (2, "HostName", STR),
                                    (3, "IpAddress", STR)]),
    ("ProtobufResolvedTeamNumberSet",
     [(1, "Entries", MSG, REP, "ProtobufResolvedTeamNumber")]),
    ("ProtobufVersionInfo", [(1, "DeviceId", U32), (2, "Name", STR), (3, "Version", STR),
                             (4, "BusId", U32)]),
    ("ProtobufVersionInfoSet", [(1, "Entries", MSG, REP, "ProtobufVersionInfo")]),
]

# Source-information paths: FileDescriptorProto.message_type = 4, DescriptorProto.field = 2.
EXPECTED_COMMENTS = [
    ([4, 2, 2, 4], "leading", " Each POV takes up 4 bits\n We can fit 8 in here.\n"),
    ([4, 6, 2, 1], "trailing", " 16 bits, left msb, right lsb\n"),
    ([4, 6, 2, 2], "trailing", " 16 bits, left msb, right lsb\n"),
]

failures = []


def expect(condition, what):
    if not condition:
        failures.append(what)


def main():
    data = subprocess.run([sys.argv[1]], check=True, capture_output=True).stdout
    fd = descriptor_pb2.FileDescriptorProto()
    fd.ParseFromString(data)
    expect(fd.SerializeToString() != b"", "descriptor is empty")

    expect(fd.name == "PyxComm.proto", f"file name {fd.name!r}")
    expect(fd.package == "pyx.proto", f"package {fd.package!r}")
    expect(fd.syntax == "proto3", f"syntax {fd.syntax!r}")
    expect(not fd.dependency and not fd.enum_type and not fd.service and not fd.extension,
           "imports, enums, services or extensions present")
    options = [(f.number, v) for f, v in fd.options.ListFields()]
    expect(options == [(1, "com.pyx.proto")], f"file options {options}")

    names = [m.name for m in fd.message_type]
    expect(names == [m for m, _ in EXPECTED], f"messages {names}")
    for message, (expected_name, fields) in zip(fd.message_type, EXPECTED):
        expect(not message.nested_type and not message.enum_type and not message.oneof_decl,
               f"{expected_name}: nested declarations")
        expect(not message.HasField("options"), f"{expected_name}: message options")
        got = []
        for f in message.field:
            expect(not f.HasField("options"), f"{expected_name}.{f.name}: field options")
            expect(not f.proto3_optional, f"{expected_name}.{f.name}: proto3 optional")
            got.append((f.number, f.name, f.type,
                        REP if f.label == F.LABEL_REPEATED else "",
                        f.type_name))
        want = []
        for entry in fields:
            number, name, ftype = entry[:3]
            label = entry[3] if len(entry) > 3 else ""
            type_name = ".pyx.proto." + entry[4] if len(entry) > 4 else ""
            want.append((number, name, ftype, label, type_name))
        expect(got == want, f"{expected_name}: fields\n  got  {got}\n  want {want}")
        for f in message.field:
            if f.label != F.LABEL_REPEATED:
                expect(f.label == F.LABEL_OPTIONAL, f"{expected_name}.{f.name}: label")

    locations = {tuple(loc.path): loc for loc in fd.source_code_info.location}
    for path, kind, text in EXPECTED_COMMENTS:
        loc = locations.get(tuple(path))
        expect(loc is not None, f"no source information for {path}")
        if loc is not None:
            got = loc.leading_comments if kind == "leading" else loc.trailing_comments
            expect(got == text, f"{kind} comment at {path}: {got!r}")
    commented = [loc.path for loc in fd.source_code_info.location
                 if loc.leading_comments or loc.trailing_comments or
                 loc.leading_detached_comments]
    expect(sorted(map(list, commented)) == sorted(p for p, _, _ in EXPECTED_COMMENTS),
           f"commented elements {commented}")

    if failures:
        print("\n".join(failures))
        return 1
    print(f"schema matches: {len(names)} messages, "
          f"{sum(len(m.field) for m in fd.message_type)} fields")
    return 0


if __name__ == "__main__":
    sys.exit(main())
