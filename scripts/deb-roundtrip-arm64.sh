#!/usr/bin/env bash
# The arm64 .deb round trip on an x86-64 machine: packs the arm64 build with
# cpack, installs the package with dpkg --root into an empty tree (dpkg's
# database, the host's static busybox as the maintainer scripts' /bin/sh,
# /dev/null), runs the installed aarch64 zelconfig under qemu-user (--help,
# --version, zelconfig(8) with man -l, and -s and -t 3 -n on an
# efivarfs-shaped directory, whose stdout, log file and variable bytes must
# be the host build's), and purges the package with dpkg --root -P: dpkg no
# longer knows it and none of its files or directories are left. The
# maintainer scripts find no systemd in the tree; enabling the timer is
# what scripts/deb-roundtrip.sh checks on the machine itself.
# Usage: scripts/deb-roundtrip-arm64.sh [ARM64-BUILD-DIR [HOST-BUILD-DIR]]
#        (default: build-arm64 build; run as root: dpkg --root runs the
#        scripts in a chroot)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-arm64}
host_build=${2:-build}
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

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
rm -f "$build"/zelshellcommands_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb="$build/zelshellcommands_${version}_arm64.deb"
[ -f "$deb" ] || fail "cpack made no $deb: $(ls "$build"/*.deb 2>/dev/null)"
[ "$(dpkg-deb -f "$deb" Architecture)" = arm64 ] || fail "$deb is not labelled arm64"
listing=$(dpkg-deb -c "$deb")
for path in ./usr/sbin/zelconfig ./usr/share/man/man8/zelconfig.8.gz ./usr/share/zelshellcommands/zelconfig.schema.json \
  ./usr/lib/zelshellcommands/ZelShellCommandsAA64.efi ./usr/lib/systemd/system/zelconfig-prometheus.service \
  ./usr/lib/systemd/system/zelconfig-prometheus.timer ./usr/lib/tmpfiles.d/zelconfig.conf; do
  grep -q " $path\$" <<<"$listing" || fail "$path missing from $deb"
done
if grep -q "ZelShellCommands.efi\$" <<<"$listing"; then
  fail "$deb holds the x64 driver image"
fi

root=$(mktemp -d)
work=$(mktemp -d)
trap '$SUDO rm -rf "$root" "$work"' EXIT

# Beside the host build's .deb: the same files but the executable and the
# driver image, byte for byte (man page, units, schema, scripts).
host_deb=""
for candidate in "$host_build"/zelshellcommands_"${version}"_*.deb; do
  [ -f "$candidate" ] && [ "${candidate%_arm64.deb}" = "$candidate" ] && host_deb=$candidate
done
same_files=""
if [ -n "$host_deb" ]; then
  same_files="; its other files are $(basename "$host_deb")'s"
  mkdir "$work/deb-arm64" "$work/deb-host"
  dpkg-deb -x "$deb" "$work/deb-arm64"
  dpkg-deb -x "$host_deb" "$work/deb-host"
  shared() { (cd "$1" && find . ! -type d ! -name zelconfig ! -name zel-shell ! -name '*.efi' | sort); }
  [ "$(shared "$work/deb-arm64")" = "$(shared "$work/deb-host")" ] ||
    fail "the arm64 and host packages hold other files:"$'\n'"$(diff <(shared "$work/deb-host") <(shared "$work/deb-arm64"))"
  while read -r path; do
    cmp -s "$work/deb-arm64/$path" "$work/deb-host/$path" || fail "$path differs from $(basename "$host_deb")'s"
  done < <(shared "$work/deb-arm64")
fi
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/bin" "$root/dev"
touch "$root/var/lib/dpkg/status"
cp "$busybox" "$root/bin/busybox"
for applet in sh rm; do ln -s busybox "$root/bin/$applet"; done
$SUDO mknod -m 666 "$root/dev/null" c 1 3
$SUDO dpkg --root="$root" --add-architecture arm64
# The scripts say that the tree has no deb-systemd-helper: shown on failure.
# The empty tree holds none of the libraries that zel-shell links (libc6,
# libedit2, ...): their dependencies cannot be met there, and need not be.
$SUDO dpkg --root="$root" --force-depends -i "$deb" >"$work/dpkg.log" 2>&1 || fail "dpkg --root -i:"$'\n'"$(cat "$work/dpkg.log")"
state=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${db:Status-Abbrev} ${Architecture}' zelshellcommands)
[ "$state" = "ii  arm64" ] || fail "after dpkg --root -i the package is '$state'"

