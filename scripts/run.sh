#!/usr/bin/env bash
# Runs the desktop application. It needs a display (X11 or Wayland); see the README.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display; start it inside a desktop session, or: xvfb-run -a make run" >&2
  exit 1
fi
exec build/bin/Velora "$@"
