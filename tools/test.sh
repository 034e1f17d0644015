#!/usr/bin/env bash
# Installs what the build needs, builds both deliverables and every test program with
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs the whole test suite. The tests that
# exercise several threads also run under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash tools/install-deps.sh

echo "== Include layers: editor > views > kit > processor > services > engine, includes pointing down only"
python3 tools/check_layers.py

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
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DKESTRUNEL_SANITIZE=thread -DKESTRUNEL_BUILD_BENCH=OFF "${linker[@]}" \
      -DCMAKE_C_FLAGS_DEBUG="-O1" -DCMAKE_CXX_FLAGS_DEBUG="-O1" >/dev/null
cmake --build build/tsan -j "$jobs" --target concurrency_tests
ctest --test-dir build/tsan -L concurrency --no-tests=ignore -j "$jobs" --output-on-failure

# Each fuzzer works on one core for a fixed time: they run side by side, as many at once as there
# are cores, each into its own log, which is shown when it ends; a failing fuzzer fails the run.
fuzz_pids=()
fuzz_logs=()
fuzz_failed=0
finish_oldest_fuzzer() {
  if ! wait "${fuzz_pids[0]}"; then fuzz_failed=1; fi
  # Hostile inputs trip the framework's debug assertions by the thousand (expected, they do not
  # stop the run): those lines are left out.
  grep -v '^JUCE Assertion failure in ' "${fuzz_logs[0]}" || true
  fuzz_pids=("${fuzz_pids[@]:1}")
  fuzz_logs=("${fuzz_logs[@]:1}")
}
start_fuzzer() { # <title> <log> <command...>
  local title=$1 log=$2
  shift 2
  if (( ${#fuzz_pids[@]} >= jobs )); then finish_oldest_fuzzer; fi
  echo "== $title (started)"
  { echo "== $title"; "$@"; } >"$log" 2>&1 &
  fuzz_pids+=($!)
  fuzz_logs+=("$log")
}

echo "== Voice-preset fuzzing with libFuzzer (clang): build"
have_clang=0
if command -v clang++ >/dev/null 2>&1; then
  have_clang=1
  CC=clang CXX=clang++ cmake -S tests/fuzz -B build/fuzz >/dev/null
  cmake --build build/fuzz -j "$jobs"
else
  echo "clang++ not found: fuzzing skipped"
fi

# The whole suite runs last, so that its summary closes the output.
echo "== AddressSanitizer and UndefinedBehaviorSanitizer: everything"
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DKESTRUNEL_SANITIZE=address,undefined "${linker[@]}" \
      -DCMAKE_C_FLAGS_DEBUG="-O1" -DCMAKE_CXX_FLAGS_DEBUG="-O1" >/dev/null
cmake --build build/asan -j "$jobs"
# shellcheck source=/dev/null
source build/asan/sanitizer_environment.sh

if (( have_clang )); then
  start_fuzzer "Fuzzing the voice-preset validator, reader and writer (libFuzzer with clang, 60 s)" \
      build/fuzz/run.log bash tests/fuzz/run.sh build/fuzz 60
fi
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
while (( ${#fuzz_pids[@]} > 0 )); do finish_oldest_fuzzer; done
if (( fuzz_failed )); then
  echo "A fuzzer failed: its log is above." >&2
  exit 1
fi

ctest --test-dir build/asan -j "$jobs" --output-on-failure

