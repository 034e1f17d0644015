#!/usr/bin/env bash
# Installs what the build needs, builds the standalone program and the VST3 plug-in (Release)
# and starts the standalone program.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash tools/install-deps.sh

export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DKESTRUNEL_BUILD_TESTS=OFF -DKESTRUNEL_BUILD_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target Kestrunel_Standalone Kestrunel_VST3

exec "build/release/Kestrunel_artefacts/Release/Standalone/Zarmik Kestrunel" "$@"
