#!/usr/bin/env bash
# iperf3 single-stream throughput through WireGuard between two network namespaces, in one run:
#   ours:      iperf3 -> (proxychains4) our mixed port -> our wireguard outbound (our device and
#              IP stack) -> wireguard-go in the server namespace -> iperf3 server there;
#   reference: iperf3 -> kernel routing -> wireguard-go in the client namespace -> wireguard-go in
#              the server namespace -> the same iperf3 server.
# Upload and download (-R); client CPU (user + system ticks of our process, resp. the client-side
# wireguard-go) over each run. Needs root, wireguard-go, wg, iperf3, proxychains4.
# Usage: bench/wireguard/run.sh [build dir] [seconds]; ROUNDS=n repeats both directions n times
# (ours and the reference back to back in each), for a shared machine whose load moves.
# TRACE=1: after each run of ours, the stack's sender trace of it (a line a second).
# The kernel's TCP senders (the reference's client in upload; the iperf3 server in download, for
# ours and the reference alike) use the system's default congestion control, printed first;
# REF_CC=name gives them that one instead (iperf3 -C). Ours in upload is our stack's sender.
set -euo pipefail
build=${1:-build/default}
secs=${2:-5}
bin="$(realpath "$build/bench/bench_vmess_trojan")"
work=$(mktemp -d)
cli=vwb-cli-$$
srv=vwb-srv-$$
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.3
  ip netns del "$cli" 2>/dev/null || true
  ip netns del "$srv" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
C="ip netns exec $cli"
S="ip netns exec $srv"
export WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1

ip netns add "$cli"
ip netns add "$srv"
ip -n "$cli" link add e0 type veth peer name s0 netns "$srv"
ip -n "$cli" link set lo up
ip -n "$srv" link set lo up
ip -n "$cli" addr add 10.203.0.1/24 dev e0
ip -n "$srv" addr add 10.203.0.2/24 dev s0
ip -n "$cli" link set e0 up
ip -n "$srv" link set s0 up

key() { wg genkey; }
pub() { echo "$1" | wg pubkey; }
ours_priv=$(key); ref_priv=$(key); srv0_priv=$(key); srv1_priv=$(key)
echo "$srv0_priv" >"$work/s0.key"; echo "$srv1_priv" >"$work/s1.key"; echo "$ref_priv" >"$work/r.key"

wgo() {  # netns dev
  ip netns exec "$1" wireguard-go -f "$2" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do ip -n "$1" link show "$2" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
# Server side: wgs0 for our outbound, wgs1 for the reference client.
wgo "$srv" wgs0
wgo "$srv" wgs1
wgo "$cli" wgr0
srv0_pid=${pids[0]}; srv1_pid=${pids[1]}; ref_pid=${pids[2]}
$S wg set wgs0 listen-port 51820 private-key "$work/s0.key" peer "$(pub "$ours_priv")" allowed-ips 10.77.0.2/32
$S wg set wgs1 listen-port 51821 private-key "$work/s1.key" peer "$(pub "$ref_priv")" allowed-ips 10.78.0.2/32
$C wg set wgr0 private-key "$work/r.key" peer "$(pub "$srv1_priv")" allowed-ips 10.78.0.0/24 endpoint 10.203.0.2:51821
ip -n "$srv" addr add 10.77.0.1/24 dev wgs0
ip -n "$srv" addr add 10.78.0.1/24 dev wgs1
ip -n "$cli" addr add 10.78.0.2/24 dev wgr0
for d in "$srv wgs0" "$srv wgs1" "$cli wgr0"; do set -- $d; ip -n "$1" link set "$2" mtu 1420 up; done

$S iperf3 -s -p 5201 >/dev/null 2>&1 &
pids+=($!)
sleep 0.5

mkfifo "$work/hold"
[[ -n "${TRACE:-}" ]] && export BENCH_LOG_LEVEL=debug
$C "$bin" serve "{\"name\":\"w\",\"type\":\"wireguard\",\"server\":\"10.203.0.2\",\"port\":51820,\"ip\":\"10.77.0.2\",\"private-key\":\"$ours_priv\",\"public-key\":\"$(pub "$srv0_priv")\",\"mtu\":1420}" \
  <"$work/hold" >"$work/port" &
our_pid=$!
pids+=($!)
exec {hold}>"$work/hold"
for _ in $(seq 200); do [[ -s "$work/port" ]] && break; sleep 0.05; done
port=$(head -1 "$work/port")
printf 'strict_chain\nquiet_mode\n[ProxyList]\nsocks5 127.0.0.1 %s\n' "$port" >"$work/pc.conf"

rate() { python3 -c 'import json,sys; print("%.3f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e9))'; }
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
# UDP receive-buffer overflows in the namespace that receives the tunnel's datagrams.
drops() {
  local ns=$srv
  [[ $dir == download ]] && ns=$cli
  ip netns exec "$ns" nstat -az UdpRcvbufErrors | awk '/UdpRcvbufErrors/ {print $2}'
}
# Warm-up: the first handshake of both tunnels.
$C proxychains4 -q -f "$work/pc.conf" iperf3 -c 10.77.0.1 -t 1 -J >/dev/null || true
$C iperf3 -c 10.78.0.1 -t 1 -J >/dev/null || true
if [[ -n "${PERF_DIR:-}" ]]; then perf record ${PERF_OPTS:--g} -o "$PERF_DIR/perf.data" -p "$our_pid" -- sleep 4 >/dev/null 2>&1 & fi
echo "kernel TCP congestion control: ${REF_CC:-$($S sysctl -n net.ipv4.tcp_congestion_control) (system default)}"
for round in $(seq "${ROUNDS:-1}"); do
for dir in ${DIRS:-upload download}; do
  opt=()
  [[ $dir == download ]] && opt=(-R)
  ref_opt=("${opt[@]}")
  if [[ -n "${REF_CC:-}" ]]; then
    ref_opt+=(-C "$REF_CC")
    [[ $dir == download ]] && opt+=(-C "$REF_CC")
  fi
  t0=$(wc -l <"$work/port")
  u0=$(cpu "$our_pid"); d0=$(drops)
  o=$($C proxychains4 -q -f "$work/pc.conf" iperf3 -c 10.77.0.1 -t "$secs" -J "${opt[@]}" | rate)
  u1=$(cpu "$our_pid"); v1=$(cpu "$ref_pid"); d1=$(drops)
  r=$($C iperf3 -c 10.78.0.1 -t "$secs" -J "${ref_opt[@]}" | rate)
  v2=$(cpu "$ref_pid"); d2=$(drops)
  echo "wireguard $dir: ours $o Gbit/s | wireguard-go client $r Gbit/s"
  if [[ -n "${TRACE:-}" ]]; then tail -n +"$((t0 + 1))" "$work/port" | grep -o 'tcp .*' | sed 's/"$//; s/^/  /' || true; fi
  echo "  datagrams dropped at the receiving namespace's UDP sockets: ours $((d1 - d0)), reference $((d2 - d1))"
  python3 -c "o,r=$o,$r; c,d=($u1-$u0)/($hz*$secs),($v2-$v1)/($hz*$secs); print('  throughput ours/reference %.2f; client busy: ours %.0f%%, wireguard-go %.0f%% of one core; client CPU per byte ours/reference %.2f' % (o/r, 100*c, 100*d, (c/o)/(d/r)))"
done
done
