#!/usr/bin/env bash
# Installs, with apt-get, whatever this Debian machine lacks to build the
# driver image, the host tools and every test (run as root, or with sudo).
# That includes the arm64 cross build: the cross toolchain, qemu-user to run
# its tests, and GoogleTest for arm64 (Debian multiarch: the arm64
# architecture is added to dpkg first), and rpmbuild and rpmlint for the RPMs.
set -euo pipefail

packages=(cmake g++ clang lld llvm libgtest-dev libgmock-dev libbenchmark-dev
  e2fsprogs mount
  libclang-rt-14-dev python3 qemu-system-x86 ovmf qemu-system-arm qemu-efi-aarch64 mtools dosfstools
  man-db groff-base busybox-static python3-jsonschema python3-yaml prometheus prometheus-node-exporter
  ansible-core openssh-client systemd dpkg-dev lintian devscripts strace sbsigntool openssl uefitool-cli
  g++-aarch64-linux-gnu qemu-user-static libgtest-dev:arm64 libgmock-dev:arm64
  rpm rpm2cpio rpmlint cpio)
# zel-shell's line editing and history at the prompt
packages+=(libedit-dev libedit-dev:arm64)
# the reference platform's TPM 2.0 (./run-firmware.sh --tpm, the platform tests)
packages+=(swtpm swtpm-tools tpm2-tools)
# zelconfig's bash completion is tested with bash-completion's helpers
packages+=(bash-completion)
# ./run-tests.sh compiles through ccache: its builds share what they compile alike
packages+=(ccache)
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
# Packages named with :arm64 need dpkg to know that architecture.
if ! dpkg --print-foreign-architectures | grep -qx arm64 && [ "$(dpkg --print-architecture)" != arm64 ]; then
  echo "install-deps: adding the arm64 architecture to dpkg"
  $SUDO dpkg --add-architecture arm64
fi
missing=()
for pkg in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
