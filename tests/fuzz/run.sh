#!/usr/bin/env bash
# Runs the voice-preset fuzz target for a bounded time: run.sh <build folder> [seconds].
# Starts from the preset fixtures and the seeds here; new inputs go to <build folder>/corpus.
# A crash, leak, broken property or sanitizer report stops the run with a failure and leaves
# the input in the build folder.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
seconds=${2:-60}
mkdir -p "$build/corpus"
cd "$build"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=0" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  ./preset_fuzz -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=1 -dict="$here/preset.dict" \
    corpus "$here/seeds" "$here/../engine/data"
