#!/usr/bin/env bash
# Runs every test registered with CTest, printing each test's name and the output of failures.
set -euo pipefail
cd "$(dirname "$0")/.."
ctest --preset default -j "$(nproc)" --timeout 600
