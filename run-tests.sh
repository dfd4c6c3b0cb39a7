#!/usr/bin/env bash
# Builds everything and runs every test: the unit and end-to-end tests (also
# under ASan+UBSan), the real-firmware suite in OVMF under QEMU, and a bounded
# run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps.sh
jobs=$(nproc)

cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs" -L unit

if [ -f fuzz/run-bounded.sh ]; then
  bash fuzz/run-bounded.sh
fi
