#!/usr/bin/env bash
# Ten idle seconds of one QUIC connection (our client and our listener in one process,
# bench_quic_idle): `perf stat` over ten seconds, then `strace -c -f` over the next ten, both
# attached once the handshake's timers have run out; the process's context switches and CPU time
# from /proc over the same windows; and the timer expiries the connection counted.
set -euo pipefail
cd "$(dirname "$0")/../.."
bin="${1:-build/default/bench/bench_quic_idle}"
out="$(mktemp)"
trap 'rm -f "$out" "$out.strace"' EXIT
"$bin" 25 >"$out" &
prog=$!
until grep -q '^idle ' "$out"; do sleep 0.1; done
pid="$(awk '/^idle /{print $2}' "$out")"

proc() {  # voluntary and involuntary context switches, user+system clock ticks
  local sw; sw="$(awk '/ctxt_switches/{s += $2} END {print s}' /proc/"$pid"/task/*/status)"
  echo "$sw $(awk '{print $14 + $15}' /proc/"$pid"/stat)"
}
read -r sw0 t0 <<<"$(proc)"
# "<not counted>" means the process never ran in the window.
perf stat -e task-clock,context-switches,cpu-migrations,page-faults -p "$pid" -- sleep 10
read -r sw1 t1 <<<"$(proc)"
echo "/proc, first ten seconds: $((sw1 - sw0)) context switches, $((t1 - t0)) clock ticks of CPU"
timeout -s INT 10 strace -c -f -p "$pid" -o "$out.strace" || true
if grep -q total "$out.strace"; then cat "$out.strace"; else echo "strace -c: no system calls"; fi
wait "$prog"
cat "$out"
