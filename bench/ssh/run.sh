#!/usr/bin/env bash
# iperf3 single-stream throughput on loopback, in one run: our mixed port -> our ssh outbound ->
# sshd's direct-tcpip forwarding, against OpenSSH's own client (ssh -D, its SOCKS port) -> the same
# sshd. Both negotiate chacha20-poly1305@openssh.com and curve25519-sha256 with an ed25519 key.
# Measured upload (iperf3 client to server) and download (-R); client CPU is read from /proc for
# the client process over its own run (user + system ticks). The proxy entry is served by the
# generic `serve` tool of bench/vmess_trojan (any proxy entry behind our mixed port).
# sshd runs as the current user from a temporary directory, in a private mount namespace whose
# /run is that directory (sshd's privilege-separation directory); nothing of the system changes.
# Usage: bench/ssh/run.sh [build dir] [seconds]
set -euo pipefail
build=${1:-build/default}
secs=${2:-5}
bin="$build/bench/bench_vmess_trojan"
source "$(dirname "$0")/../common/proxy_iperf.sh"
start_iperf

mkdir -p "$work/run/sshd"
ssh-keygen -q -t ed25519 -N '' -f "$work/host"
ssh-keygen -q -t ed25519 -N '' -f "$work/id"
cp "$work/id.pub" "$work/authorized_keys"
sp=$(free_port)
cat >"$work/sshd_config" <<C
Port $sp
ListenAddress 127.0.0.1
HostKey $work/host
AuthorizedKeysFile $work/authorized_keys
UsePAM no
StrictModes no
PasswordAuthentication no
PermitRootLogin yes
PidFile none
AllowTcpForwarding yes
C
unshare --mount --propagation private sh -c "mount --bind $work/run /run && exec /usr/sbin/sshd -D -f $work/sshd_config" &
sshd_pid=$!
pids+=($!)
wait_port "$sp"

rp=$(free_port)
ssh -N -D "127.0.0.1:$rp" -i "$work/id" -p "$sp" -o StrictHostKeyChecking=no \
  -o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR "$(id -un)@127.0.0.1" &
ref_pid=$!
pids+=($!)
wait_port "$rp"

key=$(python3 -c 'import json,sys; print(json.dumps(open(sys.argv[1]).read()))' "$work/id")
entry="{\"name\":\"s\",\"type\":\"ssh\",\"server\":\"127.0.0.1\",\"port\":$sp,\"username\":\"$(id -un)\",\"private-key\":$key,\"host-key\":[\"$(cut -d' ' -f1,2 "$work/host.pub")\"]}"
mkfifo "$work/hold"
"$bin" serve "$entry" <"$work/hold" >"$work/port" &
our_pid=$!
pids+=($!)
exec {hold}>"$work/hold"
for _ in $(seq 200); do [[ -s "$work/port" ]] && break; sleep 0.05; done
our_port=$(head -1 "$work/port")
wait_port "$our_port"

for dir in upload download; do
  opt=()
  [[ $dir == download ]] && opt=(-R)
  u0=$(cpu "$our_pid")
  o=$(through "$our_port" "${opt[@]}")
  u1=$(cpu "$our_pid"); v1=$(cpu "$ref_pid")
  r=$(through "$rp" "${opt[@]}")
  v2=$(cpu "$ref_pid")
  echo "ssh chacha20-poly1305 $dir: ours $o Gbit/s | ssh -D $r Gbit/s"
  python3 -c "o,r=$o,$r; c,d=($u1-$u0)/($hz*$secs),($v2-$v1)/($hz*$secs); print('  throughput ours/ssh %.2f; client busy: ours %.0f%%, ssh %.0f%%; client CPU per byte ours/ssh %.2f' % (o/r, 100*c, 100*d, (c/o)/(d/r)))"
done
