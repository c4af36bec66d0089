#!/usr/bin/env bash
# Runs every test: the whole suite on the default build, then the fuzz targets coverage-guided
# under ASan+UBSan and the concurrency tests under TSan, each for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
# Paths below the checkout are hashed relative to it, so worktrees and clones share one cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

# Background tasks start through runtime::Spawn, which reports an escaped exception as a fault; a
# raw detached co_spawn drops it without a trace. Tests drive their own loops and are not checked.
raw_detached="$(grep -rnE --include='*.cpp' --include='*.h' 'asio::detached|[(,][[:space:]]*detached[[:space:]]*\)' \
  core helper app platform | grep -vE '^core/Orvane/common/runtime/runtime\.h:|_test\.cpp:|_testing\.h:' || true)"
if [ -n "$raw_detached" ]; then
  echo "raw detached co_spawn (start background tasks with runtime::Spawn):" >&2
  echo "$raw_detached" >&2
  exit 1
fi

# A task on another loop is awaited through runtime::AwaitOn: co_spawn's own hand-over of a
# cancellation to another executor keeps a bare pointer that a finished task has freed.
cross_await="$(find core helper app platform \( -name '*.cpp' -o -name '*.h' \) \
  ! -path core/Orvane/common/runtime/runtime.h ! -name '*_test.cpp' ! -name '*_testing.h' -print0 |
  xargs -0 perl -0777 -ne 'while (/co_spawn(\((?:[^()]++|(?1))*\))/g) {
    print "$ARGV\n" if $1 =~ /,\s*(?:boost::)?asio::use_awaitable\s*\)\z/ }' || true)"
if [ -n "$cross_await" ]; then
  echo "co_spawn awaited with use_awaitable (await another loop's task with runtime::AwaitOn):" >&2
  echo "$cross_await" >&2
  exit 1
fi

# The build reads its globs when CMake configures, not on every build (so that a build with
# nothing to do runs nothing): the default tree is configured first, so that a file added since
# the last configuration is built, then built, and a second build must find nothing to do.
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
noop="$(cmake --build --preset default 2>&1)"
if ! grep -qx 'ninja: no work to do.' <<<"$noop"; then
  echo "a second build of build/default still did work (a step that reruns every time):" >&2
  echo "$noop" >&2
  exit 1
fi
# Every C++ source file is compiled by some target, and every QML file of the app is in a module:
# a file in a folder without a CMakeLists.txt, or left out of a list, would be silently unbuilt.
unbuilt="$(python3 - <<'PY'
import json, os
root = os.getcwd()
built = {os.path.realpath(os.path.join(e["directory"], e["file"]))
         for e in json.load(open("build/default/compile_commands.json"))}
qrc = "".join(open(os.path.join(d, f)).read() for d, _, files in os.walk("build/default/app")
              for f in files if f.endswith(".qrc"))
for top in ("core", "platform", "helper", "app", "tests", "bench", "fuzz"):
    for d, dirs, files in os.walk(top):
        dirs[:] = [x for x in dirs if x != "node_modules"]
        for f in files:
            path = os.path.join(d, f)
            if f.endswith(".cpp") and os.path.realpath(path) not in built:
                print(path)
            elif (f.endswith(".qml") and top == "app" and "/tests" not in d
                  and ">" + os.path.join(root, path) + "<" not in qrc):
                print(path)
PY
)"
if [ -n "$unbuilt" ]; then
  echo "sources that no target builds (add them to a target, or the folder's CMakeLists.txt):" >&2
  echo "$unbuilt" >&2
  exit 1
fi

ctest --preset default -j "$jobs" --timeout 600

# Test binaries whose code is mostly about threads and memory order: they also run under TSan.
tsan_targets=(
  orvane_common_async_test orvane_common_clock_test orvane_common_context_test
  orvane_common_runtime_test
  orvane_common_bufpool_test orvane_common_net_test orvane_common_callbackconn_test
  orvane_common_atomic_test orvane_common_queue_test
  orvane_common_rcumap_test orvane_common_singleflight_test orvane_common_singledo_test
  orvane_common_picker_test orvane_common_observable_test orvane_log_test
  orvane_adapter_provider_test velora_core_host_test
  orvane_component_geodata_test orvane_component_mmdb_test orvane_rules_wrapper_test
  orvane_component_nat_test orvane_dns_test orvane_component_dialer_test
  orvane_component_profile_cachefile_test orvane_component_updater_test velora_e2e_dns_test
  orvane_rules_provider_test orvane_component_sniffer_test orvane_listener_test
  orvane_tunnel_test orvane_tunnel_statistic_test orvane_hub_route_test
  orvane_dns_server_test orvane_component_fakeip_test orvane_component_resource_test
  orvane_adapter_outboundgroup_test orvane_adapter_outbound_test orvane_ntp_service_test
  orvane_transport_mux_test
  orvane_adapter_outbound_http_test orvane_adapter_outbound_socks5_test
  orvane_adapter_outbound_shadowsocks_test orvane_adapter_outbound_stack_test
  orvane_transport_quic_endpoint_test orvane_transport_quic_fake_test velora_core_root_test
  orvane_transport_h2_test orvane_transport_gun_test orvane_transport_mkcp_test
  orvane_transport_vless_encryption_test
  orvane_transport_http3_test velora_e2e_http3_test
  orvane_adapter_outbound_ssh_test
  velora_platform_route_test
  orvane_listener_vless_test
  orvane_transport_xhttp_test
  orvane_transport_snell_test orvane_transport_anytls_test orvane_transport_hysteria2_test orvane_transport_hysteria_core_test
  orvane_component_ipstack_test
  orvane_transport_sudoku_test orvane_transport_sudoku_multiplex_test orvane_transport_sudoku_obfs_httpmask_test
  orvane_transport_trusttunnel_test orvane_adapter_outbound_trusttunnel_test orvane_listener_trusttunnel_test
  orvane_transport_wireguard_test orvane_adapter_outbound_wireguard_test orvane_transport_openvpn_test
  orvane_adapter_outbound_zerotier_test
  orvane_transport_shadowquic_test
  orvane_adapter_outbound_tailscale_test orvane_transport_hysteria2_realm_test orvane_transport_vmess_test
)

