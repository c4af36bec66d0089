#!/usr/bin/env bash
# The VLESS Encryption record layer next to raw AEAD of `openssl speed`, in one run: our seal
# (write) and open (read) of 64 KiB writes in 8,192-byte records, then OpenSSL's AES-256-GCM and
# ChaCha20-Poly1305 over 8,192-byte messages (CPU user time, as both figures are): the plain
# figure streams one context, `-aead` runs the per-message sequence (nonce, AAD, data, tag) that
# a record costs.
# Usage: bench/vless_encryption/run.sh [build dir]
set -euo pipefail
build=${1:-build/default}
"$build/bench/bench_vless_encryption" --benchmark_min_time=1 --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true
for c in aes-256-gcm chacha20-poly1305; do
  openssl speed -evp "$c" -bytes 8192 -seconds 3 2>/dev/null | tail -1
  openssl speed -evp "$c" -decrypt -bytes 8192 -seconds 3 2>/dev/null | tail -1
  openssl speed -aead -evp "$c" -bytes 8192 -seconds 3 2>/dev/null | tail -1
done
