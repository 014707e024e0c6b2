#!/usr/bin/env bash
# Writes the starting corpora of the schema fuzzers from text-format messages, encoded by protoc.
# Run from anywhere; the output goes to fuzz/corpus/<fuzzer>/.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
proto_dir="$root/schema/proto"

sample() {  # sample FUZZER NAME MESSAGE TEXT
  local dir="$root/fuzz/corpus/$1"
  mkdir -p "$dir"
  printf '%s' "$4" | protoc --encode="pyx.proto.$3" -I"$proto_dir" "$proto_dir/PyxComm.proto" \
    >"$dir/$2"
}

finger='X: 100 Y: 65535 Down: true'
pad="Fingers { $finger } Fingers { X: 1 }"
joystick="AvailableButtons: 4095 Buttons: 5 AvailableAxes: 4095 Axes: [-32768, 0, 32767, 1, 2, 3, 4, 5, 6, 7, 8, 9] POVCount: 8 POVs: 4294967295 Touchpads { $pad } Touchpads { $pad }"
sample schema_fuzz_control_data full ProtobufControlData \
  "ControlWord: 65535 MatchTime: 135 CurrentOpMode: 288230376151711743 GameData: \"LRL\" Joysticks { $joystick } Joysticks { AvailableAxes: 5 Axes: [1, 2] }"
sample schema_fuzz_control_data empty ProtobufControlData 'GameData: ""'
sample schema_fuzz_joystick_data joystick ProtobufJoystickData "$joystick"
sample schema_fuzz_joystick_data touchpad ProtobufTouchpadData "$pad"
sample schema_fuzz_joystick_data finger ProtobufFingerData "$finger"
sample schema_fuzz_op_modes list ProtobufAvailableOpModes \
  'Modes { Hash: 1 Name: "Auto" Group: "A" Description: "d" TextColor: -1 BackgroundColor: 255 } Modes { Name: "x" Group: "y" Description: "z" }'
sample schema_fuzz_op_modes mode ProtobufOpMode 'Hash: 7 Name: "n" Group: "g" Description: "d"'
sample schema_fuzz_reports error ProtobufErrorInfo \
  'IsError: true ErrorCode: -1 Details: "d" Location: "l" CallStack: "c"'
sample schema_fuzz_reports error_timestamp ProtobufErrorInfoTimestamp \
  'ErrorInfo { ErrorCode: 5 Details: "d" } Timestamp: 123 SequenceNumber: 1 NumOccurrences: 2'
sample schema_fuzz_reports crash_timestamp ProtobufProgramCrashInfoTimestamp \
  'ProgramCrashInfo { Details: "d" Location: "l" CallStack: "c" } Timestamp: 9'
sample schema_fuzz_driver_station_info match ProtobufMatchInfo \
  'EventName: "Event" MatchNumber: 65535 ReplayNumber: 1 MatchType: 2'
sample schema_fuzz_driver_station_info descriptors ProtobufJoystickDescriptors \
  'Descriptors { JoystickName: "pad" IsGamepad: true GamepadType: 21 SupportedOutputs: 3 } Descriptors { }'
sample schema_fuzz_driver_station_info output ProtobufJoystickOutput \
  'LEDs: 66051 Rumble: 262149 TriggerRumble: 393223'
sample schema_fuzz_driver_station_info outputs ProtobufJoystickOutputs \
  'Outputs { LEDs: 1 } Outputs { Rumble: 2 }'
