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

# No co_await shares a statement with a conditional operator, anywhere (tests, fuzz targets and
# benches too): g++ 12 releases a temporary of such a statement once too often, whether the ?:
# holds the co_await (its awaited result) or the co_await holds the ?: (an argument made by it),
# so what it owns is freed twice. Each ?: is read with its operands (brackets balanced, nested ?:
# counted) and its whole statement; give the choice a name of its own first, or write if/else.
await_in_conditional="$(python3 - core helper app platform tests fuzz bench <<'PY'
import os, re, sys

# Comments and string and character literals are blanked (newlines kept), so that only code is read.
LITERAL = re.compile(r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"'
                     r"|'(?:\\.|[^'\\\n])*'", re.S)
AWAIT = re.compile(r'\bco_await\b')

def colon(code, i):  # a ':' that is not part of '::'
    return code[i] == ':' and code[i - 1:i + 1] != '::' and code[i:i + 2] != '::'

def forward(code, i, find_colon):
    # From i: with find_colon, the ':' of the '?' just before i; else the end of the statement
    # (a function's or lambda's body starts statements of its own). Either stops at a ';' or at an
    # unmatched closing bracket.
    depth = nest = 0
    while i < len(code):
        c = code[i]
        if c == '{' and depth == 0 and not find_colon:
            j = i - 1
            while j >= 0 and code[j].isspace():
                j -= 1
            if code[j] == ')':
                return i
        if c in '([{':
            depth += 1
        elif c in ')]}':
            depth -= 1
            if depth < 0:
                return i
        elif depth == 0:
            if c == ';':
                return i
            if find_colon and c == '?':
                nest += 1
            elif find_colon and colon(code, i):
                if nest == 0:
                    return i
                nest -= 1
        i += 1
    return i

def statement_start(code, i):  # just after the ';', '{' or block '}' that ends the statement before i
    depth = 0
    while i >= 0:
        c = code[i]
        if c in ')]':
            depth += 1
        elif c in '([':
            depth -= 1
        elif c == '{':
            break
        elif c == '}':
            # A braced list ({}, T{...}, = {...}) is part of the expression; a block ends a statement.
            j, inner = i - 1, 1
            while j >= 0 and inner:
                inner += {'}': 1, '{': -1}.get(code[j], 0)
                j -= 1
            before = code[:j + 1].rstrip()
            word = re.search(r'\w+$', before)
            if (not before or before[-1] in ');{}' or (before[-1] == ':' and before[-2:] != '::')
                    or (word and word.group(0) in ('else', 'try', 'do', 'namespace'))
                    or re.search(r'\bnamespace\s+[\w:]+$', before)):
                break
            i = j
            continue
        elif c == ';' and depth <= 0:
            break
        i -= 1
    return i + 1

found = []
for top in sys.argv[1:]:
    for d, _, files in os.walk(top):
        for f in files:
            if not f.endswith(('.cpp', '.h')):
                continue
            path = os.path.join(d, f)
            text = open(path, encoding='utf-8', errors='replace').read()
            if 'co_await' not in text or '?' not in text:
                continue
            code = LITERAL.sub(lambda m: re.sub(r'[^\n]', ' ', m.group(0)), text)
            for q in (m.start() for m in re.finditer(r'\?', code)):
                mid = forward(code, q + 1, True)
                if mid >= len(code) or not colon(code, mid):
                    continue
                if AWAIT.search(code, statement_start(code, q - 1), forward(code, q + 1, False)):
                    found.append('%s:%d' % (path, code.count('\n', 0, q) + 1))
print('\n'.join(sorted(set(found))))
PY
)"
if [ -n "$await_in_conditional" ]; then
  echo "co_await in a statement with ?: (name the choice first, or write if/else):" >&2
  echo "$await_in_conditional" >&2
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
# them, the user-space IP stack, the multiplexers, the stream outbounds over carriers that
# fail while their streams write, and the app's clients of the account service, the helper and
# downloads, whose requests may outlive them.
asan_targets=(
  orvane_transport_quic_endpoint_test orvane_transport_quic_stream_test
  orvane_transport_tuic_test orvane_transport_hysteria2_test
  orvane_transport_shadowsocks_shadowaead_test orvane_component_ipstack_test
  orvane_transport_mux_test velora_e2e_quic_test velora_e2e_carrierfault_test
  velora_app_authorized_test velora_app_corelink_test velora_app_config_desktop_test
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
# The test binaries whose code is mostly about threads and memory order, marked TSAN where their
# package is declared (orvane_package / velora_library).
mapfile -t tsan < build/tsan/tsan_tests.txt
if ((${#tsan[@]})); then
  cmake --build build/tsan -j "$jobs" --target "${tsan[@]}"
  regex="^($(printf '%s\\.|' "${tsan[@]%_test}" | sed 's/|$//'))"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir build/tsan -R "$regex" -j "$jobs" --output-on-failure --timeout 600
fi
