#!/usr/bin/env python3
"""A REALITY server fixture written apart from the client, on python3-cryptography.

It reads the ClientHello, opens the sealed session id with the server's X25519 key (the
independent check of the client's token), and answers with a minimal TLS 1.3 server
(TLS_AES_128_GCM_SHA256 over X25519) whose Ed25519 certificate carries, in its signature field,
the HMAC-SHA512 of its public key under the derived key ("prove") or random bytes ("forge"). After
the handshake it relays by echoing application data. What it saw goes to the report file as JSON.
"""
import argparse, hashlib, hmac, json, os, socket, struct, sys, time, datetime
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import hashes, serialization
from cryptography import x509
from cryptography.x509.oid import NameOID


def hkdf_extract(salt, ikm):
    return hmac.new(salt or bytes(32), ikm, hashlib.sha256).digest()


def expand_label(secret, label, context, length):
    full = b"tls13 " + label
    info = struct.pack(">H", length) + bytes([len(full)]) + full + bytes([len(context)]) + context
    out, t, i = b"", b"", 1
    while len(out) < length:
        t = hmac.new(secret, t + info + bytes([i]), hashlib.sha256).digest()
        out += t
        i += 1
    return out[:length]


def vec(n, b):
    return len(b).to_bytes(n, "big") + b


def msg(t, body):
    return bytes([t]) + vec(3, body)


class Records:
    def __init__(self, sock):
        self.sock, self.buf = sock, b""

    def read(self):
        while len(self.buf) < 5 or len(self.buf) < 5 + struct.unpack(">H", self.buf[3:5])[0]:
            d = self.sock.recv(65536)
            if not d:
                return None
            self.buf += d
        n = struct.unpack(">H", self.buf[3:5])[0]
        rec, self.buf = self.buf[: 5 + n], self.buf[5 + n :]
        return rec


class Cipher:
    def __init__(self, secret):
        self.key = expand_label(secret, b"key", b"", 16)
        self.iv = expand_label(secret, b"iv", b"", 12)
        self.seq = 0

    def nonce(self):
        n = bytearray(self.iv)
        for i in range(8):
            n[4 + i] ^= (self.seq >> (56 - 8 * i)) & 0xFF
        self.seq += 1
        return bytes(n)

    def seal(self, ctype, data):
        inner = data + bytes([ctype])
        hdr = bytes([23, 3, 3]) + struct.pack(">H", len(inner) + 16)
        return hdr + AESGCM(self.key).encrypt(self.nonce(), inner, hdr)

    def open(self, rec):
        inner = AESGCM(self.key).decrypt(self.nonce(), rec[5:], rec[:5]).rstrip(b"\0")
        return inner[-1], inner[:-1]


def parse_hello(m):
    b = m[4:]
    random, i = b[2:34], 34
    sid = b[i + 1 : i + 1 + b[i]]
    i += 1 + b[i]
    i += 2 + struct.unpack(">H", b[i : i + 2])[0]
    i += 1 + b[i]
    end = i + 2 + struct.unpack(">H", b[i : i + 2])[0]
    i += 2
    exts = {}
    while i < end:
        t, n = struct.unpack(">HH", b[i : i + 4])
        exts[t] = b[i + 4 : i + 4 + n]
        i += 4 + n
    shares, ks = {}, exts.get(51, b"")[2:]
    while ks:
        g, n = struct.unpack(">HH", ks[:4])
        shares[g] = ks[4 : 4 + n]
        ks = ks[4 + n :]
    return random, sid, exts, shares


