#!/usr/bin/env bash
# iperf3 single-stream throughput on loopback, in one run, for the HTTP outbound over TLS:
#   ours:      iperf3 -> our mixed port -> our http outbound with `tls: true` (certificate checked
#              against the run's own CA) -> stunnel4 server (TLS terminated) -> tinyproxy (CONNECT)
#              -> iperf3 server;
#   reference: iperf3 -> stunnel4 in client mode (proxychains4 sends the same CONNECT through its
#              plain port) -> the same stunnel4 server -> the same tinyproxy -> the iperf3 server.
# Both clients carry the same bytes (the CONNECT request, then the test stream) through TLS to the
# same server. Each is measured upload and download (-R); client CPU is read from /proc for the
# client process over its own run (user + system ticks). STRACE=1 adds system calls per MiB
# downloaded, PERF_DIR=dir a profile of our client's download (see bench/common/proxy_iperf.sh).
# Usage: bench/http_tls/run.sh [build dir] [seconds]
set -euo pipefail
build=${1:-build/default}
secs=${2:-5}
bin="$build/bench/bench_vmess_trojan"
source "$(dirname "$0")/../common/proxy_iperf.sh"
for p in stunnel4 tinyproxy proxychains4 iperf3; do
  command -v "$p" >/dev/null || { echo "$p is not installed (scripts/deps.txt)"; exit 1; }
done
start_iperf

certs="$work/certs"
mkdir -p "$certs"
(
  cd "$certs"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 -subj /CN=BenchRoot \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj /CN=localhost 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >leaf.ext
  openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 30 \
    -extfile leaf.ext 2>/dev/null
)

# The CONNECT proxy behind the TLS server (no ConnectPort line: every port may be asked for).
tp=$(free_port)
cat >"$work/tinyproxy.conf" <<C
Port $tp
Listen 127.0.0.1
Timeout 600
MaxClients 64
LogLevel Critical
Allow 127.0.0.1
C
tinyproxy -d -c "$work/tinyproxy.conf" >/dev/null 2>&1 &
pids+=($!)

ss=$(free_port)
cat >"$work/stunnel-server.conf" <<C
foreground = yes
pid =
output = /dev/null
[server]
accept = 127.0.0.1:$ss
connect = 127.0.0.1:$tp
cert = $certs/leaf.pem
key = $certs/leaf.key
C
stunnel4 "$work/stunnel-server.conf" >/dev/null 2>&1 &
ss_pid=$!
pids+=($!)

sc=$(free_port)
cat >"$work/stunnel-client.conf" <<C
foreground = yes
pid =
output = /dev/null
[client]
client = yes
accept = 127.0.0.1:$sc
connect = 127.0.0.1:$ss
sni = localhost
verifyChain = yes
CAfile = $certs/ca.pem
checkHost = localhost
C
stunnel4 "$work/stunnel-client.conf" >/dev/null 2>&1 &
sc_pid=$!
pids+=($!)
wait_port "$tp"
wait_port "$ss"
wait_port "$sc"

# The reference's plain port speaks HTTP CONNECT (through the TLS to tinyproxy), ours SOCKS5.
conf() {
  local kind=socks5
  [[ $1 == "$sc" ]] && kind=http
  printf 'strict_chain\nquiet_mode\n[ProxyList]\n%s 127.0.0.1 %s\n' "$kind" "$1" >"$work/pc-$1.conf"
  echo "$work/pc-$1.conf"
}

ours http-tls "{\"name\":\"h\",\"type\":\"http\",\"server\":\"127.0.0.1\",\"port\":$ss,\"tls\":true,\"sni\":\"localhost\"}" "$certs/ca.pem"
compare "http over tls" "$our_pid" "$our_port" stunnel4 "$sc_pid" "$sc" "$ss_pid"
