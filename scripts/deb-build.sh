#!/usr/bin/env bash
# Builds the Debian packages as a distribution does: the sources as a clean
# checkout (the files git tracks or would track, nothing of a build tree)
# are copied to OUT-DIR/zelshellcommands-<version>, where
# dpkg-buildpackage -us -uc builds the source package and the binary
# packages (zelshellcommands, zel-shell and their -dbgsym) into OUT-DIR.
# Further arguments go to dpkg-buildpackage, e.g. "-a arm64 -Pcross -B" for the
# arm64 packages with the cross toolchain. Prints the time it took.
# Usage: scripts/deb-build.sh OUT-DIR [dpkg-buildpackage options...]
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "$1")
shift
version=$(sed -n '1s/^zelshellcommands (\([^)]*\)).*/\1/p' debian/changelog)
src=$out/zelshellcommands-$version
rm -rf "$src"
mkdir -p "$src"
git ls-files -co --exclude-standard -z | xargs -0 cp -a --parents -t "$src"
# The checkout's modes and times are not the sources': the source package
# gets the modes git keeps (executable or not) and the changelog's time.
chmod -R u+rwX,go-w,go+rX "$src"
find "$src" -exec touch -h -d "@$(dpkg-parsechangelog -l debian/changelog -S Timestamp)" {} +
# With ccache the compiles are those of the last package build, wherever its
# directory was: ccache gives the compiler the paths relative to the
# sources (CCACHE_BASEDIR), so the cache does not depend on where they are.
# With ZEL_CCACHE_EXACT_PATHS=1 (scripts/deb-reproducible.sh) a compile is
# taken from the cache only when it was compiled before in this very
# directory with the same command: what compiling it here again would give
# (the directory's name is hashed with every compile, CCACHE_EXTRAFILES).
# The locale is left out of ccache's hash (it changes only the language of
# the compiler's messages): rpmbuild compiles with LANG=C, and the RPMs'
# compiles are these (scripts/rpm-check.sh).
if command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
  export CCACHE_DIR=${CCACHE_DIR:-$(ccache -k cache_dir)} CCACHE_BASEDIR=$src CCACHE_NOHASHDIR=1
  if [ "${ZEL_CCACHE_EXACT_PATHS:-0}" = 1 ]; then
    printf '%s\n' "$src" >"$out/ccache-directory"
    export CCACHE_EXTRAFILES=$out/ccache-directory
  fi
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}locale
fi
start=$(date +%s)
if ! (cd "$src" && dpkg-buildpackage -us -uc "$@") >"$out/build.log" 2>&1; then
  echo "deb-build: dpkg-buildpackage $* failed (whole log: $out/build.log):" >&2
  tail -30 "$out/build.log" >&2
  exit 1
fi
echo "deb-build: dpkg-buildpackage -us -uc $* from a clean checkout in $(($(date +%s) - start)) s:" \
  "$(cd "$out" && ls ./*.deb | sed 's|^\./||' | paste -sd' ')"
