#!/usr/bin/env bash
# iperf3 single-stream throughput on loopback, in one run:
#   vmess:  our mixed port -> our vmess outbound (aes-128-gcm, AEAD header; over tcp, then over a
#           websocket with TLS) -> v2ray server, against v2ray's own client (socks inbound ->
#           vmess outbound, same transport) -> the same v2ray server;
#   trojan: our mixed port -> our trojan outbound (TLS, our test CA) -> trojan server,
#           against trojan's own client (its SOCKS5 port) -> the same trojan server.
# Each is measured upload (iperf3 client to server) and download (-R); client CPU is read from
# /proc for the client process over its own run (user + system ticks).
# Usage: bench/vmess_trojan/run.sh [build dir] [seconds]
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
# ---- vmess
user=b831381d-6324-4d53-ad4f-8cda48b30811
vs=$(free_port)
cat >"$work/v2ray-server.json" <<J
{"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":$vs,"protocol":"vmess",
 "settings":{"clients":[{"id":"$user","alterId":0}]}}],"outbounds":[{"protocol":"freedom"}]}
J
v2ray -config "$work/v2ray-server.json" >/dev/null 2>&1 &
vs_pid=$!
pids+=($!)
vc=$(free_port)
cat >"$work/v2ray-client.json" <<J
{"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":$vc,"protocol":"socks",
 "settings":{"udp":false}}],"outbounds":[{"protocol":"vmess","settings":{"vnext":[{"address":
 "127.0.0.1","port":$vs,"users":[{"id":"$user","alterId":0,"security":"aes-128-gcm"}]}]}}]}
J
v2ray -config "$work/v2ray-client.json" >/dev/null 2>&1 &
vc_pid=$!
pids+=($!)
wait_port "$vs"
wait_port "$vc"
ours vmess "{\"name\":\"v\",\"type\":\"vmess\",\"server\":\"127.0.0.1\",\"port\":$vs,\"uuid\":\"$user\",\"alterId\":0,\"cipher\":\"aes-128-gcm\"}"
compare "vmess aes-128-gcm tcp" "$our_pid" "$our_port" v2ray "$vc_pid" "$vc" "$vs_pid"

# ---- vmess over a websocket with TLS (our client checks the certificate against the run's CA,
# v2ray's client skips the check)
ws_tls="\"network\":\"ws\",\"wsSettings\":{\"path\":\"/b\"},\"security\":\"tls\""
vws=$(free_port)
cat >"$work/v2ray-server-ws.json" <<J
{"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":$vws,"protocol":"vmess",
 "settings":{"clients":[{"id":"$user","alterId":0}]},"streamSettings":{$ws_tls,"tlsSettings":
 {"certificates":[{"certificateFile":"$certs/leaf.pem","keyFile":"$certs/leaf.key"}]}}}],
 "outbounds":[{"protocol":"freedom"}]}
J
v2ray -config "$work/v2ray-server-ws.json" >/dev/null 2>&1 &
vws_pid=$!
pids+=($!)
vwc=$(free_port)
cat >"$work/v2ray-client-ws.json" <<J
{"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":$vwc,"protocol":"socks",
 "settings":{"udp":false}}],"outbounds":[{"protocol":"vmess","settings":{"vnext":[{"address":
 "127.0.0.1","port":$vws,"users":[{"id":"$user","alterId":0,"security":"aes-128-gcm"}]}]},
 "streamSettings":{$ws_tls,"tlsSettings":{"serverName":"localhost","allowInsecure":true}}}]}
J
v2ray -config "$work/v2ray-client-ws.json" >/dev/null 2>&1 &
vwc_pid=$!
pids+=($!)
wait_port "$vws"
wait_port "$vwc"
ours vmess-ws "{\"name\":\"v\",\"type\":\"vmess\",\"server\":\"127.0.0.1\",\"port\":$vws,\"uuid\":\"$user\",\"alterId\":0,\"cipher\":\"aes-128-gcm\",\"network\":\"ws\",\"tls\":true,\"servername\":\"localhost\",\"ws-opts\":{\"path\":\"/b\"}}" "$certs/ca.pem"
compare "vmess aes-128-gcm ws+tls" "$our_pid" "$our_port" v2ray "$vwc_pid" "$vwc" "$vws_pid"

# ---- trojan
ts=$(free_port)
cat >"$work/trojan-server.json" <<J
{"run_type":"server","local_addr":"127.0.0.1","local_port":$ts,"remote_addr":"127.0.0.1",
 "remote_port":9,"password":["bench-secret"],"log_level":3,"ssl":{"cert":"$certs/leaf.pem",
 "key":"$certs/leaf.key","alpn":["http/1.1"]}}
J
trojan -c "$work/trojan-server.json" >/dev/null 2>&1 &
ts_pid=$!
pids+=($!)
tc=$(free_port)
cat >"$work/trojan-client.json" <<J
{"run_type":"client","local_addr":"127.0.0.1","local_port":$tc,"remote_addr":"127.0.0.1",
 "remote_port":$ts,"password":["bench-secret"],"log_level":3,"ssl":{"verify":true,
 "verify_hostname":true,"cert":"$certs/ca.pem","sni":"localhost","alpn":["h2","http/1.1"]}}
J
trojan -c "$work/trojan-client.json" >/dev/null 2>&1 &
tc_pid=$!
pids+=($!)
wait_port "$ts"
wait_port "$tc"
ours trojan "{\"name\":\"t\",\"type\":\"trojan\",\"server\":\"127.0.0.1\",\"port\":$ts,\"password\":\"bench-secret\",\"sni\":\"localhost\"}" "$certs/ca.pem"
compare "trojan tls" "$our_pid" "$our_port" trojan "$tc_pid" "$tc" "$ts_pid"
