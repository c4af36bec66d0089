#!/usr/bin/env bash
# Uploads through the real VeloraCore over a veth link between two network namespaces that this
# script makes (A: the client core and curl; B: the server side), with delay, loss and a rate on
# the link, each comparison in the same run with the same core binary:
#   sq:   a core in B with a shadowquic listener, a core in A with the shadowquic outbound and a
#         mixed port; curl posts UPLOAD_MIB (64) MiB to the upload server in B over 50 ms each way.
#         "held": the listener given recv-window-conn 1572864 and recv-window 6710886 (a window
#         given is both the first and the largest); "grown": both unset (the windows grow to
#         15,728,640 / 67,108,864).
#   tuic: the same with the tuic listener and outbound (the listener has no window options: its
#         default windows only).
#   wg:   the wireguard outbound (our device and user-space IP stack, "mips", with cubic, bbr or
#         bbr3) against wireguard-go in B; curl posts WG_MIB (32) MiB to the upload server on the
#         tunnel address; the link at 20 Mbit/s, 25 ms each way, with no loss and with 1 % loss
#         each way.
# Rounds alternate the variants (held, grown, ...), RUNS (3) rounds each. Prints one line per
# upload (MB/s decimal, or Mbit/s for wg) and the load average before each.
#
# The link: the kernel here has no netem, so delay and loss come from linkdelay.py, which holds
# each packet arriving on the veth in an NFQUEUE (iptables-legacy raw PREROUTING) for the delay
# and drops the lost ones; the rate is a tbf on each veth's egress (burst 1600 bytes, so every
# segmented send is split into datagrams before it; queue TBF_LIMIT bytes, about one bandwidth-
# delay product).
# Needs root, iptables-legacy, tc, curl, python3, openssl; wireguard-go and wg for wg.
# Usage: bench/nslink/run.sh [build dir] [sq tuic wg ...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build/default}
shift || true
what=${*:-sq tuic wg}
runs=${RUNS:-3}
need=(ip tc iptables-legacy curl python3 openssl)
[[ " $what " == *" wg "* ]] && need+=(wg wireguard-go)
for c in "${need[@]}"; do
  command -v "$c" >/dev/null || { echo "needs $c (iptables-legacy: Debian package iptables)" >&2; exit 1; }
done
core_bin=$(realpath "$build/../bin/VeloraCore" 2>/dev/null || true)
[[ -x "$core_bin" ]] || core_bin=$(realpath "${VELORA_BIN_DIR:-build/bin}/VeloraCore")
[[ -x "$core_bin" ]] || { echo "no VeloraCore binary" >&2; exit 1; }
work=$(mktemp -d)
A=nsl-a-$$
B=nsl-b-$$
wgdev=wgnsl$$
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  ip netns del "$A" 2>/dev/null || true
  ip netns del "$B" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
INA="ip netns exec $A"
INB="ip netns exec $B"
export WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1

ip netns add "$A"
ip netns add "$B"
ip -n "$A" link add e0 type veth peer name s0 netns "$B"
ip -n "$A" link set lo up
ip -n "$B" link set lo up
ip -n "$A" addr add 10.205.0.1/24 dev e0
ip -n "$B" addr add 10.205.0.2/24 dev s0
ip -n "$A" link set e0 up
ip -n "$B" link set s0 up
$INA iptables-legacy -t raw -A PREROUTING -i e0 -j NFQUEUE --queue-num 0
$INB iptables-legacy -t raw -A PREROUTING -i s0 -j NFQUEUE --queue-num 0

delay_pids=()
# link delay-ms-each-way loss-fraction rate (e.g. 20mbit, or "" for none)
link() {
  local d=$1 l=$2 r=$3
  for p in "${delay_pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  delay_pids=()
  tc -n "$A" qdisc del dev e0 root 2>/dev/null || true
  tc -n "$B" qdisc del dev s0 root 2>/dev/null || true
  if [[ -n "$r" ]]; then
    tc -n "$A" qdisc add dev e0 root tbf rate "$r" burst 1600 limit "${TBF_LIMIT:-131072}"
    tc -n "$B" qdisc add dev s0 root tbf rate "$r" burst 1600 limit "${TBF_LIMIT:-131072}"
  fi
  $INA python3 "$here/linkdelay.py" 0 "$d" "$l" >>"$work/delay-a.log" 2>&1 &
  delay_pids+=($!)
  $INB python3 "$here/linkdelay.py" 0 "$d" "$l" >>"$work/delay-b.log" 2>&1 &
  delay_pids+=($!)
  sleep 0.3
  echo "link: ${d} ms each way, loss $l each way, rate ${r:-none}"
}
stop_delay() {
  for p in "${delay_pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  delay_pids=()
}

