#!/usr/bin/env bash
# Installs every Debian package in scripts/deps.txt (only what is missing), then configures
# and builds with the chosen preset. Safe to run again and again.
set -euo pipefail
cd "$(dirname "$0")/.."

preset="${PRESET:-default}"
mapfile -t pkgs < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' scripts/deps.txt | grep -v '^$')

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Oracle packages of the cipher tests (npm, each folder with its package-lock.json); without
# node the tests that need them skip.
if command -v npm >/dev/null 2>&1; then
  for d in tests/npm/*/; do
    [ -f "$d/package-lock.json" ] || continue
    if [ ! -d "$d/node_modules" ] || [ "$d/package-lock.json" -nt "$d/node_modules" ]; then
      echo "setup: npm packages in $d"
      (cd "$d" && npm ci --no-audit --no-fund --loglevel=error) && touch "$d/node_modules"
    fi
  done
fi

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
# Paths below the checkout are hashed relative to it, so worktrees and clones share one cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
if [ ! -f "build/${preset}/build.ninja" ]; then
  cmake --preset "$preset" >/dev/null
fi
cmake --build --preset "$preset" -j "$(nproc)"
