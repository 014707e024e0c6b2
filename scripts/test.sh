#!/usr/bin/env bash
# Builds everything and runs every test: the normal build (tests and benchmark smoke runs),
# AddressSanitizer + UndefinedBehaviorSanitizer, ThreadSanitizer on the threaded tests, and a
# short run of every libFuzzer harness.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

run_preset() {
  local preset=$1
  echo "=== ${preset}: configure and build"
  cmake --preset "${preset}" >/dev/null
  cmake --build --preset "${preset}"
  echo "=== ${preset}: test"
  ctest --preset "${preset}" --no-tests=ignore
}

presets=(default asan tsan fuzz)
if [[ $# -gt 0 ]]; then presets=("$@"); fi
for preset in "${presets[@]}"; do
  run_preset "${preset}"
done
echo "=== all test runs passed: ${presets[*]}"