# core ns home -> pid of the driver (core.py) once the core's listeners are up
start_core() {
  local ns=$1 home=$2
  rm -f "$home/ready"
  ip netns exec "$ns" python3 "$here/core.py" "$core_bin" "$home" >"$home/ready" 2>"$home/driver.err" &
  local p=$!
  for _ in $(seq 200); do
    grep -q ready "$home/ready" 2>/dev/null && { core_pid=$p; return 0; }
    kill -0 "$p" 2>/dev/null || break
    sleep 0.05
  done
  echo "core in $ns did not start:" >&2
  cat "$home/driver.err" "$home/core.err" >&2 || true
  return 1
}
stop_core() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

load() { cut -d' ' -f1-3 /proc/loadavg; }
# upload host:port file: "MB/s Mbit/s" of curl's upload through the client core's mixed port
upload() {
  local out digest sent took
  out=$($INA curl -s -m "${CURL_LIMIT:-400}" -H 'Expect:' -x http://127.0.0.1:7890 "http://$1/up" \
    --data-binary @"$2" -w '\n%{size_upload} %{time_total}')
  read -r digest <<<"$(head -1 <<<"$out")"
  read -r sent took <<<"$(tail -1 <<<"$out")"
  if [[ "$digest" != "$(cat "$2.sha256")" ]]; then
    echo "upload failed or altered: $out" >&2
    echo "failed failed"
    return
  fi
  python3 -c "s,t=$sent,$took; print('%.2f %.2f' % (s/t/1e6, s*8/t/1e6))"
}
mkfile() {  # path MiB
  head -c "$(($2 << 20))" /dev/urandom >"$1"
  sha256sum "$1" | cut -d' ' -f1 >"$1.sha256"
}

$INB python3 "$here/upload_server.py" 8080 &
pids+=($!)
mkdir -p "$work/a" "$work/b"
echo "core: $core_bin; load average $(load); $(nproc) cores"

quic_rows() {  # kind variants...
  local kind=$1
  shift
  local file="$work/up-$kind.bin"
  mkfile "$file" "${UPLOAD_MIB:-64}"
  local user=6e2d3c4b-5f70-4b8c-9d0e-1f2a3b4c5d6e
  if [[ $kind == sq ]]; then
    printf '%s\n' "mixed-port: 7890" "mode: rule" "log-level: warning" "proxies:" \
      "  - {name: S, type: shadowquic, server: 10.205.0.2, port: 8443, username: bob, password: pw-bob, sni: www.example.org}" \
      "rules: ['MATCH,S']" >"$work/a/config.yaml"
  else
    printf '%s\n' "mixed-port: 7890" "mode: rule" "log-level: warning" "proxies:" \
      "  - {name: T, type: tuic, server: 10.205.0.2, port: 8443, uuid: $user, password: pw, sni: localhost, skip-cert-verify: true, congestion-controller: bbr}" \
      "rules: ['MATCH,T']" >"$work/a/config.yaml"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 -subj /CN=localhost \
      -addext subjectAltName=DNS:localhost -keyout "$work/b/key.pem" -out "$work/b/cert.pem" 2>/dev/null
  fi
  for round in $(seq "$runs"); do
    for v in "$@"; do
      local windows=""
      [[ $v == held ]] && windows=", recv-window-conn: 1572864, recv-window: 6710886"
      if [[ $kind == sq ]]; then
        printf '%s\n' "mode: rule" "log-level: warning" "listeners:" \
          "  - {name: sq-in, type: shadowquic, listen: 10.205.0.2, port: 8443, users: [{username: bob, password: pw-bob}], jls-upstream: {addr: '127.0.0.1:9'}$windows}" \
          "rules: ['IN-NAME,sq-in,DIRECT', 'IN-TYPE,INNER,DIRECT', 'MATCH,DIRECT']" >"$work/b/config.yaml"
      else
        printf '%s\n' "mode: rule" "log-level: warning" "listeners:" \
          "  - {name: tu-in, type: tuic, listen: 10.205.0.2, port: 8443, certificate: cert.pem, private-key: key.pem, users: {$user: pw}}" \
          "rules: ['IN-NAME,tu-in,DIRECT', 'MATCH,DIRECT']" >"$work/b/config.yaml"
      fi
      # Both cores anew for each upload: a new QUIC connection each time.
      start_core "$B" "$work/b"
      local b_core=$core_pid l
      start_core "$A" "$work/a"
      local a_core=$core_pid
      l=$(load)
      read -r mbs mbit <<<"$(upload 127.0.0.1:8080 "$file")"
      echo "$kind $v round $round: $mbs MB/s ($mbit Mbit/s), load $l"
      stop_core "$a_core"
      stop_core "$b_core"
    done
    direct "$file"
  done
}

