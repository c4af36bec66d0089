#!/usr/bin/env bash
# iperf3 single-stream throughput on loopback, in one run, for the vless outbound:
#   tls: our mixed port -> our vless outbound (TCP + TLS, certificate checked against the run's
#        own CA) -> a v2ray VLESS server (TLS), against v2ray's own client (socks inbound -> vless
#        outbound over TLS) -> the same server;
#   ws:  the same over a websocket without TLS.
# Each is measured upload (iperf3 client to server) and download (-R); client CPU is read from
# /proc for the client process over its own run (user + system ticks). The proxy entry is served
# by the generic bench binary of bench/vmess_trojan (one proxy behind our mixed port).
# Usage: bench/vless/run.sh [build dir] [seconds]
set -euo pipefail
build=${1:-build/default}
secs=${2:-5}
bin="$build/bench/bench_vmess_trojan"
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
rate() { python3 -c 'import json,sys; print("%.2f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e9))'; }
through() {  # proxy port [iperf3 options...]
  local port=$1
  shift
  proxychains4 -q -f "$(conf "$port")" iperf3 -c 127.0.0.1 -p "$iperf_port" -t "$secs" -J "$@" | rate
}
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

ours() {  # name entry [ca]
  mkfifo "$work/hold-$1"
  "$bin" serve "$2" ${3:+"$3"} <"$work/hold-$1" >"$work/port-$1" &
  our_pid=$!
  pids+=($!)
  exec {hold}>"$work/hold-$1"
  for _ in $(seq 200); do [[ -s "$work/port-$1" ]] && break; sleep 0.05; done
  our_port=$(head -1 "$work/port-$1")
  wait_port "$our_port"
}

compare() {  # name our_pid our_port ref_name ref_pid ref_port server_pid
  local name=$1 opid=$2 oport=$3 rname=$4 rpid=$5 rport=$6 spid=$7
  for dir in upload download; do
    opt=()
    [[ $dir == download ]] && opt=(-R)
    s0=$(cpu "$spid"); u0=$(cpu "$opid")
    o=$(through "$oport" "${opt[@]}")
    s1=$(cpu "$spid"); u1=$(cpu "$opid"); v1=$(cpu "$rpid")
    r=$(through "$rport" "${opt[@]}")
    s2=$(cpu "$spid"); v2=$(cpu "$rpid")
    echo "$name $dir: ours $o Gbit/s | $rname $r Gbit/s"
    python3 -c "o,r=$o,$r; a,b=($s1-$s0)/($hz*$secs),($s2-$s1)/($hz*$secs); c,d=($u1-$u0)/($hz*$secs),($v2-$v1)/($hz*$secs); print('  throughput ours/$rname %.2f; server busy %.0f%% / %.0f%% of one core; client busy: ours %.0f%%, $rname %.0f%%; client CPU per byte ours/$rname %.2f' % (o/r, 100*a, 100*b, 100*c, 100*d, (c/o)/(d/r)))"
  done
}

iperf_port=$(free_port)
iperf3 -s -B 127.0.0.1 -p "$iperf_port" >/dev/null 2>&1 &
pids+=($!)
wait_port "$iperf_port"
echo "iperf3 single stream, ${secs}s, direct: $(iperf3 -c 127.0.0.1 -p "$iperf_port" -t "$secs" -J | rate) Gbit/s"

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
}

run_case tls "\"network\":\"tcp\",$tls_stream" \
  "\"network\":\"tcp\",\"security\":\"tls\",\"tlsSettings\":{\"serverName\":\"localhost\",\"allowInsecure\":true}" \
  ",\"tls\":true,\"servername\":\"localhost\""
run_case ws "\"network\":\"ws\",\"wsSettings\":{\"path\":\"/b\"}" \
  "\"network\":\"ws\",\"wsSettings\":{\"path\":\"/b\"}" \
  ",\"network\":\"ws\",\"ws-opts\":{\"path\":\"/b\"}"
