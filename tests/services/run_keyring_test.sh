#!/usr/bin/env bash
# Runs the Secret Service tests of a test program inside a private session bus, with a keyring
# daemon of its own unlocked in a temporary home, so that the user's keyring is never touched.
# With --silent, the bus has a keyring that never answers instead (silent_keyring.py).
#   run_keyring_test.sh [--silent] <test program> [test filter]
set -euo pipefail
silent=0
if [ "${1:-}" = "--silent" ]; then
  silent=1
  shift
fi
program="$1"
filter="${2:-KeyringVault.*:LockedKeyring.*:KeyringAccount.*}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

for tool in dbus-run-session gnome-keyring-daemon secret-tool; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$tool is missing: run tools/install-deps.sh" >&2
    exit 1
  fi
done

home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
mkdir -m 0700 -p "$home/runtime"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/runtime"

if [ "$silent" = 1 ]; then
  # The fake keyring owns the name before the program starts; the calls it swallowed are listed
  # in its log for the test.
  export KESTRUNEL_SILENT_KEYRING_LOG="$home/silent-keyring.log"
  : > "$KESTRUNEL_SILENT_KEYRING_LOG"
  dbus-run-session -- bash -c '
    coproc keyring { exec /usr/bin/python3 "$2" "$KESTRUNEL_SILENT_KEYRING_LOG"; }
    read -r -t 60 ready <&"${keyring[0]}" || { echo "the silent keyring did not start" >&2; exit 1; }
    "$0" --gtest_filter="$1"
    status=$?
    kill "$keyring_PID"
    exit $status' "$program" "$filter" "$here/silent_keyring.py"
  exit $?
fi

export KESTRUNEL_KEYRING_TEST=1
dbus-run-session -- bash -c '
  echo -n "keyring-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$0" --gtest_filter="$1"' "$program" "$filter"
