#!/usr/bin/env bash
# The arm64 packages' round trip on an x86-64 machine: builds them with the
# cross toolchain (scripts/deb-build.sh OUT -a arm64 -Pcross -B) unless PACKAGE-DIR
# already holds them, checks them with lintian, counts the fortified calls
# in the packaged aarch64 zelconfig, installs zelshellcommands and zel-shell
# with dpkg --root into an empty tree (dpkg's database, the host's static
# busybox as the maintainer scripts' /bin/sh, /dev/null), runs the
# autopkgtest (debian/tests/zelconfig-store) against the installed aarch64
# zelconfig under qemu-user (its console text, log files and variable bytes
# are those the host's zelconfig gives), --help and --version of both
# programs and zelconfig(8), and purges both with dpkg --root -P: dpkg no
# longer knows them and none of their files or directories are left. The
# other files of the packages (man pages, units, schema, profiles, scripts)
# are byte for byte those of the host's packages in HOST-PACKAGE-DIR when
# given. The maintainer scripts find no systemd in the tree; enabling the
# timer is what scripts/deb-roundtrip.sh checks on the machine itself.
# Usage: scripts/deb-roundtrip-arm64.sh [PACKAGE-DIR [HOST-PACKAGE-DIR]]
#        (run as root: dpkg --root runs the scripts in a chroot)
set -euo pipefail
cd "$(dirname "$0")/.."
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
qemu=$(command -v qemu-aarch64-static || true)
busybox=/bin/busybox
for need in "$qemu" "$busybox"; do
  if [ -z "$need" ] || [ ! -x "$need" ]; then
    echo "deb-roundtrip-arm64: needs qemu-user-static and busybox-static (apt-get install qemu-user-static busybox-static)" >&2
    exit 1
  fi
done
fail() {
  echo "deb-roundtrip-arm64: $*" >&2
  exit 1
}
root=$(mktemp -d)
work=$(mktemp -d)
trap '$SUDO rm -rf "$root" "$work"' EXIT

dir=${1:-}
host_dir=${2:-}
if [ -z "$dir" ]; then
  dir=$work/packages
  bash scripts/deb-build.sh "$dir" -a arm64 -Pcross -B
fi
version=$(sed -n '1s/^zelshellcommands (\([^)]*\)).*/\1/p' debian/changelog)
deb=$dir/zelshellcommands_${version}_arm64.deb
shell_deb=$dir/zel-shell_${version}_arm64.deb
for file in "$deb" "$shell_deb"; do
  [ -f "$file" ] || fail "no $file"
  [ "$(dpkg-deb -f "$file" Architecture)" = arm64 ] || fail "$file is not labelled arm64"
done
listing=$(dpkg-deb -c "$deb")
for path in ./usr/sbin/zelconfig ./usr/share/man/man8/zelconfig.8.gz ./usr/share/zelshellcommands/zelconfig.schema.json \
  ./usr/lib/zelshellcommands/ZelShellCommandsAA64.efi ./lib/systemd/system/zelconfig-prometheus.service \
  ./lib/systemd/system/zelconfig-prometheus.timer ./usr/lib/tmpfiles.d/zelconfig.conf; do
  grep -q " $path\$" <<<"$listing" || fail "$path missing from $deb"
done
if grep -q "ZelShellCommands.efi\$" <<<"$listing"; then
  fail "$deb holds the x64 driver image"
fi
if command -v lintian >/dev/null; then
  lint=$(lintian --fail-on error,warning "$dir"/zelshellcommands_"${version}"_arm64.changes 2>&1) ||
    fail "lintian found errors or warnings:"$'\n'"$lint"
fi
fortified=$(python3 scripts/deb-fortified-calls.py "$deb" "$dir/zelshellcommands-dbgsym_${version}_arm64.deb") ||
  fail "the packaged zelconfig makes no fortified call: $fortified"

