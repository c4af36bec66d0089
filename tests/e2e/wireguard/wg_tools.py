# Clients through a local SOCKS5 port for the wireguard tests.
import socket, struct, sys

def socks_connect(proxy, host, port):
    s = socket.create_connection(("127.0.0.1", proxy), timeout=60)
    s.sendall(b"\x05\x01\x00")
    assert s.recv(2) == b"\x05\x00"
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(host) + struct.pack(">H", port))
    r = b""
    while len(r) < 10:
        b = s.recv(10 - len(r))
        if not b: raise SystemExit("refused")
        r += b
    if r[1] != 0: raise SystemExit("refused %d" % r[1])
    return s

def upload(proxy, host, port, path, times=1):
    s = socks_connect(proxy, host, port)
    for _ in range(times):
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

def udp(proxy, host, port):
    c = socket.create_connection(("127.0.0.1", proxy), timeout=10)
    c.sendall(b"\x05\x01\x00"); assert c.recv(2) == b"\x05\x00"
    c.sendall(b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
    r = c.recv(10)
    relay = struct.unpack(">H", r[8:10])[0]
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.settimeout(3)
    try:
        hdr = b"\x00\x00\x00\x01" + socket.inet_aton(host) + struct.pack(">H", port)
    except OSError:  # a name: the proxy resolves it
        hdr = b"\x00\x00\x00\x03" + bytes([len(host)]) + host.encode() + struct.pack(">H", port)
    got = 0
    for i in range(20):
        payload = b"wg-udp-%d" % i
        u.sendto(hdr + payload, ("127.0.0.1", relay))
        try:
            d, _ = u.recvfrom(2048)
            skip = {1: 10, 3: 7 + d[4], 4: 22}.get(d[3], 10)
            if d[skip:] == b"echo:" + payload: got += 1
        except socket.timeout:
            pass
    print("echoed %d" % got)

def hash_server(port):
    import hashlib
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", port)); ls.listen(16)
    while True:
        c, _ = ls.accept()
        h = hashlib.sha256()
        while True:
            b = c.recv(1 << 16)
            if not b: break
            h.update(b)
        c.sendall(h.hexdigest().encode() + b"\n")
        c.close()

cmd, args = sys.argv[1], sys.argv[2:]
if cmd == "upload": upload(int(args[0]), args[1], int(args[2]), args[3], int(args[4]) if len(args) > 4 else 1)
elif cmd == "udp": udp(int(args[0]), args[1], int(args[2]))
elif cmd == "hash-server": hash_server(int(args[0]))