# A fresh machine may have little disk: once a stage is done and less than this is free, its tree
# is removed before the next one is built (with room to spare, trees are kept for the next run).
min_free_gb="${VELORA_MIN_FREE_GB:-15}"
release_tree() {  # build-dir
  local free_gb
  free_gb="$(df -Pk "$1" | awk 'NR == 2 {print int($4 / 1048576)}')"
  if ((free_gb < min_free_gb)); then
    echo "only ${free_gb} GB free: removing $1 before the next stage"
    rm -rf "$1"
  fi
}

configure() {  # preset; configured every time so that the target lists below are current
  cmake --preset "$1" >/dev/null
}

existing_targets() {  # build-dir, candidates...
  local dir="$1"; shift
  local all
  all="$(ninja -C "$dir" -t targets all 2>/dev/null | cut -d: -f1)"
  for t in "$@"; do grep -qx "$t" <<<"$all" && echo "$t"; done
}

# Every fuzz target runs coverage-guided under libFuzzer with ASan, UBSan and the standard
# library's assertions (clang), all at once, each for VELORA_FUZZ_SECONDS (default 60), seeded
# from fuzz/corpus. Only the fuzz targets are built in this tree. A failing input is kept in
# build/fuzz/fuzz/artifacts.
release_tree build/default
echo "== fuzz targets, coverage-guided (libFuzzer, ASan+UBSan)"
fuzz_start=$SECONDS
cmake --preset fuzz -DVELORA_FUZZ_SECONDS="${VELORA_FUZZ_SECONDS:-60}" >/dev/null
mapfile -t fuzz < <(ninja -C build/fuzz -t targets all | cut -d: -f1 | grep -E '^fuzz_[A-Za-z0-9_]+$' | sort -u)
if ((${#fuzz[@]})); then
  cmake --build build/fuzz -j "$jobs" --target "${fuzz[@]}"
  # A fuzzer under ASan peaks near 600 MB (with a smaller quarantine): no more at once than fit.
  fuzz_jobs=$(( $(awk '/MemAvailable/ {print int($2 / 1024)}' /proc/meminfo) / 700 ))
  ((fuzz_jobs < 1)) && fuzz_jobs=1
  ((fuzz_jobs > jobs)) && fuzz_jobs=$jobs
  ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=64 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build/fuzz -L fuzz -j "$fuzz_jobs" --output-on-failure
fi
echo "fuzz stage: $((SECONDS - fuzz_start)) s for ${#fuzz[@]} targets"

release_tree build/fuzz
# The ASan+UBSan preset (g++, no optimisation) must keep building, and the tests of the code where
# a freed buffer or a race between workers hides under an optimised build run in it: the QUIC
# stack with its cross-thread stress test, the protocols over it, the real core's downloads over
# them, the user-space IP stack and the multiplexers.
asan_targets=(
  orvane_transport_quic_endpoint_test orvane_transport_quic_stream_test
  orvane_transport_tuic_test orvane_transport_hysteria2_test
  orvane_transport_shadowsocks_shadowaead_test orvane_component_ipstack_test
  orvane_transport_mux_test velora_e2e_quic_test
)
echo "== memory tests under ASan+UBSan"
configure asan
mapfile -t asan < <(existing_targets build/asan "${asan_targets[@]}")
if ((${#asan[@]})); then
  cmake --build build/asan -j "$jobs" --target VeloraCore "${asan[@]}"
  regex="^($(printf '%s\\.|' "${asan[@]%_test}" | sed 's/|$//'))"
  # Leaks are the fuzz stage's to find: these tests end with tasks still suspended on loops that
  # are torn down, whose frames are never freed.
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build/asan -R "$regex" -j "$jobs" --output-on-failure --timeout 600
fi

release_tree build/asan
echo "== concurrency tests under TSan"
configure tsan
mapfile -t tsan < <(existing_targets build/tsan "${tsan_targets[@]}")
if ((${#tsan[@]})); then
  cmake --build build/tsan -j "$jobs" --target "${tsan[@]}"
  regex="^($(printf '%s\\.|' "${tsan[@]%_test}" | sed 's/|$//'))"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir build/tsan -R "$regex" -j "$jobs" --output-on-failure --timeout 600
fi
