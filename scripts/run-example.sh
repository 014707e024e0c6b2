#!/usr/bin/env bash
# Builds the library and runs the example robot program.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target example_robot
exec build/default/examples/example_robot "$@"
