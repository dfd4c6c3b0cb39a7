#!/usr/bin/env bash
# Builds the driver and the emulator, then runs the main job on the emulated
# platform with its simulated platform firmware: ZelShell, a Feature Support
# Discovery request with its system reset, the decoded answer, and a KRM
# provisioning round trip.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" >/dev/null
demo=$(mktemp -d)
trap 'rm -rf "$demo"' EXIT
./build/zel-shell --platform default --nvram "$demo/nvram" --map "fs0=$demo" --virtual-time \
  --script host/sim/quickstart.zsh
