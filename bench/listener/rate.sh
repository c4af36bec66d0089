#!/usr/bin/env bash
# SOCKS5 connections per second through our mixed port and through microsocks, all pinned to the
# same CPUs, in the same run (each connection: greeting, CONNECT to a loopback echo sink, one byte
# each way, close); the clients and the sink run on other CPUs. Two of ours: "ours" is the mixed
# port with a test tunnel that dials and relays directly, "engine" the mixed port in front of the
# engine's tunnel, connection list and DIRECT outbound; each row gives the server's CPU per
# connection from /proc, split into user and system time. Then system calls per connection of each
# server under `strace -c -f` for a fixed number of connections.
# Usage: bench/listener/rate.sh [build dir] [seconds] [rounds] [server CPUs] [client CPUs]
set -euo pipefail
build=${1:-build/default}
secs=${2:-3}
rounds=${3:-3}
server_cpus=${4:-0-7}
client_cpus=${5:-8-31}
clients=64
counted=2000
bin="$build/bench/bench_listener"
work=$(mktemp -d)
pids=()
cleanup() {
  exec 4>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }
cpu_ticks() { awk '{print $14, $15}' /proc/"$1"/stat; }  # user, system

mkfifo "$work/hold"
taskset -c "$server_cpus" "$bin" serve <"$work/hold" >"$work/port" &
ours_pid=$!
pids+=($ours_pid)
taskset -c "$server_cpus" "$bin" serve 0 engine <"$work/hold" >"$work/engine-port" &
engine_pid=$!
pids+=($engine_pid)
exec 4>"$work/hold"
for _ in $(seq 200); do [[ -s "$work/port" && -s "$work/engine-port" ]] && break; sleep 0.05; done
ours=$(head -1 "$work/port")
engine=$(head -1 "$work/engine-port")
micro=$(free_port)
taskset -c "$server_cpus" microsocks -i 127.0.0.1 -p "$micro" >/dev/null 2>&1 &
micro_pid=$!
pids+=($micro_pid)
wait_port "$micro"

one() {  # name pid port
  local u0 s0 u1 s1 out n
  read -r u0 s0 < <(cpu_ticks "$2")
  out=$(taskset -c "$client_cpus" "$bin" rate "$3" "$clients" "$secs")
  read -r u1 s1 < <(cpu_ticks "$2")
  n=$(sed 's/.*(\([0-9]*\) done.*/\1/' <<<"$out")
  python3 -c "t = 1e6 / $(getconf CLK_TCK) / $n; print('%-10s %s; server CPU %.0f us per connection (user %.0f, system %.0f)' % ('$1', '''$out''', ($u1-$u0+$s1-$s0) * t, ($u1-$u0) * t, ($s1-$s0) * t))"
}
echo "connections per second, servers on CPUs $server_cpus, $clients clients on $client_cpus, ${secs}s:"
for _ in $(seq "$rounds"); do
  one ours "$ours_pid" "$ours"
  one engine "$engine_pid" "$engine"
  one microsocks "$micro_pid" "$micro"
done

count() {  # name pid port
  strace -c -f -p "$2" -o "$work/$1.strace" 2>/dev/null &
  local st=$!
  sleep 1
  taskset -c "$client_cpus" "$bin" rate "$3" 16 0 "$counted" >/dev/null
  sleep 0.5
  kill -INT "$st"
  wait "$st" || true
  python3 - "$work/$1.strace" "$1" "$counted" <<'PY'
import sys
rows = {}
for line in open(sys.argv[1]):
    f = line.split()
    if len(f) >= 5 and f[0][0].isdigit() and f[-1] != "total":
        rows[f[-1]] = int(f[3])
n = int(sys.argv[3])
top = ", ".join("%s %.1f" % (k, v / n) for k, v in sorted(rows.items(), key=lambda kv: -kv[1])[:8])
print("%-10s %.1f system calls per connection (%s)" % (sys.argv[2], sum(rows.values()) / n, top))
PY
}
if command -v strace >/dev/null; then
  count ours "$ours_pid" "$ours"
  count engine "$engine_pid" "$engine"
  count microsocks "$micro_pid" "$micro"
fi
