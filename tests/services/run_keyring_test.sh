#!/usr/bin/env bash
# Runs the Secret Service tests of a test program inside a private session bus, with a keyring
# daemon of its own unlocked in a temporary home, so that the user's keyring is never touched.
#   run_keyring_test.sh <test program> [test filter]
set -euo pipefail
program="$1"
filter="${2:-KeyringVault.*:LockedKeyring.*:KeyringAccount.*}"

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
export KESTRUNEL_KEYRING_TEST=1

dbus-run-session -- bash -c '
  echo -n "keyring-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$0" --gtest_filter="$1"' "$program" "$filter"
