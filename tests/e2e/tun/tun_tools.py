#!/usr/bin/env python3
# Client and server helpers of the TUN end-to-end test; each prints one result line.
import hashlib, os, select, socket, struct, sys, time

def udp_echo_server(port):
    s4 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s4.bind(("0.0.0.0", port))
    s6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1); s6.bind(("::", port))
    while True:
        r, _, _ = select.select([s4, s6], [], [])
        for s in r:
            data, addr = s.recvfrom(65535)
            s.sendto(b"echo:" + data, addr)

def udp_echo(host, port):
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(fam, socket.SOCK_DGRAM); s.settimeout(3)
    ok = 0
    for i in range(5):
        msg = os.urandom(32).hex().encode()
        s.sendto(msg, (host, port))
        try:
            data, _ = s.recvfrom(65535)
            ok += data == b"echo:" + msg
        except socket.timeout:
            pass
    print("ok" if ok == 5 else "lost %d" % (5 - ok))

def csum(b):
    if len(b) % 2: b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16: s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff

def ping(host, count=3):
    v6 = ":" in host
    if v6:
        s = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
    else:
        s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    s.settimeout(2)
    req, rep = (128, 129) if v6 else (8, 0)
    ident, got = os.getpid() & 0xffff, 0
    for seq in range(count):
        payload = b"velora-ping-%d" % seq
        hdr = struct.pack("!BBHHH", req, 0, 0, ident, seq)
        # The kernel fills in the ICMPv6 checksum of a raw socket.
        ck = 0 if v6 else csum(hdr + payload)
        pkt = struct.pack("!BBHHH", req, 0, ck, ident, seq) + payload
        s.sendto(pkt, (host, 0))
        end = time.time() + 2
        while time.time() < end:
            try:
                data, _ = s.recvfrom(2048)
            except socket.timeout:
                break
            icmp = data if v6 else data[(data[0] & 15) * 4:]
            t, _, _, i, q = struct.unpack("!BBHHH", icmp[:8])
            if t == rep and i == ident and q == seq and icmp[8:] == payload:
                got += 1
                break
    print("replies %d" % got)

def rst(host, port):
    s = socket.create_connection((host, port), timeout=5)
    s.sendall(b"GET / HTTP/1.0\r\n\r\n")
    try:
        data = s.recv(100)
        print("eof" if not data else "data")
    except ConnectionResetError:
        print("reset")
    except socket.timeout:
        print("timeout")

def upload(host, port, path):
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(fam, socket.SOCK_STREAM); s.settimeout(60)
    s.connect((host, port))
    with open(path, "rb") as f:
        while True:
            b = f.read(1 << 16)
            if not b: break
            s.sendall(b)
    s.shutdown(socket.SHUT_WR)
    out = b""
    while True:
        b = s.recv(4096)
        if not b: break
        out += b
    print(out.decode().split()[0] if out else "none")

def hash_server(port):
    ls = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    ls.bind(("::", port)); ls.listen(64)
    while True:
        c, _ = ls.accept()
        h = hashlib.sha256()
        while True:
            b = c.recv(1 << 16)
            if not b: break
            h.update(b)
        c.sendall(h.hexdigest().encode() + b"\n")
        c.close()

def hold_server(port):
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("0.0.0.0", port)); ls.listen(4096)
    held = []
    while True:
        c, _ = ls.accept()
        held.append(c)

def idle(host, port, n, hold):
    socks = []
    for _ in range(n):
        socks.append(socket.create_connection((host, port), timeout=10))
    print("open %d" % len(socks), flush=True)
    time.sleep(hold)

if __name__ == "__main__":
    cmd, args = sys.argv[1], sys.argv[2:]
    {"udp-echo-server": lambda: udp_echo_server(int(args[0])),
     "udp-echo": lambda: udp_echo(args[0], int(args[1])),
     "ping": lambda: ping(args[0]),
     "rst": lambda: rst(args[0], int(args[1])),
     "upload": lambda: upload(args[0], int(args[1]), args[2]),
     "hash-server": lambda: hash_server(int(args[0])),
     "hold-server": lambda: hold_server(int(args[0])),
     "idle": lambda: idle(args[0], int(args[1]), int(args[2]), float(args[3]))}[cmd]()
