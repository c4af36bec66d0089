#!/usr/bin/env python3
"""Runs bench_shadowsocks next to `openssl speed -evp` for the same primitives.

Each pair is measured in alternating rounds (the machine is shared, so the best of the rounds is
kept for both sides) and printed as a Markdown table in decimal MB/s.
Usage: compare.py BUILD_DIR [ROUNDS]
"""
import json
import subprocess
import sys

build = sys.argv[1]
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
bench = f"{build}/bench/bench_shadowsocks"

# (our benchmark, openssl cipher, extra openssl flags)
PAIRS = [
    ("BM_AeadSeal/aes_128_gcm", "aes-128-gcm", []),
    ("BM_AeadOpen/aes_128_gcm", "aes-128-gcm", ["-decrypt"]),
    ("BM_AeadSeal/aes_192_gcm", "aes-192-gcm", []),
    ("BM_AeadSeal/aes_256_gcm", "aes-256-gcm", []),
    ("BM_AeadOpen/aes_256_gcm", "aes-256-gcm", ["-decrypt"]),
    ("BM_AeadSeal/aes_128_ccm", "aes-128-ccm", []),
    ("BM_AeadSeal/aes_256_ccm", "aes-256-ccm", []),
    ("BM_AeadSeal/chacha20_poly1305", "chacha20-poly1305", []),
    ("BM_AeadOpen/chacha20_poly1305", "chacha20-poly1305", ["-decrypt"]),
    ("BM_AeadSeal/xchacha20_poly1305", "chacha20-poly1305", []),
    ("BM_Stream/aes_128_ctr", "aes-128-ctr", []),
    ("BM_Stream/aes_256_ctr", "aes-256-ctr", []),
    ("BM_Stream/aes_128_cfb", "aes-128-cfb", []),
    ("BM_Stream/aes_256_cfb", "aes-256-cfb", []),
    ("BM_Stream/chacha20_ietf", "chacha20", []),
    ("BM_Stream/xchacha20", "chacha20", []),
]


def ours(name):
    out = subprocess.run([bench, f"--benchmark_filter=^{name}$", "--benchmark_min_time=0.5",
                          "--benchmark_format=json"], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)["benchmarks"][0]["bytes_per_second"] / 1e6


def openssl(cipher, flags, aead=False):
    cmd = ["openssl", "speed", "-evp", cipher, "-bytes", "16384", "-seconds", "1"] + flags
    if aead:
        cmd.append("-aead")
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    last = [l for l in out.splitlines() if l.strip()][-1]
    return float(last.split()[-1].rstrip("k")) * 1000 / 1e6


print("| ours | MB/s | reference | MB/s | ratio | `-aead` MB/s | ratio |")
print("|---|---|---|---|---|---|---|")
for name, cipher, flags in PAIRS:
    best_ours = best_ref = best_aead = 0.0
    is_aead = "Aead" in name
    for _ in range(rounds):
        best_ours = max(best_ours, ours(name))
        best_ref = max(best_ref, openssl(cipher, flags))
        if is_aead and "ccm" not in cipher:
            best_aead = max(best_aead, openssl(cipher, flags, aead=True))
    ref = f"`openssl speed -evp {cipher}{' ' + ' '.join(flags) if flags else ''}`"
    aead_cols = (f"{best_aead:.0f} | {best_ours / best_aead:.0%}" if best_aead else "– | –")
    print(f"| `{name}` | {best_ours:.0f} | {ref} | {best_ref:.0f} | {best_ours / best_ref:.0%} "
          f"| {aead_cols} |", flush=True)
