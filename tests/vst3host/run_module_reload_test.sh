#!/usr/bin/env bash
# Runs vst3_module_reload in a temporary home, inside a private session bus with a keyring daemon of
# its own, unlocked, and dbus-monitor writing the bus's calls to a file the host reads; or, with
# --no-bus, without any session bus.
#   run_module_reload_test.sh [--no-bus] <vst3_module_reload> <plug-in module file> <rounds> [host options]
set -euo pipefail
bus=yes
if [ "${1:-}" = "--no-bus" ]; then
  bus=no
  shift
fi

home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
mkdir -m 0700 -p "$home/runtime"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/runtime"
export KESTRUNEL_SETTINGS_DIR="$home/settings"

if [ "$bus" = no ]; then
  unset DBUS_SESSION_BUS_ADDRESS
  exec "$@"
fi

for tool in dbus-run-session dbus-monitor gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$tool is missing: run tools/install-deps.sh" >&2
    exit 1
  fi
done

calls="$home/bus-calls.log"
: > "$calls"
dbus-run-session -- bash -c '
  calls="$0"
  echo -n "keyring-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  dbus-monitor --session "type=method_call,interface=org.freedesktop.Secret.Service" > "$calls" 2>/dev/null &
  monitor=$!
  # The monitor listens once the bus has answered its request (its first line, NameAcquired);
  # a loaded machine may take a while to start it, so the wait allows two minutes.
  for _ in $(seq 2400); do [ -s "$calls" ] && break; sleep 0.05; done
  "$@" --keyring-calls "$calls"
  status=$?
  kill "$monitor"
  exit $status' "$calls" "$@"
