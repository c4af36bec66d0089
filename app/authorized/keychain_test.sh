#!/bin/bash
# The account session in a real keychain: a private D-Bus session with gnome-keyring's Secret
# Service, a throw-away home for its keyring files, and two runs of the test program, so that the
# second one reads what the first one stored.
set -euo pipefail
test_bin="$1"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
  XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
exec dbus-run-session -- bash -c '
  set -euo pipefail
  printf "velora-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  for phase in write read; do
    VELORA_KEYCHAIN_PHASE=$phase "$0" --gtest_filter="*RealKeychainPhase" --gtest_brief=1
  done' "$test_bin"
