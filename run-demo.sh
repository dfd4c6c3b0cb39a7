#!/usr/bin/env bash
# Builds the driver and the emulator, then runs the main job on the emulated
# platform with its simulated platform firmware: ZelShell, a Feature Support
# Discovery request with its system reset, the decoded answer, and a KRM
# provisioning round trip. It installs only what that needs (the compilers,
# cmake, libedit: scripts/install-deps.sh --demo) and builds only the driver
# image and zel-shell, in build-demo/.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps.sh --demo
echo "run-demo: building the driver image and zel-shell in build-demo/"
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=Release -DZEL_BUILD_TESTS=OFF >/dev/null
cmake --build build-demo -j "$(nproc)" --target ZelShellCommands zel-shell
demo=$(mktemp -d)
trap 'rm -rf "$demo"' EXIT
echo "run-demo: the demo"
./build-demo/zel-shell --platform default --nvram "$demo/nvram" --map "fs0=$demo" --virtual-time \
  --script host/sim/quickstart.zsh
