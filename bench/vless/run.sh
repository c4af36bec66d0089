#!/usr/bin/env bash
# iperf3 single-stream throughput on loopback, in one run, for the vless outbound:
#   tls: our mixed port -> our vless outbound (TCP + TLS, certificate checked against the run's
#        own CA) -> a v2ray VLESS server (TLS), against v2ray's own client (socks inbound -> vless
#        outbound over TLS) -> the same server;
#   ws:  the same over a websocket without TLS;
#   vision: our mixed port -> our vless outbound with the xtls-rprx-vision flow over TLS -> our own
#        VLESS server (the bench binary's vless-server mode; no foreign server speaks the flow),
#        against v2ray's client -> v2ray's server over TLS (the tls case's, again, same run).
# Each is measured upload (iperf3 client to server) and download (-R); client CPU is read from
# /proc for the client process over its own run (user + system ticks). The proxy entry is served
# by the generic bench binary of bench/vmess_trojan (one proxy behind our mixed port).
# Usage: bench/vless/run.sh [build dir] [seconds]
set -euo pipefail
build=${1:-build/default}
secs=${2:-5}
bin="$build/bench/bench_vmess_trojan"
source "$(dirname "$0")/../common/proxy_iperf.sh"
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
user=6c1a3b52-7d0e-4f4c-9a61-2f5b8c0d9e17
tls_stream="\"security\":\"tls\",\"tlsSettings\":{\"certificates\":[{\"certificateFile\":\"$certs/leaf.pem\",\"keyFile\":\"$certs/leaf.key\"}]}"

run_case() {  # name server_stream client_stream our_extra
  local name=$1 sstream=$2 cstream=$3 extra=$4
  local vs vc
  vs=$(free_port)
  cat >"$work/server-$name.json" <<J
{"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":$vs,"protocol":"vless",
 "settings":{"clients":[{"id":"$user"}],"decryption":"none"},"streamSettings":{$sstream}}],
 "outbounds":[{"protocol":"freedom"}]}
J
  v2ray -config "$work/server-$name.json" >/dev/null 2>&1 &
  vs_pid=$!
  pids+=($!)
  vc=$(free_port)
  cat >"$work/client-$name.json" <<J
{"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":$vc,"protocol":"socks",
 "settings":{"udp":false}}],"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":
 "127.0.0.1","port":$vs,"users":[{"id":"$user","encryption":"none"}]}]},"streamSettings":{$cstream}}]}
J
  v2ray -config "$work/client-$name.json" >/dev/null 2>&1 &
  vc_pid=$!
  pids+=($!)
  wait_port "$vs"
  wait_port "$vc"
  ours "$name" "{\"name\":\"v\",\"type\":\"vless\",\"server\":\"127.0.0.1\",\"port\":$vs,\"uuid\":\"$user\"$extra}" "$certs/ca.pem"
  compare "vless $name" "$our_pid" "$our_port" v2ray "$vc_pid" "$vc" "$vs_pid"
  printf -v "${name}_vc_pid" %s "$vc_pid"
  printf -v "${name}_vc" %s "$vc"
  printf -v "${name}_vs_pid" %s "$vs_pid"
}

run_case tls "\"network\":\"tcp\",$tls_stream" \
  "\"network\":\"tcp\",\"security\":\"tls\",\"tlsSettings\":{\"serverName\":\"localhost\",\"allowInsecure\":true}" \
  ",\"tls\":true,\"servername\":\"localhost\""
run_case ws "\"network\":\"ws\",\"wsSettings\":{\"path\":\"/b\"}" \
  "\"network\":\"ws\",\"wsSettings\":{\"path\":\"/b\"}" \
  ",\"network\":\"ws\",\"ws-opts\":{\"path\":\"/b\"}"
tls_client_pid=$tls_vc_pid tls_client_port=$tls_vc tls_server_pid=$tls_vs_pid

# ---- vision, through our own server
ov=$(free_port)
mkfifo "$work/hold-vserver"
"$bin" vless-server "$ov" "$certs/leaf.pem" "$certs/leaf.key" xtls-rprx-vision <"$work/hold-vserver" &
ov_pid=$!
pids+=($!)
exec {vhold}>"$work/hold-vserver"
wait_port "$ov"
ours vision "{\"name\":\"v\",\"type\":\"vless\",\"server\":\"127.0.0.1\",\"port\":$ov,\"uuid\":\"$user\",\"flow\":\"xtls-rprx-vision\",\"tls\":true,\"servername\":\"localhost\"}" "$certs/ca.pem"
compare "vless vision (our server) vs v2ray tls" "$our_pid" "$our_port" v2ray "$tls_client_pid" "$tls_client_port" "$ov_pid" "$tls_server_pid"
