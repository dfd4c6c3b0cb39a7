#!/usr/bin/env bash
# The RPMs as a distribution builds them: rpmbuild -ba on the RPM recipe
# on a tarball of a clean checkout (the files git tracks or would track),
# which runs its %check (the autopkgtest's fixture store); rpmlint on the
# source and binary RPMs and their build recipe (scripts/rpmlint.toml: no errors
# allowed); rpm -qlp against the unpacked payload; the units in %{_unitdir}
# and the scriptlets' systemd calls; zelconfig an executable of the RPM's
# architecture that prints its version (through qemu-user for aarch64); a
# second build in the same tree gives the same bytes (reproducible). With
# DEB-PACKAGE-DIR (scripts/deb-build.sh's output for the same architecture),
# the RPMs hold the Debian packages' files at the same paths (the units in
# /usr/lib/systemd/system, the licence under /usr/share/licenses), with the
# same bytes but the executables'. Debian's rpm database knows none of the
# build requirements: rpmbuild runs with --nodeps.
# Usage: scripts/rpm-check.sh [x86_64|aarch64 [DEB-PACKAGE-DIR]]   (default: x86_64)
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:-x86_64}
deb_dir=${2:-}
fail() {
  echo "rpm-check: $*" >&2
  exit 1
}
for tool in rpmbuild rpmlint rpm2cpio cpio; do
  command -v "$tool" >/dev/null || fail "needs $tool (apt-get install rpm rpmlint rpm2cpio cpio)"
done
version=$(sed -n 's/^Version: *//p' zelshellcommands.spec)
top=$(mktemp -d)
trap 'rm -rf "$top"' EXIT
mkdir -p "$top/SOURCES"
git ls-files -co --exclude-standard |
  tar -czf "$top/SOURCES/zelshellcommands-$version.tar.gz" --owner=0 --group=0 --transform "s,^,zelshellcommands-$version/," -T -
options=()
run=()
deb_arch=amd64
if [ "$arch" = aarch64 ]; then
  qemu=$(command -v qemu-aarch64-static || echo qemu-aarch64-static)
  options=(--target aarch64 --define "zel_cmake_options -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake"
    --define "__strip aarch64-linux-gnu-strip" --define "zel_emulator $qemu")
  run=("$qemu")
  deb_arch=arm64
fi
# Debian's rpm brings no distribution flags (its %{optflags} is "-O2 -g"):
# the RPMs get the Debian packages' hardened flags (dpkg-buildflags as
# debian/rules asks for them), in the same order as there, so that with
# ccache this build reuses the Debian build's compiles (the RPM recipe adds the
# same -ffile-prefix-map last).
maint_options=$(sed -n 's/^export DEB_BUILD_MAINT_OPTIONS = //p' debian/rules)
optflags=$(for flags in CXXFLAGS CPPFLAGS; do
  DEB_BUILD_MAINT_OPTIONS=$maint_options DEB_HOST_ARCH=$deb_arch dpkg-buildflags --get "$flags"
done | paste -sd' ')
options+=(--define "zel_optflags $optflags")
# With ccache, paths relative to the build tree: a later run's tree (another
# temporary directory) finds this one's compiles; and the locale out of the
# hash, as for the Debian build (rpmbuild compiles with LANG=C).
export CCACHE_BASEDIR=$top/BUILD CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}locale
start=$(date +%s)
rpmbuild -ba --nodeps --define "_topdir $top" "${options[@]}" zelshellcommands.spec >"$top/rpmbuild.log" 2>&1 ||
  fail "rpmbuild -ba failed:"$'\n'"$(tail -30 "$top/rpmbuild.log")"
seconds=$(($(date +%s) - start))
rpm=$top/RPMS/$arch/zelshellcommands-$version-1.$arch.rpm
shell_rpm=$top/RPMS/$arch/zel-shell-$version-1.$arch.rpm
for file in "$rpm" "$shell_rpm" "$top/SRPMS/zelshellcommands-$version-1.src.rpm"; do
  [ -f "$file" ] || fail "rpmbuild made no $file"
done
[ "$(rpm -qp --qf '%{ARCH}' "$rpm")" = "$arch" ] || fail "$rpm is not labelled $arch"
grep -q "zelconfig-store: .* read and requested as expected" "$top/rpmbuild.log" || fail "%check did not run the fixture store"

lint=$(rpmlint -c scripts/rpmlint.toml "$rpm" "$shell_rpm" "$top/SRPMS/"*.rpm zelshellcommands.spec 2>&1) ||
  fail "rpmlint found errors:"$'\n'"$lint"

mkdir "$top/rpm"
for package in "$rpm" "$shell_rpm"; do
  (cd "$top/rpm" && rpm2cpio "$package" | cpio -idm --quiet)
  listed=$(rpm -qlp "$package" | while read -r path; do [ -d "$top/rpm$path" ] || echo "$path"; done | sort)
  unpacked=$(rpm2cpio "$package" | cpio -t --quiet | sed 's|^\.||' | while read -r path; do
    [ -d "$top/rpm$path" ] || echo "$path"
  done | sort)
  [ "$listed" = "$unpacked" ] || fail "rpm -qlp and the payload of $(basename "$package") differ:"$'\n'"$(diff <(echo "$listed") <(echo "$unpacked"))"
