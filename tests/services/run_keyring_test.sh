#!/usr/bin/env bash
# Runs the Secret Service tests of a test program inside a private session bus, with a keyring
# daemon of its own unlocked in a temporary home, so that the user's keyring is never touched.
# With --fake <name>, the bus has a scripted keyring instead (<name>_keyring.py): "silent" never
# answers, "prompt_race" ends its unlock prompt by itself as the caller dismisses it, "scripted"
# keeps items and answers at the pace the test writes to the log's ".mode" file.
#   run_keyring_test.sh [--fake <name>] <test program> [test filter]
set -euo pipefail
fake=""
if [ "${1:-}" = "--fake" ]; then
  fake="$2"
  shift 2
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

if [ -n "$fake" ]; then
  script="$here/${fake}_keyring.py"
  if [ ! -f "$script" ]; then
    echo "no fake keyring named $fake" >&2
    exit 1
  fi
  # The fake keyring owns the name before the program starts; the calls it received are listed
  # in its log for the test.
  export KESTRUNEL_FAKE_KEYRING="$fake" KESTRUNEL_FAKE_KEYRING_LOG="$home/fake-keyring.log"
  : > "$KESTRUNEL_FAKE_KEYRING_LOG"
  dbus-run-session -- bash -c '
    coproc keyring { exec /usr/bin/python3 -B "$2" "$KESTRUNEL_FAKE_KEYRING_LOG"; }
    read -r -t 60 ready <&"${keyring[0]}" || { echo "the fake keyring did not start" >&2; exit 1; }
    "$0" --gtest_filter="$1"
    status=$?
    kill "$keyring_PID"
    exit $status' "$program" "$filter" "$script"
  exit $?
fi

export KESTRUNEL_KEYRING_TEST=1
dbus-run-session -- bash -c '
  echo -n "keyring-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$0" --gtest_filter="$1"' "$program" "$filter"
