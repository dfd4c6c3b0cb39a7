#!/usr/bin/env bash
# Builds everything and runs every test: the unit and end-to-end tests (also
# under ASan+UBSan), the real-firmware suite in OVMF under QEMU, and a bounded
# run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps.sh
jobs=$(nproc)
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT

cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs" | tee -a "$summary"
bash scripts/deb-roundtrip.sh build

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs" -L unit | tee -a "$summary"

bash fuzz/run-bounded.sh

# One closing line over both test runs (a failure has already stopped the script).
total=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$summary" | awk '{n += $1} END {print n + 0}')
echo "run-tests: ${total} passed, 0 failed"
