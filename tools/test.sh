#!/usr/bin/env bash
# Installs what the build needs, builds both deliverables and every test program with
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs the whole test suite. The tests that
# exercise several threads also run under ThreadSanitizer.
#
# Every stage runs, whatever became of the ones before it: a failing stage is noted, the next one
# starts, and the script ends with the list of the failed stages and tests, and a non-zero status.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash tools/install-deps.sh

failed_stages=()
# Runs a stage (a function) in a shell of its own with set -e, so that its first failing command
# ends it; the failure is noted and the script goes on.
# ($stage_status holds its status: a stage run as a condition would run without set -e.)
stage_status=0
run_stage() { # <title> <function>
  set +e
  (set -e; "$2")
  stage_status=$?
  set -e
  if (( stage_status != 0 )); then
    failed_stages+=("$1 (exit status $stage_status)")
    echo "== $1: FAILED (exit status $stage_status)" >&2
  fi
}
# CTest lists the tests that failed in its last run here; a list from an earlier run must not count.
failed_list() { echo "$1/Testing/Temporary/LastTestsFailed.log"; }
rm -f "$(failed_list build/tsan)" "$(failed_list build/asan)"

echo "== Include layers: editor > views > kit > processor > services > engine, includes pointing down only"
check_layers() { python3 tools/check_layers.py; }
run_stage "Include layers" check_layers

jobs=$(nproc)
# ccache shares compiled objects between checkouts in different folders.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}

# LLVM's linker links the large sanitizer programs in a third of the time of the default one.
linker=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld
        -DCMAKE_MODULE_LINKER_FLAGS=-fuse-ld=lld)

# The sanitizers' run-time options travel with each build (cmake/Sanitizers.cmake): CTest sets
# them itself, and the fuzzers started below take them from the build's sanitizer_environment.sh.

echo "== ThreadSanitizer: the tests that exercise several threads"
tsan_stage() {
  cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DKESTRUNEL_SANITIZE=thread -DKESTRUNEL_BUILD_BENCH=OFF "${linker[@]}" \
        -DCMAKE_C_FLAGS_DEBUG="-O1" -DCMAKE_CXX_FLAGS_DEBUG="-O1" >/dev/null
  cmake --build build/tsan -j "$jobs" --target concurrency_tests
  ctest --test-dir build/tsan -L concurrency --no-tests=ignore -j "$jobs" --output-on-failure
}
run_stage "ThreadSanitizer tests" tsan_stage

