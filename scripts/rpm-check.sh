#!/usr/bin/env bash
# The RPM of a build: packs it with cpack -G RPM, lints it with rpmlint
# (scripts/rpmlint.toml: no errors allowed), lists it with rpm -qlp (the
# .deb's files at the same paths, the units in /usr/lib/systemd/system, which
# is %{_unitdir} on RHEL-family systems), unpacks it with rpm2cpio and cpio
# (every file the .deb's bytes, zelconfig an executable of the build's
# architecture that prints its version, through qemu-user for aarch64), and
# checks its scriptlets handle the timer.
# Usage: scripts/rpm-check.sh [BUILD-DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
fail() {
  echo "rpm-check: $*" >&2
  exit 1
}
for tool in rpmbuild rpmlint rpm2cpio cpio; do
  command -v "$tool" >/dev/null || fail "needs $tool (apt-get install rpm rpmlint rpm2cpio cpio)"
done

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
case "$(od -An -tu2 -j18 -N2 "$build/zelconfig" | tr -d ' ')" in
183) arch=aarch64 deb_arch=arm64 run=("$(command -v qemu-aarch64-static || echo qemu-aarch64-static)") ;;
62) arch=x86_64 deb_arch=amd64 run=() ;;
*) fail "$build/zelconfig is neither an x86-64 nor an aarch64 executable" ;;
esac
rm -f "$build"/zelshellcommands-*.rpm "$build"/zelshellcommands_*.deb
(cd "$build" && cpack -G RPM && cpack -G DEB) >"$build/rpm-check-cpack.log" 2>&1 ||
  fail "cpack failed:"$'\n'"$(cat "$build/rpm-check-cpack.log")"
rpm="$build/zelshellcommands-${version}-1.${arch}.rpm"
deb="$build/zelshellcommands_${version}_${deb_arch}.deb"
[ -f "$rpm" ] || fail "cpack made no $rpm: $(ls "$build"/*.rpm 2>/dev/null)"
[ "$(rpm -qp --qf '%{ARCH}' "$rpm")" = "$arch" ] || fail "$rpm is not labelled $arch"

lint=$(rpmlint -c scripts/rpmlint.toml "$rpm" 2>&1) || fail "rpmlint found errors:"$'\n'"$lint"

# The same files at the same paths as the .deb (its directories aside: the
# RPM owns only its own).
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/rpm" "$scratch/deb"
(cd "$scratch/rpm" && rpm2cpio "$(cd - >/dev/null && realpath "$rpm")" | cpio -idm --quiet)
dpkg-deb -x "$deb" "$scratch/deb"
rpm_files=$(cd "$scratch/rpm" && find . ! -type d | sed 's/^\.//' | sort)
deb_files=$(cd "$scratch/deb" && find . ! -type d | sed 's/^\.//' | sort)
listed=$(rpm -qlp "$rpm" | while read -r path; do [ -d "$scratch/rpm$path" ] || echo "$path"; done | sort)
[ "$listed" = "$rpm_files" ] || fail "rpm -qlp and the unpacked payload differ:"$'\n'"$(diff <(echo "$listed") <(echo "$rpm_files"))"
[ "$rpm_files" = "$deb_files" ] ||
  fail "the RPM's and the .deb's files differ:"$'\n'"$(diff <(echo "$deb_files") <(echo "$rpm_files"))"
for unit in zelconfig-prometheus.service zelconfig-prometheus.timer; do
  grep -qx "/usr/lib/systemd/system/$unit" <<<"$rpm_files" || fail "$unit is not in %{_unitdir}"
done
# Every file as the .deb has it, but the executable: rpmbuild strips its
# comment and note sections once more.
while read -r path; do
  [ "$path" = /usr/sbin/zelconfig ] && continue
  cmp -s "$scratch/rpm$path" "$scratch/deb$path" || fail "$path differs between the RPM and the .deb"
  [ "$(stat -c %a "$scratch/rpm$path")" = "$(stat -c %a "$scratch/deb$path")" ] || fail "$path has another mode"
done <<<"$rpm_files"
[ "$("${run[@]}" "$scratch/rpm/usr/sbin/zelconfig" --version)" = "zelconfig $version" ] ||
  fail "the unpacked zelconfig does not print its version"

scripts=$(rpm -qp --scripts "$rpm")
grep -q "systemctl --no-reload preset zelconfig-prometheus.timer" <<<"$scripts" || fail "no %post preset of the timer"
grep -q "systemctl --no-reload disable --now zelconfig-prometheus.timer" <<<"$scripts" || fail "no %preun disable"
warnings=$(grep -c ": W: " <<<"$lint" || true)
echo "rpm-check: $(basename "$rpm"): rpmlint without errors ($warnings warnings), rpm -qlp and rpm2cpio: the .deb's files"
