#!/usr/bin/env bash
# iperf3 single-stream throughput on loopback, in one run:
#   vmess:  our mixed port -> our vmess outbound (aes-128-gcm, tcp, AEAD header) -> v2ray server,
#           against v2ray's own client (socks inbound -> vmess outbound) -> the same v2ray server;
#   trojan: our mixed port -> our trojan outbound (TLS, our test CA) -> trojan server,
#           against trojan's own client (its SOCKS5 port) -> the same trojan server.
# Each is measured upload (iperf3 client to server) and download (-R); client CPU is read from
# /proc for the client process over its own run (user + system ticks).
# Usage: bench/vmess_trojan/run.sh [build dir] [seconds]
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

# Our client: the bench binary serving the entry; prints its mixed port.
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

# ---- trojan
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
