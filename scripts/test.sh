#!/usr/bin/env bash
# Builds everything and runs every test: the normal build (tests and benchmark smoke runs),
# AddressSanitizer + UndefinedBehaviorSanitizer, ThreadSanitizer on the threaded tests, a
# short run of every libFuzzer harness, and a plain Release build as a user makes it.
# `scripts/test.sh PRESET...` runs only the named configurations (default asan tsan fuzz
# release). Every configuration runs even when an earlier one failed, so one failure does not
# hide another; the failures are listed at the end and the exit status is then 1.
#
# The ThreadSanitizer tests run with tests/tsan.supp (set by the tsan test preset): libuv closes
# descriptors with a raw system call the sanitizer does not see, and a reused descriptor number
# would otherwise be reported as a race by chance. The file says what it ignores; real races in
# our code are still reported (tests/net/TsanCanary.cpp checks that in every tsan run).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

# The steps return on the first failing command themselves: they run as conditions, where
# `set -e` does not apply.
run_preset() {
  local preset=$1
  echo "=== ${preset}: configure and build"
  cmake --preset "${preset}" >/dev/null || { echo "=== ${preset}: configure failed"; return 1; }
  cmake --build --preset "${preset}" || { echo "=== ${preset}: build failed"; return 1; }
  echo "=== ${preset}: test"
  ctest --preset "${preset}" --no-tests=ignore || { echo "=== ${preset}: tests failed"; return 1; }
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
    -DPYX_BUILD_BENCH=OFF >/dev/null || { echo "=== release: configure failed"; return 1; }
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
failed=()
for preset in "${presets[@]}"; do
  if [[ ${preset} == release ]]; then
    run_release || failed+=("${preset}")
  else
    run_preset "${preset}" || failed+=("${preset}")
  fi
done
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "=== FAILED: ${failed[*]} (of ${presets[*]}; the output above says where)"
  exit 1
fi
echo "=== all test runs passed: ${presets[*]}"
