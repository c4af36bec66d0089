#!/usr/bin/env python3
# Runs one VeloraCore on a home folder (its config.yaml) the way the application does: the core is
# started with a pipe path, which on Linux is an abstract Unix socket of this network namespace;
# the calls initBrannoc, setupConfig and startListener go over it as length-prefixed JSON frames
# (4-byte little-endian length). Prints "ready" once the listeners are up, keeps reading the
# core's frames, and shuts the core down on SIGTERM.
# Usage: core.py VeloraCore-path home-dir
import json, os, secrets, select, signal, socket, struct, subprocess, sys

core_bin, home = sys.argv[1], sys.argv[2]
path = "\\\\.\\pipe\\PondelCore_" + secrets.token_hex(8)
ls = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
ls.bind("\0" + path)
ls.listen(1)
err = open(os.path.join(home, "core.err"), "wb")
proc = subprocess.Popen([core_bin, path], stderr=err)
ls.settimeout(20)
conn, _ = ls.accept()
conn.settimeout(None)
buf = b""
next_id = 0

def frame():
    global buf
    while True:
        if len(buf) >= 4:
            n = struct.unpack("<I", buf[:4])[0]
            if len(buf) >= 4 + n:
                f, buf = buf[4:4 + n], buf[4 + n:]
                return f
        b = conn.recv(1 << 16)
        if not b:
            raise SystemExit("core closed its pipe")
        buf += b

def call(method, arguments=None):
    global next_id
    next_id += 1
    cid = "c%d" % next_id
    msg = {"id": cid, "method": method}
    if arguments is not None:
        msg["arguments"] = arguments
    data = json.dumps(msg).encode()
    conn.sendall(struct.pack("<I", len(data)) + data)
    while True:
        v = json.loads(frame())
        if v.get("id") == cid:
            return v

for method, args, want in (("initBrannoc", {"home-dir": home}, True), ("setupConfig", {}, ""),
                           ("startListener", None, True)):
    a = call(method, args)
    if a.get("result") != want:
        proc.kill()
        raise SystemExit("%s: %s" % (method, json.dumps(a)))
print("ready", flush=True)

stop = False
def on_term(*_):
    global stop
    stop = True
signal.signal(signal.SIGTERM, on_term)
while not stop:
    try:
        r, _, _ = select.select([conn], [], [], 0.5)
    except InterruptedError:
        continue
    if conn in r:
        b = conn.recv(1 << 16)
        if not b:
            break
        buf = b""  # events (logs, traffic) are not needed here
try:
    data = json.dumps({"id": "bye", "method": "shutdown"}).encode()
    conn.sendall(struct.pack("<I", len(data)) + data)
    proc.wait(10)
except Exception:
    proc.kill()
    proc.wait()
