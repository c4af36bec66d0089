#!/usr/bin/env bash
# iperf3 single-stream throughput on loopback: direct, through proxychains4 on our mixed port, and
# through proxychains4 on microsocks, in the same run; then memory per idle proxied connection.
# Usage: bench/listener/run.sh [build dir] [seconds] [idle connections]
set -euo pipefail
build=${1:-build/default}
secs=${2:-5}
idle=${3:-10000}
bin="$build/bench/bench_listener"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

iperf_port=$(free_port)
iperf3 -s -B 127.0.0.1 -p "$iperf_port" >/dev/null 2>&1 &
pids+=($!)
wait_port "$iperf_port"

mkfifo "$work/hold"
"$bin" serve <"$work/hold" >"$work/port" &
pids+=($!)
exec 4>"$work/hold"
for _ in $(seq 200); do [[ -s "$work/port" ]] && break; sleep 0.05; done
ours=$(head -1 "$work/port")

micro=$(free_port)
microsocks -i 127.0.0.1 -p "$micro" >/dev/null 2>&1 &
pids+=($!)
wait_port "$micro"

conf() {
  printf 'strict_chain\nquiet_mode\n[ProxyList]\nsocks5 127.0.0.1 %s\n' "$1" >"$work/pc-$1.conf"
  echo "$work/pc-$1.conf"
}
rate() {  # Gbit/s received, from iperf3's JSON
  python3 -c 'import json,sys; print("%.2f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e9))'
}

direct=$(iperf3 -c 127.0.0.1 -p "$iperf_port" -t "$secs" -J | rate)
mixed=$(proxychains4 -q -f "$(conf "$ours")" iperf3 -c 127.0.0.1 -p "$iperf_port" -t "$secs" -J | rate)
ms=$(proxychains4 -q -f "$(conf "$micro")" iperf3 -c 127.0.0.1 -p "$iperf_port" -t "$secs" -J | rate)
echo "iperf3 single stream, ${secs}s, Gbit/s: direct $direct | mixed port $mixed | microsocks $ms"
python3 -c "d,m,s=$direct,$mixed,$ms; print('mixed/direct %.2f, mixed/microsocks %.2f' % (m/d, m/s))"
exec 4>&-

"$bin" idle "$idle" || echo "idle: fewer than $idle connections (descriptor limit $(ulimit -Hn))"
