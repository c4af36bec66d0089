#!/usr/bin/env python3
"""An encrypted-client-hello server fixture, written apart from the client on python3-cryptography.

"accept": opens the outer hello's ECH payload with the configuration's key (HPKE base mode,
DHKEM(X25519, HKDF-SHA256), written out here from RFC 9180), rebuilds the inner hello, and runs a
TLS 1.3 server over the inner transcript, confirming acceptance in its random; the certificate is
the one for the inner server name. "reject": ignores ECH, answers for the public name and sends
retry configurations in EncryptedExtensions. "keys": holds the entries of an "ECH KEYS" PEM file
(2-byte-length private key, 2-byte-length ECHConfig) and accepts when one whose configuration id
matches opens the payload, else rejects as "reject" does with the outer certificate. The report
(JSON) says what was seen. The application data is echoed, or, with --forward, relayed to a TCP
server (connections then run side by side).
"""
import argparse, base64, hashlib, hmac, json, os, socket, struct, sys, threading
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
from cryptography.hazmat.primitives import hashes, serialization
from cryptography import x509

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from reality_server import Records, Cipher, expand_label, hkdf_extract, vec, msg, parse_hello


def labeled_extract(suite_id, salt, label, ikm):
    return hmac.new(salt or bytes(32), b"HPKE-v1" + suite_id + label + ikm, hashlib.sha256).digest()


def labeled_expand(suite_id, prk, label, info, length):
    data = struct.pack(">H", length) + b"HPKE-v1" + suite_id + label + info
    out, t, i = b"", b"", 1
    while len(out) < length:
        t = hmac.new(prk, t + data + bytes([i]), hashlib.sha256).digest()
        out += t
        i += 1
    return out[:length]


def hpke_open(sk, enc, info, aad, ct, kdf, aead):
    kem_id = b"KEM" + struct.pack(">H", 0x20)
    dh = sk.exchange(X25519PublicKey.from_public_bytes(enc))
    pk = sk.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    shared = labeled_expand(kem_id, labeled_extract(kem_id, b"", b"eae_prk", dh), b"shared_secret", enc + pk, 32)
    sid = b"HPKE" + struct.pack(">HHH", 0x20, kdf, aead)
    ctx = b"\x00" + labeled_extract(sid, b"", b"psk_id_hash", b"") + labeled_extract(sid, b"", b"info_hash", info)
    secret = labeled_extract(sid, shared, b"secret", b"")
    nk = 16 if aead == 1 else 32
    key = labeled_expand(sid, secret, b"key", ctx, nk)
    nonce = labeled_expand(sid, secret, b"base_nonce", ctx, 12)
    box = ChaCha20Poly1305(key) if aead == 3 else AESGCM(key)
    return box.decrypt(nonce, ct, aad)


def inner_from_encoded(encoded, session_id):
    """The inner hello from its encoded form: the session id restored, the zero padding dropped."""
    i = 2 + 32
    assert encoded[i] == 0
    i += 1
    i += 2 + struct.unpack(">H", encoded[i:i + 2])[0]
    i += 1 + encoded[i]
    i += 2 + struct.unpack(">H", encoded[i:i + 2])[0]
    assert all(b == 0 for b in encoded[i:]), "padding must be zeros"
    body = encoded[:34] + vec(1, session_id) + encoded[35:i]
    return msg(1, body)


def sni_of(exts):
    b = exts.get(0, b"")
    return b[5:].decode() if b else ""


