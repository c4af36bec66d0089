#!/usr/bin/env bash
# Runs the main program that exists so far.
set -euo pipefail
cd "$(dirname "$0")/.."
for p in Velora VeloraCore VeloraHelper; do
  if [ -x "build/bin/$p" ]; then
    echo "run: build/bin/$p"
    exec "build/bin/$p" "$@"
  fi
done
echo "run: no program is built yet; the engine libraries and their tests are (make test)."
