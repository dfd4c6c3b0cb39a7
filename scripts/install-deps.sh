#!/usr/bin/env bash
# Installs, with apt-get, whatever this Debian machine lacks to build the
# driver image, the host tools and every test (run as root, or with sudo).
set -euo pipefail

packages=(cmake g++ clang lld llvm libgtest-dev libgmock-dev libbenchmark-dev
  libclang-rt-14-dev python3 qemu-system-x86 ovmf qemu-system-arm qemu-efi-aarch64 mtools dosfstools
  man-db groff-base busybox-static python3-jsonschema prometheus prometheus-node-exporter
  ansible-core openssh-client systemd dpkg-dev lintian devscripts strace)
missing=()
for pkg in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "install-deps: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
