#!/usr/bin/env bash
# One bulk stream on loopback (bench_quic_stream): the ngtcp2 examples as the reference and our
# endpoint, in the same run. Given a second binary (the same benchmark built from an earlier
# tree), both are run twice, alternating, so that before and after meet the same load.
set -euo pipefail
cd "$(dirname "$0")/../.."
bin="${1:-build/default/bench/bench_quic_stream}"
before="${2:-}"
args=(--benchmark_counters_tabular=true)
if [[ -z "$before" ]]; then
  exec "$bin" "${args[@]}"
fi
for round in 1 2; do
  echo "== before, round $round"
  "$before" "${args[@]}" 2>/dev/null
  echo "== after, round $round"
  "$bin" "${args[@]}" 2>/dev/null
done
