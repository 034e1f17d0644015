#!/usr/bin/env bash
# Starts the standalone program on the X display it is given, waits for its main window, asks it
# to quit (SIGINT, which JUCE's event loop turns into a normal quit) and checks that it exits
# cleanly and saved its settings file on the way out. What a user's folders may hold does not stop
# it: a preset whose name is not UTF-8 (left where it is) and, in the font folder, pipes named like
# fonts and a link loop.
set -u
program="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
export XDG_CONFIG_HOME="$HOME/.config"
export KESTRUNEL_SETTINGS_DIR="$work/settings"
mkdir -p "$HOME" "$KESTRUNEL_SETTINGS_DIR"
mkdir -p "$KESTRUNEL_SETTINGS_DIR/My Presets" "$HOME/.fonts"
odd_preset="$KESTRUNEL_SETTINGS_DIR/My Presets/$(printf '\x80')$(printf 'x%.0s' $(seq 1 200)).json"
printf '{}' >"$odd_preset"
mkfifo "$HOME/.fonts/evil.ttf" "$HOME/.fonts/evil.ttc"
ln -s . "$HOME/.fonts/loop"

"$program" >"$work/out.log" 2>&1 &
pid=$!

window=""
for _ in $(seq 1 120); do
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "the program exited before showing its window"; cat "$work/out.log"; exit 1
  fi
  window=$(xwininfo -root -tree 2>/dev/null | grep -F '"Zarmik Kestrunel"' | head -1)
  [ -n "$window" ] && break
  sleep 0.5
done
if [ -z "$window" ]; then
  echo "no window titled \"Zarmik Kestrunel\" appeared"; cat "$work/out.log"; kill -9 "$pid"; exit 1
fi
echo "window: $window"
if [ -n "${KESTRUNEL_SCREENSHOT:-}" ]; then
  sleep 1
  xwd -root -silent >"$KESTRUNEL_SCREENSHOT.xwd" 2>/dev/null || true
fi

kill -INT "$pid"
for _ in $(seq 1 60); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.5
done
if kill -0 "$pid" 2>/dev/null; then
  echo "the program did not quit within 30 s of being asked"; cat "$work/out.log"; kill -9 "$pid"; exit 1
fi
wait "$pid"
status=$?
cat "$work/out.log"
if [ "$status" -ne 0 ]; then
  echo "the program exited with status $status"; exit 1
fi
if ! ls "$XDG_CONFIG_HOME"/*.settings "$HOME"/.config/*.settings >/dev/null 2>&1; then
  echo "the program did not save its standalone settings on quitting"; find "$HOME"; exit 1
fi
if [ ! -f "$odd_preset" ]; then
  echo "the preset whose name is not UTF-8 is gone"; exit 1
fi
echo "standalone smoke test passed"
