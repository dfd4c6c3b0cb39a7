#!/usr/bin/env bash
# Installs, with apt-get, whatever this Debian machine lacks (run as root, or
# with sudo), and says what it installs.
#   scripts/install-deps.sh           everything the tests need: that includes
#                                     the arm64 cross build (the cross
#                                     toolchain, qemu-user to run its tests,
#                                     GoogleTest for arm64: Debian multiarch,
#                                     the arm64 architecture is added to dpkg
#                                     first), QEMU and the firmware, the
#                                     package tools (debhelper, lintian, rpm)
#   scripts/install-deps.sh --demo    only what ./run-demo.sh needs to build
#                                     the driver and the emulator and run it:
#                                     the compilers, cmake and the libraries
#   --simulate (with either)          change nothing: print the architectures
#                                     that would be added and every package
#                                     apt-get would install on a machine that
#                                     has none yet (apt-get -s against an
#                                     empty package status)
set -euo pipefail

# ./run-demo.sh: the driver image (clang, lld-link, the image checker in
# python3) and zel-shell (g++, cmake, make; its line editing from libedit).
demo_packages=(cmake make g++ clang lld python3 libedit-dev)
# Everything else the tests use.
test_packages=(llvm libgtest-dev libgmock-dev libbenchmark-dev
  e2fsprogs mount
  libclang-rt-14-dev qemu-system-x86 ovmf qemu-system-arm qemu-efi-aarch64 mtools dosfstools
  man-db groff-base busybox-static python3-jsonschema python3-yaml prometheus prometheus-node-exporter
  ansible-core ansible-lint openssh-client openssh-server sudo systemd dpkg-dev debhelper lintian devscripts strace sbsigntool openssl uefitool-cli
  g++-aarch64-linux-gnu qemu-user-static libgtest-dev:arm64 libgmock-dev:arm64
  rpm rpm2cpio rpmlint cpio)
# zel-shell's line editing for the arm64 build, and the arm64 C++ runtime
# that the arm64 zel-shell package's dependencies are computed from.
test_packages+=(libedit-dev:arm64 libstdc++6:arm64)
# the reference platform's TPM 2.0 (./run-firmware.sh --tpm, the platform tests)
test_packages+=(swtpm swtpm-tools tpm2-tools)
# zelconfig's bash completion is tested with bash-completion's helpers
test_packages+=(bash-completion)
# ./run-tests.sh compiles through ccache: its builds share what they compile alike
test_packages+=(ccache)

mode=full
simulate=0
for arg in "$@"; do
  case "$arg" in
  --demo) mode=demo ;;
  --simulate) simulate=1 ;;
  *)
    echo "install-deps: unknown argument '$arg' (--demo, --simulate)" >&2
    exit 2
    ;;
  esac
done
packages=("${demo_packages[@]}")
[ "$mode" = demo ] || packages+=("${test_packages[@]}")

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
[ "$simulate" = 1 ] && SUDO="echo would run:"

# Packages named with :arm64 need dpkg to know that architecture.
if printf '%s\n' "${packages[@]}" | grep -q ':arm64$' &&
  ! dpkg --print-foreign-architectures | grep -qx arm64 && [ "$(dpkg --print-architecture)" != arm64 ]; then
  echo "install-deps: adding the arm64 architecture to dpkg"
  $SUDO dpkg --add-architecture arm64
fi

if [ "$simulate" = 1 ]; then
  empty=$(mktemp -d)
  trap 'rm -rf "$empty"' EXIT
  : >"$empty/status"
  native=("${packages[@]}")
  # Without the arm64 architecture apt knows no :arm64 package.
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    mapfile -t native < <(printf '%s\n' "${packages[@]}" | grep -v ':arm64$')
  fi
  echo "install-deps: a machine without packages would get:"
  # What apt would download for them into an empty archive directory: with no
  # package installed, every package of the install (a third of the time of
  # apt-get -s, which also orders the unpacking). Each line names a file
  # NAME_VERSION_ARCH.deb; a package of another architecture is NAME:ARCH.
  mkdir -p "$empty/archives/partial"
  apt-get -qq --print-uris -o Dir::State::status="$empty/status" -o Dir::Cache::archives="$empty/archives" \
    install --no-install-recommends "${native[@]}" |
    awk -v native="$(dpkg --print-architecture)" '{
      file = $2; sub(/\.deb$/, "", file); split(file, part, "_")
      print (part[3] == native || part[3] == "all") ? part[1] : part[1] ":" part[3] }' | sort
  exit 0
fi

[ "$mode" = demo ] && echo "install-deps: the demo needs ${demo_packages[*]}"
missing=()
for pkg in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -eq 0 ]; then
  [ "$mode" = demo ] && echo "install-deps: all of them are installed"
  exit 0
fi
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