zelconfig=$root/usr/sbin/zelconfig
[ "$(od -An -tu2 -j18 -N2 "$zelconfig" | tr -d ' ')" = 183 ] || fail "the installed zelconfig is not an aarch64 executable"
help=$("$qemu" "$zelconfig" --help)
grep -qx "Usage: zelconfig \[OPTIONS\] \[ZelConfig arguments...\]" <<<"$help" || fail "zelconfig --help: $help"
[ "$("$qemu" "$zelconfig" --version)" = "zelconfig $version" ] || fail "zelconfig --version differs"
MANWIDTH=200 man -l "$root/usr/share/man/man8/zelconfig.8.gz" 2>&1 | grep -q "^ZELCONFIG(8) " || fail "man -l zelconfig.8.gz"

# The installed aarch64 zelconfig and the host's zelconfig on the same
# efivarfs-shaped directory: the same stdout, exit status, log file and
# variable bytes (log names carry the time of the run).
variable=OobVbhTpmData-2a8ec022-11d0-43bb-a718-f0082239d8d0
# Attributes NV+BS+RT, then a block that the firmware left after performing task 0x03.
performed=0700000050584F2420002000022083000000000000000000000000000000000000000000
masked() { sed -E 's/-[0-9]{8}-[0-9]{6}\.Log/-<time>.Log/g'; }
run_both() {
  local name
  for name in arm64 host; do
    rm -rf "${work:?}/$name" && mkdir -p "$work/$name/efivars" "$work/$name/logs"
    python3 -c 'import sys; sys.stdout.buffer.write(bytes.fromhex(sys.argv[1]))' "$performed" \
      >"$work/$name/efivars/$variable"
    # Secure Boot enabled, as a server's firmware reports it.
    printf '\006\000\000\000\001' >"$work/$name/efivars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c"
    local program=("$qemu" "$zelconfig")
    [ "$name" = host ] && program=("$host_build/zelconfig")
    local status=0
    (cd "$work/$name/logs" && "${program[@]}" --efivars "$work/$name/efivars" --no-key-input "$@" </dev/null \
      >"$work/$name/stdout" 2>"$work/$name/stderr") || status=$?
    echo "$status" >"$work/$name/status"
    cat "$work/$name/logs"/*.Log | masked >"$work/$name/log"
    masked <"$work/$name/stdout" >"$work/$name/stdout.masked"
  done
  local part
  for part in stdout.masked stderr status log efivars/$variable; do
    cmp -s "$work/arm64/$part" "$work/host/$part" ||
      fail "zelconfig $* on arm64 and on the host differ in $part:$(diff "$work/host/$part" "$work/arm64/$part" | head -20)"
  done
}
if [ -x "$host_build/zelconfig" ]; then
  host_build=$(cd "$host_build" && pwd)
  run_both -s
  run_both -t 3 -n
  [ "$(cat "$work/arm64/status")" = 0 ] || fail "zelconfig -t 3 -n ended with $(cat "$work/arm64/status")"
  compared="; its -s and -t 3 -n equal the host's"
else
  compared="; no $host_build/zelconfig to compare with"
fi

$SUDO dpkg --root="$root" -P zelshellcommands >"$work/dpkg.log" 2>&1 || fail "dpkg --root -P:"$'\n'"$(cat "$work/dpkg.log")"
state=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${db:Status-Abbrev}' zelshellcommands 2>/dev/null || true)
case "$state" in
"" | un* | pn*) ;;
*) fail "after dpkg --root -P the package is '$state'" ;;
esac
# Everything but the tree's own scaffolding (dpkg's database, /bin, /dev).
left=$(find "$root" -mindepth 1 | grep -Ev "^$root/(var|var/lib|var/lib/dpkg(/.*)?|bin(/.*)?|dev(/.*)?)\$" || true)
[ -z "$left" ] || fail "left after dpkg --root -P:"$'\n'"$left"
echo "deb-roundtrip-arm64: $(basename "$deb"): dpkg --root install, zelconfig under qemu-user${compared}${same_files}," \
  "purge passed"
