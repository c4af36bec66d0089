# Shared harness of the iperf3-through-a-proxy benches (sourced, not run): a work directory with
# cleanup, loopback port helpers, iperf3 through a SOCKS5 port by proxychains4, CPU ticks of a
# process, our bench binary serving one proxy entry behind a mixed port, and the side-by-side
# comparison of our client against a reference client. The sourcing script sets build, secs and
# bin first. PERF_DIR=dir records a call-graph profile of our client over each download;
# STRACE=1 prints both clients' system calls per MiB downloaded.
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do pkill -KILL -P "$p" 2>/dev/null || true; kill "$p" 2>/dev/null || true; done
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
sys_cpu() { awk '{print $15}' "/proc/$1/stat"; }
syscalls_per_mib() {  # client pid, proxy port: the client's system calls per MiB downloaded, by name
  local out="$work/strace-$1"
  # shellcheck disable=SC2046
  strace -c -f -o "$out" $(ls "/proc/$1/task" | sed 's/^/-p /') 2>/dev/null &
  local tracer=$!
  sleep 0.5
  proxychains4 -q -f "$(conf "$2")" iperf3 -c 127.0.0.1 -p "$iperf_port" -n 256M -R >/dev/null
  kill -INT "$tracer"
  wait "$tracer" 2>/dev/null || true
  awk '$NF ~ /^[a-z_0-9]+$/ && $4 ~ /^[0-9]+$/ && $4 >= 256 {printf "%s %d, ", $NF, $4 / 256}' "$out"
}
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

compare() {  # name our_pid our_port ref_name ref_pid ref_port server_pid [reference's server_pid]
  local name=$1 opid=$2 oport=$3 rname=$4 rpid=$5 rport=$6 spid=$7 rspid=${8:-$7}
  for dir in upload download; do
    opt=()
    [[ $dir == download ]] && opt=(-R)
    s0=$(cpu "$spid"); u0=$(cpu "$opid"); k0=$(sys_cpu "$opid")
    # PERF_DIR=dir: a call-graph profile of our client over its download, dir/perf-NAME.data.
    if [[ -n "${PERF_DIR:-}" && $dir == download ]]; then
      perf record -g -o "$PERF_DIR/perf-${name// /_}.data" -p "$opid" -- sleep "$((secs - 1))" >/dev/null 2>&1 &
    fi
    o=$(through "$oport" "${opt[@]}")
    s1=$(cpu "$spid"); u1=$(cpu "$opid"); k1=$(sys_cpu "$opid"); v1=$(cpu "$rpid"); j1=$(sys_cpu "$rpid")
    t1=$(cpu "$rspid")
    r=$(through "$rport" "${opt[@]}")
    t2=$(cpu "$rspid"); v2=$(cpu "$rpid"); j2=$(sys_cpu "$rpid")
    echo "$name $dir: ours $o Gbit/s | $rname $r Gbit/s"
    python3 -c "o,r=$o,$r; a,b=($s1-$s0)/($hz*$secs),($t2-$t1)/($hz*$secs); c,d=($u1-$u0)/($hz*$secs),($v2-$v1)/($hz*$secs); e,f=($k1-$k0)/($hz*$secs),($j2-$j1)/($hz*$secs); print('  throughput ours/$rname %.2f; server busy %.0f%% / %.0f%% of one core; client busy: ours %.0f%% (kernel %.0f%%), $rname %.0f%% (kernel %.0f%%); client CPU per byte ours/$rname %.2f; our kernel time per byte / $rname total %.2f' % (o/r, 100*a, 100*b, 100*c, 100*e, 100*d, 100*f, (c/o)/(d/r), (e/o)/(d/r)))"
    if [[ ${STRACE:-0} == 1 && $dir == download ]]; then
      echo "  system calls per MiB downloaded: ours $(syscalls_per_mib "$opid" "$oport")| $rname $(syscalls_per_mib "$rpid" "$rport")"
    fi
  done
}

start_iperf() {  # starts the iperf3 server on iperf_port and prints the direct figure
  iperf_port=$(free_port)
  iperf3 -s -B 127.0.0.1 -p "$iperf_port" >/dev/null 2>&1 &
  pids+=($!)
  wait_port "$iperf_port"
  echo "iperf3 single stream, ${secs}s, direct: $(iperf3 -c 127.0.0.1 -p "$iperf_port" -t "$secs" -J | rate) Gbit/s"
}
