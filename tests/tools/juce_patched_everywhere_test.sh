#!/usr/bin/env bash
# Every translation unit of the build compiles JUCE from the patched copy: no compile command names
# the system's module folder, and no unit's list of included headers (the compiler's dependency
# files, written as each unit compiles) holds a header from it.
set -euo pipefail
build="$1"
system="$2"
patched="$3"

fail() { echo "FAIL: $*"; exit 1; }

[ -f "$build/compile_commands.json" ] || fail "no compile_commands.json in $build"
named=$(grep -c -- "$system" "$build/compile_commands.json" || true)
[ "$named" -eq 0 ] || fail "$named lines of compile_commands.json name $system"
grep -q -- "$patched" "$build/compile_commands.json" || fail "no compile command names the patched copy $patched"

# A folder built before the patches came in still holds the objects of Debian's module sources
# (named after them, under CMakeFiles/<target>.dir$system/...): no current compile command makes
# them, as checked above, so they are passed over.
found=$(find "$build" -name '*.o.d' -not -path "*.dir$system/*" -print0 2>/dev/null \
          | xargs -0 -r grep -l -- "$system/" | head -5 || true)
[ -z "$found" ] || fail "units include headers from $system: $found"
# With ccache the dependency files name the copy relative to the build folder.
units=$({ find "$build" -name '*.o.d' -print0 | xargs -0 -r grep -l -e "$patched/" -e "${patched#"$build"/}/" || true; } | wc -l)
[ "$units" -gt 0 ] || fail "no unit has been compiled against the patched copy yet"
echo "every compile command and $units compiled units use $patched"
