#!/usr/bin/env bash
# The patched copy of JUCE's module tree, made from a small fixture tree with CR LF line ends as
# Debian's: the patch applies and leaves the other files as they were; making the copy again with
# nothing changed applies nothing twice and touches no file; a system file that is not the one the
# patch was written for, or a patch that records no checksum for a file it changes, stops it with
# a message naming the file, and the copy made before stays as it was.
set -euo pipefail
script="$1"

fixture=$(mktemp -d)
trap 'rm -rf "$fixture"' EXIT
mkdir -p "$fixture/system/juce_mod/text" "$fixture/patches"
printf 'one\r\ntwo\r\nthree\r\n' > "$fixture/system/juce_mod/text/juce_Text.h"
printf 'kept\r\n' > "$fixture/system/juce_mod/juce_mod.h"
hash=$(sha256sum "$fixture/system/juce_mod/text/juce_Text.h" | cut -c1-64)
cat > "$fixture/patches/0001-text.patch" <<EOF
# Mends the second line.
#
# sha256 juce_mod/text/juce_Text.h $hash
--- a/juce_mod/text/juce_Text.h
+++ b/juce_mod/text/juce_Text.h
@@ -1,3 +1,3 @@
 one
-two
+TWO
 three
EOF

out="$fixture/build/modules"
# CMake wraps its messages: the output comes back on one line.
make_copy() {
  local status=0 output
  output=$(cmake -DSYSTEM_DIR="$fixture/system" -DPATCH_DIR="$fixture/patches" -DOUTPUT_DIR="$out" \
                 -P "$script" 2>&1) || status=$?
  printf '%s' "$output" | tr -s ' \n' ' '
  return $status
}
fail() { echo "FAIL: $*"; exit 1; }

log=$(make_copy) || fail "the copy was not made: $log"
[ "$(cat "$out/juce_mod/text/juce_Text.h")" = $'one\nTWO\nthree' ] || fail "the patch did not apply"
cmp -s "$out/juce_mod/juce_mod.h" "$fixture/system/juce_mod/juce_mod.h" || fail "an unpatched file changed"
[ "$(stat -c %Y "$out/juce_mod/juce_mod.h")" = "$(stat -c %Y "$fixture/system/juce_mod/juce_mod.h")" ] \
  || fail "an unpatched file did not keep its time"

before=$(stat -c %y "$out/juce_mod/text/juce_Text.h" "$out/juce_mod/juce_mod.h")
log=$(make_copy) || fail "making the copy again failed: $log"
case "$log" in *copying*) fail "making the copy again with nothing changed copied again: $log" ;; esac
[ "$(stat -c %y "$out/juce_mod/text/juce_Text.h" "$out/juce_mod/juce_mod.h")" = "$before" ] \
  || fail "making the copy again touched a file"
[ "$(cat "$out/juce_mod/text/juce_Text.h")" = $'one\nTWO\nthree' ] || fail "the patch applied twice"

# A changed patch makes the copy again, from the system's files.
printf '\n' >> "$fixture/patches/0001-text.patch"
log=$(make_copy) || fail "a changed patch failed: $log"
case "$log" in *copying*) ;; *) fail "a changed patch did not make the copy again" ;; esac
[ "$(cat "$out/juce_mod/text/juce_Text.h")" = $'one\nTWO\nthree' ] || fail "the copy made again differs"

# The system's file is not the one the patch was written for.
printf 'four\r\n' >> "$fixture/system/juce_mod/text/juce_Text.h"
if log=$(make_copy); then fail "a changed system file was patched: $log"; fi
case "$log" in *"juce_mod/text/juce_Text.h is not the one 0001-text.patch was written for"*) ;;
  *) fail "the message does not name the file: $log" ;; esac
[ "$(cat "$out/juce_mod/text/juce_Text.h")" = $'one\nTWO\nthree' ] || fail "the copy made before changed"

# A patch that records no checksum for a file it changes.
printf 'one\r\ntwo\r\nthree\r\n' > "$fixture/system/juce_mod/text/juce_Text.h"
sed -i '/^# sha256/d' "$fixture/patches/0001-text.patch"
if log=$(make_copy); then fail "a patch without a checksum was applied: $log"; fi
case "$log" in *"changes juce_mod/text/juce_Text.h but records no checksum"*) ;;
  *) fail "the message does not name the file: $log" ;; esac

echo "juce patch tree: all cases pass"
