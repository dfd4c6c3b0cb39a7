#!/usr/bin/env bash
# Builds everything and runs every test: the unit and end-to-end tests (also
# under ASan+UBSan, and built for arm64 under qemu-user), the real-firmware
# suite in OVMF and AAVMF under QEMU, the packages, and a bounded run of each
# fuzz target.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps.sh
jobs=$(nproc)
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT

cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs" | tee -a "$summary"
# The packages as a distribution builds them, from a clean checkout: once,
# for the round trips, and once more elsewhere for the reproducibility check.
packages=$(mktemp -d)
trap 'rm -f "$summary"; rm -rf "$packages"' EXIT
bash scripts/deb-build.sh "$packages/amd64"
bash scripts/deb-roundtrip.sh "$packages/amd64"
bash scripts/deb-reproducible.sh "$packages/amd64"
bash scripts/rpm-check.sh x86_64 "$packages/amd64"

# The arm64 cross build: its unit and render suites under qemu-user (label
# arm64), its packages (dpkg-buildpackage -a arm64) installed into a tree
# with dpkg --root, its RPMs.
echo "run-tests: arm64 cross build (arm64-linux), tests under qemu-user"
cmake --preset arm64-linux >/dev/null
cmake --build --preset arm64-linux -j "$jobs"
ctest --preset arm64-linux -j "$jobs" -L arm64 | tee -a "$summary"
bash scripts/deb-build.sh "$packages/arm64" -a arm64 -B
bash scripts/deb-roundtrip-arm64.sh "$packages/arm64" "$packages/amd64"
bash scripts/rpm-check.sh aarch64 "$packages/arm64"

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs" -L unit | tee -a "$summary"

bash fuzz/run-bounded.sh

# One closing line over both test runs (a failure has already stopped the script).
total=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$summary" | awk '{n += $1} END {print n + 0}')
echo "run-tests: ${total} passed, 0 failed"
