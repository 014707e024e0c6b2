#!/usr/bin/env bash
# Builds everything and runs every test: the normal build (tests and benchmark smoke runs),
# AddressSanitizer + UndefinedBehaviorSanitizer, ThreadSanitizer on the threaded tests, a
# short run of every libFuzzer harness, and a plain Release build as a user makes it.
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

# A user's build: a plain configure without our presets (so warnings are not errors) of an
# optimised Release build, the library and the example only. It must build, and without a
# single compiler warning. Always from scratch: no cache settings left from an earlier
# configure, and every file compiled, so that every warning shows.
run_release() {
  local dir=build/release
  echo "=== release: plain configure and build of the library and the example"
  rm -rf "${dir}"
  cmake -S . -B "${dir}" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPYX_BUILD_TESTS=OFF \
    -DPYX_BUILD_BENCH=OFF >/dev/null
  local log
  log=$(mktemp)
  if ! cmake --build "${dir}" --target pyxcomm example_robot 2>&1 | tee "${log}"; then
    rm -f "${log}"
    return 1
  fi
  if grep -q 'warning:' "${log}"; then
    echo "=== release: the build printed compiler warnings (above)"
    rm -f "${log}"
    return 1
  fi
  rm -f "${log}"
}

presets=(default asan tsan fuzz release)
if [[ $# -gt 0 ]]; then presets=("$@"); fi
for preset in "${presets[@]}"; do
  if [[ ${preset} == release ]]; then
    run_release
  else
    run_preset "${preset}"
  fi
done
echo "=== all test runs passed: ${presets[*]}"