def serve(conn, args, report):
    recs = Records(conn)
    rec = recs.read()
    ch = rec[5:]
    random, sid, exts, shares = parse_hello(ch)
    report["outer_sni"] = sni_of(exts)
    ech = exts.get(0xFE0D)
    report["outer_has_ech"] = ech is not None
    hello, confirm_random = ch, None
    encoded = None
    if args.mode in ("accept", "keys") and ech is not None and ech[0] == 0:
        kdf, aead = struct.unpack(">HH", ech[1:5])
        config_id = ech[5]
        n = struct.unpack(">H", ech[6:8])[0]
        enc = ech[8:8 + n]
        payload = ech[10 + n:]
        at = ch.index(payload)
        aad = ch[4:at] + bytes(len(payload)) + ch[at + len(payload):]
        if args.mode == "accept":
            keys = [(bytes.fromhex(args.ech_key), bytes.fromhex(args.ech_config))]
        else:
            keys = [k for k in load_keys(args.ech_keys) if k[1][4] == config_id]
        for priv, config in keys:
            try:
                encoded = hpke_open(X25519PrivateKey.from_private_bytes(priv), enc,
                                    b"tls ech\x00" + config, aad, payload, kdf, aead)
                report["accepted_config_id"] = config_id
                break
            except Exception:
                continue
        if encoded is None and args.mode == "accept":
            raise ValueError("the ECH payload does not open")
    if encoded is not None:
        report["padded_len_mod_32"] = len(encoded) % 32
        hello = inner_from_encoded(encoded, sid)
        inner_random, _, inner_exts, shares = parse_hello(hello)
        report["inner_sni"] = sni_of(inner_exts)
        report["inner_ech_type"] = inner_exts.get(0xFE0D, b"\xff")[0]
        confirm_random = inner_random
    # TLS 1.3 over the chosen hello's X25519 share.
    eph = X25519PrivateKey.generate()
    ecdhe = eph.exchange(X25519PublicKey.from_public_bytes(shares[0x1D]))
    def server_hello(rnd):
        return msg(2, b"\x03\x03" + rnd + vec(1, sid) + b"\x13\x01\x00" + vec(2,
                   struct.pack(">HH", 43, 2) + b"\x03\x04" + struct.pack(">H", 51) +
                   vec(2, struct.pack(">H", 0x1D) + vec(2, eph.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)))))
    rnd = os.urandom(24)
    sh = server_hello(rnd + bytes(8))
    if confirm_random is not None:
        conf = expand_label(hkdf_extract(None, confirm_random), b"ech accept confirmation",
                            hashlib.sha256(hello + sh).digest(), 8)
        sh = server_hello(rnd + conf)
    transcript = hello + sh
    th = lambda: hashlib.sha256(transcript).digest()
    early = hkdf_extract(None, bytes(32))
    hs = hkdf_extract(expand_label(early, b"derived", hashlib.sha256(b"").digest(), 32), ecdhe)
    c_hs = expand_label(hs, b"c hs traffic", th(), 32)
    s_hs = expand_label(hs, b"s hs traffic", th(), 32)
    w = Cipher(s_hs)
    ee_exts = b""
    if encoded is None and args.mode in ("reject", "keys") and args.retry:
        ee_exts = struct.pack(">H", 0xFE0D) + vec(2, bytes.fromhex(args.retry))
    ee = msg(8, vec(2, ee_exts))
    cert_file, key_file = args.cert, args.key
    if encoded is None and args.mode == "keys":
        cert_file, key_file = args.outer_cert, args.outer_key
    chain = [c.public_bytes(serialization.Encoding.DER) for c in x509.load_pem_x509_certificates(open(cert_file, "rb").read())]
    key = serialization.load_pem_private_key(open(key_file, "rb").read(), None)
    cm = msg(11, b"\x00" + vec(3, b"".join(vec(3, d) + b"\x00\x00" for d in chain)))
    transcript += ee + cm
    signed = b" " * 64 + b"TLS 1.3, server CertificateVerify\x00" + th()
    sig = key.sign(signed, padding.PSS(padding.MGF1(hashes.SHA256()), 32), hashes.SHA256())
    cv = msg(15, struct.pack(">H", 0x0804) + vec(2, sig))
    transcript += cv
    fin = msg(20, hmac.new(expand_label(s_hs, b"finished", b"", 32), th(), hashlib.sha256).digest())
    transcript += fin
    conn.sendall(bytes([22, 3, 3]) + vec(2, sh) + w.seal(22, ee + cm + cv + fin))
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
    if args.forward:
        forward(conn, recs, r, w, args.forward, report)
        return
    while True:
        rec = recs.read()
        if rec is None:
            return
        t, data = r.open(rec)
        if t == 23:
            report["app_bytes"] += len(data)
            conn.sendall(w.seal(23, data))
        elif t == 21:
            report["alert"] = data[-1]
            return


def forward(conn, recs, r, w, target, report):
    """Relays the application data both ways between the client and a TCP server (host:port)."""
    host, port = target.rsplit(":", 1)
    back = socket.create_connection((host, int(port)))

    def down():
        try:
            while True:
                d = back.recv(16384)
                if not d:
                    break
                conn.sendall(w.seal(23, d))
            conn.sendall(w.seal(21, b"\x01\x00"))
            conn.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    t = threading.Thread(target=down, daemon=True)
    t.start()
    try:
        while True:
            rec = recs.read()
            if rec is None:
                break
            typ, data = r.open(rec)
            if typ == 23:
                report["app_bytes"] += len(data)
                back.sendall(data)
            elif typ == 21:
                report["alert"] = data[-1]
                break
        back.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    t.join(30)
    back.close()


def load_keys(path):
    lines = open(path).read().strip().splitlines()
    if lines[0] != "-----BEGIN ECH KEYS-----" or lines[-1] != "-----END ECH KEYS-----":
        raise ValueError("not an ECH KEYS block")
    data = base64.b64decode("".join(lines[1:-1]))
    keys = []
    while data:
        n = struct.unpack(">H", data[:2])[0]
        priv, data = data[2:2 + n], data[2 + n:]
        n = struct.unpack(">H", data[:2])[0]
        config, data = data[2:2 + n], data[2 + n:]
        keys.append((priv, config))
    return keys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--ech-key", default="")
    ap.add_argument("--ech-config", default="")
    ap.add_argument("--ech-keys", default="")
    ap.add_argument("--outer-cert", default="")
    ap.add_argument("--outer-key", default="")
    ap.add_argument("--mode", choices=["accept", "reject", "keys"], required=True)
    ap.add_argument("--retry", default="")
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--report", required=True)
    ap.add_argument("--forward", default="", help="host:port to relay the application data to")
    args = ap.parse_args()
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", args.port))
    s.listen(4)
    lock = threading.Lock()

    def one(conn):
        report = {}
        try:
            serve(conn, args, report)
        except Exception as e:
            report["error"] = repr(e)
        finally:
            conn.close()
            with lock, open(args.report, "a") as f:
                f.write(json.dumps(report) + "\n")

    while True:
        conn, _ = s.accept()
        if args.forward:  # relayed connections run side by side
            threading.Thread(target=one, args=(conn,), daemon=True).start()
        else:
            one(conn)


if __name__ == "__main__":
    main()