done
rpm_files=$(cd "$top/rpm" && find . ! -type d | sed 's/^\.//' | sort)
for unit in zelconfig-prometheus.service zelconfig-prometheus.timer; do
  grep -qx "/usr/lib/systemd/system/$unit" <<<"$rpm_files" || fail "$unit is not in %{_unitdir}"
done
[ "$("${run[@]}" "$top/rpm/usr/sbin/zelconfig" --version)" = "zelconfig $version" ] ||
  fail "the unpacked zelconfig does not print its version"
scripts=$(rpm -qp --scripts "$rpm")
grep -q "systemctl --no-reload preset zelconfig-prometheus.timer" <<<"$scripts" || fail "no %post preset of the timer"
grep -q "systemctl --no-reload disable --now zelconfig-prometheus.timer" <<<"$scripts" || fail "no %preun disable"
grep -q "systemctl try-restart zelconfig-prometheus.service" <<<"$scripts" || fail "no %postun restart"
grep -q "systemd-tmpfiles --create zelconfig.conf" <<<"$scripts" || fail "no %post tmpfiles for the log directories"

# Reproducible: the same build once more in the same tree (rpm keeps the
# expanded build recipe, with the tree's path, in every header), under another umask,
# gives the same source and binary RPMs. With ccache its compiles are the
# first build's: the objects being the same bytes wherever and however often
# they are compiled is scripts/deb-reproducible.sh's check (a build
# elsewhere, compiled there, with the same flags); here it is the links, the
# packaging and the headers.
mkdir "$top/first"
mv "$top/RPMS" "$top/SRPMS" "$top/first/"
rm -rf "$top/BUILD" "$top/BUILDROOT"
start=$(date +%s)
(umask 0077 && rpmbuild -ba --nodeps --define "_topdir $top" "${options[@]}" zelshellcommands.spec) \
  >"$top/rpmbuild-again.log" 2>&1 || fail "rpmbuild -ba, the second time, failed:"$'\n'"$(tail -30 "$top/rpmbuild-again.log")"
again=$(($(date +%s) - start))
for package in $(cd "$top/first" && find RPMS SRPMS -name '*.rpm' | sort); do
  cmp -s "$top/first/$package" "$top/$package" || fail "building again gave another $(basename "$package"):"$'\n'"$(
    diff <(rpm -qp --dump "$top/first/$package") <(rpm -qp --dump "$top/$package") | head -20)"
done

same=""
if [ -n "$deb_dir" ]; then
  mkdir "$top/deb"
  for deb in "$deb_dir"/zelshellcommands_"${version}_${deb_arch}".deb "$deb_dir"/zel-shell_"${version}_${deb_arch}".deb; do
    dpkg-deb -x "$deb" "$top/deb"
  done
  # The Debian packages' paths as the RPMs have them; Debian's own files
  # (changelog.gz, lintian overrides) aside.
  deb_files=$(cd "$top/deb" && find . ! -type d | sed 's/^\.//' |
    sed -e 's|^/lib/systemd/system/|/usr/lib/systemd/system/|' \
      -e 's|^/usr/share/doc/\([^/]*\)/copyright$|/usr/share/licenses/\1-'"$version"'/copyright|' |
    grep -Ev '^/usr/share/doc/[^/]*/changelog\.gz$|^/usr/share/lintian/' | sort)
  [ "$rpm_files" = "$deb_files" ] ||
    fail "the RPMs' and the Debian packages' files differ:"$'\n'"$(diff <(echo "$deb_files") <(echo "$rpm_files"))"
  while read -r path; do
    case "$path" in /usr/sbin/zelconfig | /usr/bin/zel-shell) continue ;; esac
    deb_path=$(sed -e 's|^/usr/lib/systemd/system/|/lib/systemd/system/|' \
      -e 's|^/usr/share/licenses/\([^/]*\)-'"$version"'/copyright$|/usr/share/doc/\1/copyright|' <<<"$path")
    cmp -s "$top/rpm$path" "$top/deb$deb_path" || fail "$path differs between the RPM and the Debian package"
    [ "$(stat -c %a "$top/rpm$path")" = "$(stat -c %a "$top/deb$deb_path")" ] || fail "$path has another mode"
  done <<<"$rpm_files"
  same=", the Debian packages' files"
fi
echo "rpm-check: rpmbuild -ba in ${seconds} s, the same bytes again in ${again} s: $(basename "$rpm") $(stat -c %s "$rpm") bytes, $(basename "$shell_rpm")" \
  "$(stat -c %s "$shell_rpm") bytes; %check, rpmlint without errors ($(grep -c ": W: " <<<"$lint" || true) warnings)${same}"