# Beside the host's packages: the same files but the executables and the
# driver image, byte for byte.
same_files=""
if [ -n "$host_dir" ]; then
  for package in zelshellcommands zel-shell; do
    host_deb=$(ls "$host_dir/${package}_${version}"_*.deb | grep -v '_arm64\.deb$' | head -1)
    mkdir -p "$work/arm64/$package" "$work/host/$package"
    dpkg-deb -x "$dir/${package}_${version}_arm64.deb" "$work/arm64/$package"
    dpkg-deb -x "$host_deb" "$work/host/$package"
  done
  shared() { (cd "$1" && find . ! -type d ! -name zelconfig ! -name zel-shell ! -name '*.efi' | sort); }
  [ "$(shared "$work/arm64")" = "$(shared "$work/host")" ] ||
    fail "the arm64 and host packages hold other files:"$'\n'"$(diff <(shared "$work/host") <(shared "$work/arm64"))"
  while read -r path; do
    cmp -s "$work/arm64/$path" "$work/host/$path" || fail "$path differs from the host package's"
  done < <(shared "$work/arm64")
  same_files="; their other files are the host packages'"
fi

mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/bin" "$root/dev"
touch "$root/var/lib/dpkg/status"
cp "$busybox" "$root/bin/busybox"
for applet in sh rm; do ln -s busybox "$root/bin/$applet"; done
$SUDO mknod -m 666 "$root/dev/null" c 1 3
$SUDO dpkg --root="$root" --add-architecture arm64
# The empty tree holds none of the libraries that zel-shell links (libc6,
# libedit2, ...): their dependencies cannot be met there, and need not be.
$SUDO dpkg --root="$root" --force-depends -i "$deb" "$shell_deb" >"$work/dpkg.log" 2>&1 ||
  fail "dpkg --root -i:"$'\n'"$(cat "$work/dpkg.log")"
for package in zelshellcommands zel-shell; do
  state=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${db:Status-Abbrev} ${Architecture}' "$package")
  [ "$state" = "ii  arm64" ] || fail "after dpkg --root -i $package is '$state'"
done

zelconfig=$root/usr/sbin/zelconfig
[ "$(od -An -tu2 -j18 -N2 "$zelconfig" | tr -d ' ')" = 183 ] || fail "the installed zelconfig is not an aarch64 executable"
help=$("$qemu" "$zelconfig" --help)
grep -qx "Usage: zelconfig \[OPTIONS\] \[ZelConfig arguments...\]" <<<"$help" || fail "zelconfig --help: $help"
[ "$("$qemu" "$zelconfig" --version)" = "zelconfig $version" ] || fail "zelconfig --version differs"
# zel-shell loads the arm64 libraries of the machine's multiarch tree.
[ "$("$qemu" "$root/usr/bin/zel-shell" --version)" = "zel-shell $version" ] || fail "zel-shell --version differs"
MANWIDTH=200 man -l "$root/usr/share/man/man8/zelconfig.8.gz" 2>&1 | grep -q "^ZELCONFIG(8) " || fail "man -l zelconfig.8.gz"

# The autopkgtest against the installed aarch64 zelconfig.
ZELCONFIG="$qemu $zelconfig" AUTOPKGTEST_TMP=$work/autopkgtest sh debian/tests/zelconfig-store \
  >"$work/autopkgtest.log" 2>&1 || fail "debian/tests/zelconfig-store:"$'\n'"$(cat "$work/autopkgtest.log")"

$SUDO dpkg --root="$root" -P zel-shell zelshellcommands >"$work/dpkg.log" 2>&1 ||
  fail "dpkg --root -P:"$'\n'"$(cat "$work/dpkg.log")"
for package in zelshellcommands zel-shell; do
  state=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null || true)
  case "$state" in
  "" | un* | pn*) ;;
  *) fail "after dpkg --root -P $package is '$state'" ;;
  esac
done
# Everything but the tree's own scaffolding (dpkg's database, /bin, /dev).
left=$(find "$root" -mindepth 1 | grep -Ev "^$root/(var|var/lib|var/lib/dpkg(/.*)?|bin(/.*)?|dev(/.*)?)\$" || true)
[ -z "$left" ] || fail "left after dpkg --root -P:"$'\n'"$left"
echo "deb-roundtrip-arm64: $(basename "$deb") and $(basename "$shell_deb"): lintian, $fortified, dpkg --root" \
  "install, the autopkgtest under qemu-user${same_files}, purge passed"