def serve(conn, args, report):
    recs = Records(conn)
    rec = recs.read()
    if rec is None or rec[0] != 22:
        return
    ch = rec[5:]
    random, sid, exts, shares = parse_hello(ch)
    client_pub = shares.get(0x001D) or (shares[0x11EC][-32:] if 0x11EC in shares else None)
    report["groups_offered"] = list(shares.keys())
    server_key = X25519PrivateKey.from_private_bytes(bytes.fromhex(args.private_key))
    shared = server_key.exchange(X25519PublicKey.from_public_bytes(client_pub))
    auth = HKDF(hashes.SHA256(), 32, random[:20], b"REALITY").derive(shared)
    aad = bytearray(ch)
    aad[39:71] = bytes(32)
    try:
        plain = AESGCM(auth).decrypt(random[20:32], sid, bytes(aad))
        report["opened"] = True
        report["mark"] = list(plain[:3])
        report["time"] = int.from_bytes(plain[3:8], "big")
        report["short_id"] = plain[8:16].hex()
    except Exception:
        report["opened"] = False
    report["now"] = int(time.time())

    # TLS 1.3 over the client's X25519 share.
    if 0x001D not in shares:
        return
    eph = X25519PrivateKey.generate()
    ecdhe = eph.exchange(X25519PublicKey.from_public_bytes(shares[0x001D]))
    sh = msg(2, b"\x03\x03" + os.urandom(32) + vec(1, sid) + b"\x13\x01\x00" + vec(2,
             struct.pack(">HH", 43, 2) + b"\x03\x04" +
             struct.pack(">H", 51) + vec(2, struct.pack(">H", 0x1D) + vec(2, eph.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)))))
    transcript = ch + sh
    th = lambda: hashlib.sha256(transcript).digest()
    early = hkdf_extract(None, bytes(32))
    hs = hkdf_extract(expand_label(early, b"derived", hashlib.sha256(b"").digest(), 32), ecdhe)
    c_hs = expand_label(hs, b"c hs traffic", th(), 32)
    s_hs = expand_label(hs, b"s hs traffic", th(), 32)
    out = bytes([22, 3, 3]) + vec(2, sh) + b"\x14\x03\x03\x00\x01\x01"
    w = Cipher(s_hs)
    ee = msg(8, vec(2, b""))
    leaf_key = Ed25519PrivateKey.generate()
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, args.server_name)])
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(leaf_key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=30))
            .sign(leaf_key, None))
    der = bytearray(cert.public_bytes(serialization.Encoding.DER))
    pub = leaf_key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    der[-64:] = hmac.new(auth, pub, hashlib.sha512).digest() if args.mode == "prove" else os.urandom(64)
    cm = msg(11, b"\x00" + vec(3, vec(3, bytes(der)) + b"\x00\x00"))
    transcript += ee + cm
    signed = b" " * 64 + b"TLS 1.3, server CertificateVerify\x00" + th()
    cv = msg(15, struct.pack(">H", 0x0807) + vec(2, leaf_key.sign(signed)))
    transcript += cv
    fin = msg(20, hmac.new(expand_label(s_hs, b"finished", b"", 32), th(), hashlib.sha256).digest())
    transcript += fin
    out += w.seal(22, ee + cm + cv + fin)
    conn.sendall(out)
    master = hkdf_extract(expand_label(hs, b"derived", hashlib.sha256(b"").digest(), 32), bytes(32))
    c_ap = expand_label(master, b"c ap traffic", th(), 32)
    s_ap = expand_label(master, b"s ap traffic", th(), 32)
    r = Cipher(c_hs)
    while True:
        rec = recs.read()
        if rec is None:
            report["handshake"] = "client left"
            return
        if rec[0] == 20:
            continue
        if rec[0] == 21:
            report["handshake"] = "client alert %d" % rec[-1]
            return
        t, data = r.open(rec)
        want = hmac.new(expand_label(c_hs, b"finished", b"", 32), th(), hashlib.sha256).digest()
        report["handshake"] = "done" if t == 22 and data == msg(20, want) else "bad finished"
        break
    r, w = Cipher(c_ap), Cipher(s_ap)
    report["app_bytes"] = 0
    while True:
        rec = recs.read()
        if rec is None:
            return
        t, data = r.open(rec)
        if t == 23:
            report["app_bytes"] += len(data)
            conn.sendall(w.seal(23, data))
        elif t == 21:
            return


def site(conn, args, report):
    """The real site: an ordinary TLS server (Python's ssl) that records what the client sends."""
    import ssl
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    ctx.set_alpn_protocols(["h2"])
    try:
        tls = ctx.wrap_socket(conn, server_side=True)
    except ssl.SSLError as e:
        report["handshake"] = "failed: %s" % e.reason
        return
    report["handshake"] = "done"
    got = b""
    while True:
        try:
            d = tls.recv(65536)
        except (ssl.SSLError, OSError):
            break
        if not d:
            break
        got += d
    report["received"] = got.decode("latin-1")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--private-key", required=True)
    ap.add_argument("--server-name", default="localhost")
    ap.add_argument("--mode", choices=["prove", "forge", "site"], default="prove")
    ap.add_argument("--cert", help="site mode: certificate chain file")
    ap.add_argument("--key", help="site mode: key file")
    ap.add_argument("--report", required=True)
    args = ap.parse_args()
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", args.port))
    s.listen(4)
    while True:
        conn, _ = s.accept()
        report = {}
        try:
            if args.mode == "site":
                site(conn, args, report)
            else:
                serve(conn, args, report)
        except Exception as e:  # the report says what broke
            report["error"] = repr(e)
        finally:
            conn.close()
            with open(args.report, "a") as f:
                f.write(json.dumps(report) + "\n")


if __name__ == "__main__":
    main()
