#!/usr/bin/env bash
# Runs the QUIC benchmarks and, in the same session, OpenSSL's own figures for the same AEADs
# over the same message size (1200 bytes) as the outside reference.
set -euo pipefail
cd "$(dirname "$0")/../.."
bin="${1:-build/default/bench/bench_quic}"
"$bin" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
for c in aes-128-gcm aes-256-gcm chacha20-poly1305; do
  openssl speed -evp "$c" -bytes 1200 -seconds 2 2>/dev/null | tail -1
done