# The reference over the same link: curl posting the same file straight to the upload server in B
# (the kernel's TCP, its default congestion control), no core in the path.
direct() {
  local l
  l=$(load)
  read -r mbs mbit <<<"$($INA env http_proxy= curl -s -m "${CURL_LIMIT:-400}" -H 'Expect:' \
    "http://10.205.0.2:8080/up" --data-binary @"$1" -w '\n%{size_upload} %{time_total}' |
    tail -1 | python3 -c 'import sys; s,t=map(float,sys.stdin.read().split()); print("%.2f %.2f" % (s/t/1e6, s*8/t/1e6))')"
  echo "reference (kernel TCP $($INA sysctl -n net.ipv4.tcp_congestion_control), no core) round $round: $mbs MB/s ($mbit Mbit/s), load $l"
}
# Packets the link's queues lost for want of room (not the loss asked for): per namespace,
# queue_dropped (queue full) and user_dropped (netlink buffer full).
queue_drops() {
  for ns in "$A" "$B"; do
    ip netns exec "$ns" awk -v ns="$ns" '{print "  " ns ": queue full " $6 ", netlink full " $7 ", packets " $8}' /proc/net/netfilter/nfnetlink_queue
  done
}

wg_rows() {  # loss
  local file="$work/up-wg.bin"
  [[ -f $file ]] || mkfile "$file" "${WG_MIB:-32}"
  link 25 "$1" 20mbit
  for round in $(seq "$runs"); do
    for cc in ${WG_CC:-cubic bbr bbr3}; do
      printf '%s\n' "mixed-port: 7890" "mode: rule" "log-level: warning" "proxies:" \
        "  - {name: wg, type: wireguard, server: 10.205.0.2, port: 51820, ip: 10.79.0.2, private-key: \"$wg_priv\", public-key: \"$wg_srv_pub\", udp: true, mtu: 1420, ip-stack: {mode: mips, congestion-controller: $cc}}" \
        "rules: ['MATCH,wg']" >"$work/a/config.yaml"
      start_core "$A" "$work/a"
      local a_core=$core_pid l
      l=$(load)
      read -r mbs mbit <<<"$(upload 10.79.0.1:8080 "$file")"
      echo "wg $cc loss $1 round $round: $mbit Mbit/s, load $l"
      stop_core "$a_core"
    done
    direct "$file"
  done
  queue_drops
}

for w in $what; do
  case $w in
    sq)
      link 50 0 ""
      quic_rows sq held grown
      queue_drops
      ;;
    tuic)
      link 50 0 ""
      quic_rows tuic default
      queue_drops
      ;;
    wg)
      wg_priv=$(wg genkey)
      srv_priv=$(wg genkey)
      wg_srv_pub=$(echo "$srv_priv" | wg pubkey)
      echo "$srv_priv" >"$work/wg.key"
      $INB wireguard-go -f "$wgdev" >"$work/wg.log" 2>&1 &
      pids+=($!)
      for _ in $(seq 50); do ip -n "$B" link show "$wgdev" >/dev/null 2>&1 && break; sleep 0.1; done
      $INB wg set "$wgdev" listen-port 51820 private-key "$work/wg.key" peer "$(echo "$wg_priv" | wg pubkey)" allowed-ips 10.79.0.2/32
      ip -n "$B" addr add 10.79.0.1/24 dev "$wgdev"
      ip -n "$B" link set "$wgdev" mtu 1420 up
      wg_rows 0
      wg_rows 0.01
      ;;
  esac
done
stop_delay
echo "link delay programs (A then B, per link setting):"
sed 's/^/  /' "$work/delay-a.log" "$work/delay-b.log"