# Each fuzzer works on one core for a fixed time: they run side by side, as many at once as there
# are cores, each into its own log, which is shown when it ends; a failing fuzzer fails the run.
fuzz_pids=()
fuzz_logs=()
finish_oldest_fuzzer() {
  local status=0
  wait "${fuzz_pids[0]}" || status=$?
  # Hostile inputs trip the framework's debug assertions by the thousand (expected, they do not
  # stop the run): those lines are left out.
  grep -v '^JUCE Assertion failure in ' "${fuzz_logs[0]}" || true
  fuzz_pids=("${fuzz_pids[@]:1}")
  fuzz_logs=("${fuzz_logs[@]:1}")
  return "$status"
}
start_fuzzer() { # <title> <log> <command...>
  local title=$1 log=$2
  shift 2
  # (failed is the caller's, fuzzers() below.)
  if (( ${#fuzz_pids[@]} >= jobs )); then finish_oldest_fuzzer || failed=1; fi
  echo "== $title (started)"
  { echo "== $title"; "$@"; } >"$log" 2>&1 &
  fuzz_pids+=($!)
  fuzz_logs+=("$log")
}

echo "== Voice-preset fuzzing with libFuzzer (clang): build"
have_clang=0
if command -v clang++ >/dev/null 2>&1; then
  fuzz_build() {
    CC=clang CXX=clang++ cmake -S tests/fuzz -B build/fuzz >/dev/null
    cmake --build build/fuzz -j "$jobs"
  }
  run_stage "libFuzzer build" fuzz_build
  (( stage_status != 0 )) || have_clang=1
else
  echo "clang++ not found: fuzzing skipped"
fi

echo "== AddressSanitizer and UndefinedBehaviorSanitizer: build"
asan_build() {
  cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DKESTRUNEL_SANITIZE=address,undefined "${linker[@]}" \
        -DCMAKE_C_FLAGS_DEBUG="-O1" -DCMAKE_CXX_FLAGS_DEBUG="-O1" >/dev/null
  cmake --build build/asan -j "$jobs"
}
run_stage "AddressSanitizer build" asan_build
asan_built=$(( stage_status == 0 ))

# Every fuzzer runs, each to its end; a failing one fails the stage, its log shown with the others.
fuzzers() {
  local failed=0
  if (( asan_built )); then
    # shellcheck source=/dev/null
    source build/asan/sanitizer_environment.sh
  fi

  if (( have_clang )); then
    start_fuzzer "Fuzzing the voice-preset validator, reader and writer (libFuzzer with clang, 60 s)" \
        build/fuzz/run.log bash tests/fuzz/run.sh build/fuzz 60
  fi
  if (( asan_built )); then
    # CTest replays a fixed seed; these runs take a new one each time. A failure names its seed and
    # leaves the input in build/asan/<fuzzer>-crash-input.
    start_fuzzer "Fuzzing the host state restore and the preset validator (seeded mutations, sanitizers, 60 s)" \
        build/asan/state_fuzz.log \
        build/asan/tests/state_fuzz -runs=100000000 -max_total_time=60 -seed="$(date +%s)" \
        -artifact_prefix=build/asan/state_fuzz- -dict=tests/fuzz/state.dict -dict=tests/fuzz/preset.dict \
        tests/fuzz/state_seeds tests/fuzz/seeds tests/engine/data
    start_fuzzer "Fuzzing the cloud replies, community downloads and the cover-image check (seeded mutations, sanitizers, 60 s)" \
        build/asan/community_fuzz.log \
        build/asan/tests/community_fuzz -runs=100000000 -max_total_time=60 -seed="$(date +%s)" \
        -artifact_prefix=build/asan/community_fuzz- -dict=tests/fuzz/community.dict -dict=tests/fuzz/preset.dict \
        tests/fuzz/community_seeds tests/fuzz/seeds
    start_fuzzer "Fuzzing the settings file's reader, writer and store (seeded mutations, sanitizers, 20 s, 10 s an input)" \
        build/asan/settings_fuzz.log \
        build/asan/tests/settings_fuzz -runs=100000000 -max_total_time=20 -timeout=10 -seed="$(date +%s)" \
        -artifact_prefix=build/asan/settings_fuzz- -dict=tests/fuzz/settings.dict tests/fuzz/settings_seeds
    start_fuzzer "Fuzzing the sign-in receiver's request handling (seeded mutations, sanitizers, 20 s)" \
        build/asan/loopback_fuzz.log \
        build/asan/tests/loopback_fuzz -runs=100000000 -max_total_time=20 -seed="$(date +%s)" \
        -artifact_prefix=build/asan/loopback_fuzz- -dict=tests/fuzz/loopback.dict tests/fuzz/loopback_seeds
  fi
  while (( ${#fuzz_pids[@]} > 0 )); do finish_oldest_fuzzer || failed=1; done
  if (( failed )); then
    echo "A fuzzer failed: its log is above." >&2
  fi
  return "$failed"
}
run_stage "Fuzzers" fuzzers

# The whole suite runs last, so that its summary comes just before the script's own.
echo "== AddressSanitizer and UndefinedBehaviorSanitizer: everything"
asan_tests() {
  (( asan_built )) || { echo "the build failed: no tests to run" >&2; return 1; }
  ctest --test-dir build/asan -j "$jobs" --output-on-failure
}
run_stage "AddressSanitizer tests" asan_tests

echo
if (( ${#failed_stages[@]} == 0 )); then
  echo "== tools/test.sh: every stage passed"
  exit 0
fi
echo "== tools/test.sh: FAILED"
for stage in "${failed_stages[@]}"; do echo "   stage: $stage"; done
for build in build/tsan build/asan; do
  if [[ -f "$(failed_list "$build")" ]]; then
    while IFS= read -r line; do echo "   test:  $build ${line#*:}"; done <"$(failed_list "$build")"
  fi
done
exit 1
