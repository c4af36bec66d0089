#!/usr/bin/env bash
# iperf3 single-stream throughput on loopback through a Shadowsocks server (ss-server), entered
# once through our mixed port and ss outbound and once through ss-local, in the same run, for each
# method given (default: aes-128-gcm, aes-256-gcm and chacha20-ietf-poly1305); a direct run for
# reference. Each method is measured upload (iperf3 client to server) and download (-R), with the
# client's CPU (user + system ticks from /proc) per byte against ss-local's. With STRACE=1 (the
# default; STRACE=0 skips it), one more fixed 256 MiB transfer per client and direction counts
# its system calls per MiB (strace -c on every thread of the client process).
# Usage: bench/outbound/run.sh [build dir] [seconds] [methods...]
set -euo pipefail
build=${1:-build/default}
secs=${2:-5}
shift $(( $# > 2 ? 2 : $# ))
methods=("$@")
[[ ${#methods[@]} -gt 0 ]] || methods=(aes-128-gcm aes-256-gcm chacha20-ietf-poly1305)
bin="$build/bench/bench_outbound"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }
conf() {
  printf 'strict_chain\nquiet_mode\n[ProxyList]\nsocks5 127.0.0.1 %s\n' "$1" >"$work/pc-$1.conf"
  echo "$work/pc-$1.conf"
}
rate() {  # Gbit/s received, from iperf3's JSON
  python3 -c 'import json,sys; print("%.2f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e9))'
}
through() {  # proxy port [iperf3 options...]
  local port=$1
  shift
  proxychains4 -q -f "$(conf "$port")" iperf3 -c 127.0.0.1 -p "$iperf_port" -t "$secs" -J "$@" | rate
}
syscalls_per_mib() {  # client pid, proxy port, [-R]: system calls of the client per MiB moved
  local out="$work/strace-$1${3:-}"
  # shellcheck disable=SC2046
  strace -c -f -o "$out" $(ls "/proc/$1/task" | sed 's/^/-p /') 2>/dev/null &
  local tracer=$!
  sleep 0.5
  proxychains4 -q -f "$(conf "$2")" iperf3 -c 127.0.0.1 -p "$iperf_port" -n 256M ${3:-} >/dev/null
  kill -INT "$tracer"
  wait "$tracer" 2>/dev/null || true
  awk '$NF == "total" {print int($(NF-2) / 256)}' "$out"
}
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # user + system clock ticks of a process

iperf_port=$(free_port)
iperf3 -s -B 127.0.0.1 -p "$iperf_port" >/dev/null 2>&1 &
pids+=($!)
wait_port "$iperf_port"
direct=$(iperf3 -c 127.0.0.1 -p "$iperf_port" -t "$secs" -J | rate)
echo "iperf3 single stream, ${secs}s, direct: $direct Gbit/s"

n=0
for m in "${methods[@]}"; do
  n=$((n + 1))
  server=$(free_port)
  ss-server -s 127.0.0.1 -p "$server" -k bench-secret -m "$m" >/dev/null 2>&1 &
  server_pid=$!
  pids+=($!)
  wait_port "$server"
  local_port=$(free_port)
  ss-local -s 127.0.0.1 -p "$server" -b 127.0.0.1 -l "$local_port" -k bench-secret -m "$m" \
    >/dev/null 2>&1 &
  local_pid=$!
  pids+=($!)
  wait_port "$local_port"
  mkfifo "$work/hold$n"
  "$bin" serve "$server" "$m" bench-secret <"$work/hold$n" >"$work/port$n" &
  our_pid=$!
  pids+=($!)
  exec {hold}>"$work/hold$n"
  for _ in $(seq 200); do [[ -s "$work/port$n" ]] && break; sleep 0.05; done
  ours=$(head -1 "$work/port$n")
  wait_port "$ours"
  hz=$(getconf CLK_TCK)
  for dir in upload download; do
    opt=()
    [[ $dir == download ]] && opt=(-R)
    t0=$(cpu "$server_pid"); u0=$(cpu "$our_pid")
    o=$(through "$ours" "${opt[@]}")
    t1=$(cpu "$server_pid"); u1=$(cpu "$our_pid"); v1=$(cpu "$local_pid")
    l=$(through "$local_port" "${opt[@]}")
    t2=$(cpu "$server_pid"); v2=$(cpu "$local_pid")
    echo "$m $dir: ours (mixed port -> ss outbound -> ss-server) $o Gbit/s | ss-local -> ss-server $l Gbit/s"
    python3 -c "o,l=$o,$l; a,b=($t1-$t0)/($hz*$secs),($t2-$t1)/($hz*$secs); c,d=($u1-$u0)/($hz*$secs),($v2-$v1)/($hz*$secs); print('  ours/ss-local %.2f; ss-server busy %.0f%% / %.0f%% of one core; client side busy: ours %.0f%%, ss-local %.0f%%; client CPU per byte ours/ss-local %.2f' % (o/l, 100*a, 100*b, 100*c, 100*d, (c/o)/(d/l)))"
  done
  if [[ ${STRACE:-1} == 1 ]]; then
    echo "  system calls per MiB uploaded: ours $(syscalls_per_mib "$our_pid" "$ours"), ss-local $(syscalls_per_mib "$local_pid" "$local_port")"
    echo "  system calls per MiB downloaded: ours $(syscalls_per_mib "$our_pid" "$ours" -R), ss-local $(syscalls_per_mib "$local_pid" "$local_port" -R)"
  fi
  exec {hold}>&-
done
