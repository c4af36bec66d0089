#!/usr/bin/env bash
# Runs the main program that exists so far. Until the desktop application is built, that is
# VeloraHelper, started the way its service manager starts it: a notify socket (here a small
# listener that prints what the service reports) stands in for systemd. Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -x build/bin/Velora ]; then
  exec build/bin/Velora "$@"
fi

sock="$(mktemp -u /tmp/velora-notify.XXXXXX)"
python3 - "$sock" <<'PY' &
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
while True:
    msg = s.recv(4096).decode(errors="replace").replace("\n", " ")
    print("service manager:", msg, flush=True)
PY
listener=$!
trap 'kill $listener 2>/dev/null; rm -f "$sock"' EXIT
for _ in $(seq 50); do [ -S "$sock" ] && break; sleep 0.05; done

echo "run: VeloraHelper on 127.0.0.1:47890 (Ctrl-C stops it)"
NOTIFY_SOCKET="$sock" build/bin/VeloraHelper || true
