#!/usr/bin/env bash
# Builds the library and runs the example robot program, which starts the simulated system
# server in its own process.
#
#   scripts/run-example.sh            the robot program and the project's scripted driver
#                                     station together for a few seconds, showing the traffic
#   scripts/run-example.sh --real     only the robot program, waiting for a real driver station
#                                     on this machine (stop it with Ctrl-C)
set -euo pipefail
cd "$(dirname "$0")/.."

mode=scripted
seconds=8
for arg in "$@"; do
  case "$arg" in
    --real) mode=real ;;
    --seconds=*) seconds="${arg#--seconds=}" ;;
    *) echo "usage: $0 [--real] [--seconds=N]" >&2; exit 2 ;;
  esac
done

scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j3 --target example_robot example_driver_station

robot=build/default/examples/example_robot
if [[ "$mode" == real ]]; then
  exec "$robot"
fi

# The robot program runs a little longer than the driver station, so that both ends stop on
# their own; either one failing fails the run.
"$robot" "$((seconds + 2))" &
robot_pid=$!
trap 'kill "$robot_pid" 2>/dev/null || true' EXIT
ds_status=0
build/default/examples/example_driver_station "$seconds" || ds_status=$?
robot_status=0
wait "$robot_pid" || robot_status=$?
trap - EXIT
if [[ $ds_status -ne 0 || $robot_status -ne 0 ]]; then
  echo "example failed: driver station $ds_status, robot program $robot_status" >&2
  exit 1
fi
echo "example finished"
