#!/usr/bin/env bash
# Starts the standalone program on the X display it is given and photographs its window
# (ImageMagick's import) until the editor's part of it matches the kept reference, for two minutes
# at most: at most 0.5 % of the pixels may differ by more than 10 %. Only what the program draws with its own
# fonts is compared: the framework's title bar and notice bar around the editor are drawn in the
# system's default font, which differs from machine to machine, and are cut off. A missing
# reference (or KESTRUNEL_UPDATE_REFERENCES=1) is written instead. Then it asks the program to quit.
set -u
program="$1"
reference="$2"
output="$3"
# The editor's size at 100 % with the default content size.
editor_w=760
editor_h=480
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
export XDG_CONFIG_HOME="$HOME/.config"
export KESTRUNEL_SETTINGS_DIR="$work/settings"
mkdir -p "$HOME" "$KESTRUNEL_SETTINGS_DIR" "$(dirname "$output")"
cat >"$KESTRUNEL_SETTINGS_DIR/settings.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<PROPERTIES>
  <VALUE name="first_run_seen" val="1"/>
  <VALUE name="zoom_percent" val="100"/>
</PROPERTIES>
XML

"$program" >"$work/out.log" 2>&1 &
pid=$!
quit() {
  kill -INT "$pid" 2>/dev/null
  for _ in $(seq 1 60); do kill -0 "$pid" 2>/dev/null || break; sleep 0.5; done
  kill -0 "$pid" 2>/dev/null && kill -9 "$pid"
  wait "$pid" 2>/dev/null
}

id=""
for _ in $(seq 1 120); do
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "the program exited before showing its window"; cat "$work/out.log"; exit 1
  fi
  # The program's main window, not a small helper window of the same name.
  id=$(xwininfo -root -tree 2>/dev/null | grep -F '"Zarmik Kestrunel"' | awk '{
         for (i = 1; i <= NF; i++)
           if ($i ~ /^[0-9]+x[0-9]+[+-]/) { split ($i, size, "x"); if (size[1] + 0 >= 600) { print $1; exit } }
       }')
  [ -n "$id" ] && break
  sleep 0.5
done
if [ -z "$id" ]; then
  echo "no window titled \"Zarmik Kestrunel\" appeared"; cat "$work/out.log"; kill -9 "$pid"; exit 1
fi
xwininfo -id "$id" | grep -E "Width|Height"
whole="${output%.png}-whole.png"

# Photographs the window and cuts the editor out of it into $output.
photograph() {
  local taken=""
  for _ in 1 2 3 4 5; do
    if import -window "$id" "$whole" 2>"$work/import.log"; then taken=1; break; fi
    sleep 1
  done
  if [ -z "$taken" ]; then
    echo "could not photograph the window"; cat "$work/import.log"; return 1
  fi
  # The editor fills the window's bottom part inside an even border.
  local window_w window_h border top
  read -r window_w window_h < <(identify -format '%w %h\n' "$whole")
  border=$(( (window_w - editor_w) / 2 ))
  top=$(( window_h - border - editor_h ))
  if [ "$border" -lt 0 ] || [ "$top" -lt 0 ]; then
    echo "the window (${window_w}x${window_h}) is smaller than the editor"; return 1
  fi
  convert "$whole" -crop "${editor_w}x${editor_h}+${border}+${top}" +repage "$output"
}

if [ ! -f "$reference" ] || [ "${KESTRUNEL_UPDATE_REFERENCES:-}" = "1" ]; then
  # A new reference is taken once the window has painted: two photographs in a row agree
  # (two minutes at most).
  photograph || { quit; exit 1; }
  deadline=$(( $(date +%s) + 120 ))
  while :; do
    cp "$output" "$work/previous.png"
    photograph || { quit; exit 1; }
    same=$(compare -metric AE "$work/previous.png" "$output" null: 2>&1 >/dev/null | cut -d' ' -f1)
    [ "$same" = "0" ] && break
    [ "$(date +%s)" -ge "$deadline" ] && { quit; echo "the window never stopped changing"; exit 1; }
  done
  quit
  cp "$output" "$reference"
  echo "wrote the reference $reference"
  exit 0
fi

# The window is photographed until it shows the reference or two minutes pass: a loaded machine
# may take a while to paint it all.
pixels=$(identify -format '%[fx:w*h]' "$reference")
deadline=$(( $(date +%s) + 120 ))
while :; do
  photograph || { quit; exit 1; }
  differing=$(compare -metric AE -fuzz 10% "$reference" "$output" null: 2>&1 >/dev/null | cut -d' ' -f1)
  case "$differing" in
    ''|*[!0-9.e+]*) quit; echo "the pictures could not be compared (sizes differ?)"; exit 1 ;;
  esac
  if ! awk -v d="$differing" -v n="$pixels" 'BEGIN { exit !(d > n * 0.005) }'; then
    break
  fi
  if [ "$(date +%s)" -ge "$deadline" ]; then
    quit
    echo "pixels differing from the reference: $differing of $pixels"
    echo "the window differs from $reference (see $output)"; exit 1
  fi
  sleep 1
done
quit
echo "pixels differing from the reference: $differing of $pixels"
echo "standalone window matches its reference"
