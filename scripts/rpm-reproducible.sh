#!/usr/bin/env bash
# Reproducible RPMs: rpmbuild -ba zelshellcommands.spec twice on the same
# tarball of a clean checkout, one after the other, the second under another
# umask and compiling everything anew (nothing from ccache), must give the
# same bytes: the source RPM and both binary RPMs. Both builds use the same
# build tree, as a distribution's build system does: rpm keeps the expanded
# spec, with the tree's path, in every package's header. When they differ,
# the files that differ are named. Prints the time the two builds took.
# Usage: scripts/rpm-reproducible.sh
set -euo pipefail
cd "$(dirname "$0")/.."
fail() {
  echo "rpm-reproducible: $*" >&2
  exit 1
}
command -v rpmbuild >/dev/null || fail "needs rpmbuild (apt-get install rpm)"
version=$(sed -n 's/^Version: *//p' zelshellcommands.spec)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
tarball=$scratch/zelshellcommands-$version.tar.gz
# One tarball for both: its members' times and owners are fixed.
git ls-files -co --exclude-standard | tar -czf "$tarball" --owner=0 --group=0 --sort=name \
  --mtime="@$(dpkg-parsechangelog -l debian/changelog -S Timestamp)" --transform "s,^,zelshellcommands-$version/," -T -
start=$(date +%s)
top=$scratch/rpmbuild
for build in one two; do
  rm -rf "$top"
  mkdir -p "$top/SOURCES"
  cp "$tarball" "$top/SOURCES/"
  mask=0022 recache=()
  [ "$build" = one ] || mask=0077 recache=(CCACHE_RECACHE=1)
  (umask "$mask" && env "${recache[@]}" rpmbuild -ba --nodeps --define "_topdir $top" zelshellcommands.spec) >"$scratch/$build.log" 2>&1 ||
    fail "rpmbuild -ba ($build) failed:"$'\n'"$(tail -30 "$scratch/$build.log")"
  mkdir "$scratch/$build"
  mv "$top/RPMS" "$top/SRPMS" "$scratch/$build/"
done
seconds=$(($(date +%s) - start))
packages=$(cd "$scratch/one" && find RPMS SRPMS -name '*.rpm' | sort)
[ -n "$packages" ] || fail "rpmbuild made no RPM"
differ=()
for package in $packages; do
  cmp -s "$scratch/one/$package" "$scratch/two/$package" || differ+=("$package")
done
if [ ${#differ[@]} -eq 0 ]; then
  echo "rpm-reproducible: two rpmbuild -ba gave the same bytes in ${seconds} s:" \
    "$(for p in $packages; do printf '%s (%s) ' "$(basename "$p")" "$(sha256sum "$scratch/one/$p" | cut -c1-16)"; done)"
  exit 0
fi
echo "rpm-reproducible: the two builds' RPMs differ: ${differ[*]}" >&2
for package in "${differ[@]}"; do
  for side in one two; do
    mkdir -p "$scratch/x/$side/$package"
    (cd "$scratch/x/$side/$package" && rpm2cpio "$scratch/$side/$package" | cpio -idm --quiet)
    rpm -qp --qf '%{BUILDTIME} %{BUILDHOST} %{SOURCERPM}\n' --scripts "$scratch/$side/$package" \
      >"$scratch/x/$side/$package.header"
  done
  diff "$scratch/x/one/$package.header" "$scratch/x/two/$package.header" >&2 || true
  diff -rq "$scratch/x/one/$package" "$scratch/x/two/$package" >&2 || true
done
exit 1
