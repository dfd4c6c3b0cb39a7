#!/usr/bin/env bash
# Two builds of the sources, in two directories of different names, each
# packed with cpack under another umask: the two .deb files must be the same
# bytes (every time stamp is SOURCE_DATE_EPOCH, by default the time of the
# last commit). When they differ, the files that differ are named. Given a
# BUILD-DIR, that build is the first (packed as it is) and one clean build
# is made; otherwise two clean builds. A clean build holds only what the
# package holds (no tests). Prints the time it took.
# Usage: scripts/deb-reproducible.sh [BUILD-DIR [JOBS]]   (JOBS default: nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
given=${1:-}
jobs=${2:-$(nproc)}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
start=$(date +%s)

build_deb() {
  local dir=$1 mask=$2
  (
    umask "$mask"
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DZEL_BUILD_TESTS=OFF >"$dir.log" 2>&1
    cmake --build "$dir" -j "$jobs" >>"$dir.log" 2>&1
    cd "$dir" && cpack -G DEB >>"$dir.log" 2>&1
  ) || { echo "deb-reproducible: the build in $dir failed:" >&2; tail -30 "$dir.log" >&2; exit 1; }
  ls "$dir"/zelshellcommands_*.deb
}
pack_deb() {
  local dir=$1
  rm -f "$dir"/zelshellcommands_*.deb
  (umask 0022 && cd "$dir" && cpack -G DEB >"$scratch/given.log" 2>&1) ||
    { echo "deb-reproducible: cpack in $dir failed:" >&2; tail -30 "$scratch/given.log" >&2; exit 1; }
  ls "$dir"/zelshellcommands_*.deb
}
if [ -n "$given" ]; then
  first=$(pack_deb "$given")
else
  first=$(build_deb "$scratch/one" 0022)
fi
second=$(build_deb "$scratch/second-build" 0077)
seconds=$(($(date +%s) - start))

if cmp -s "$first" "$second"; then
  echo "deb-reproducible: two builds gave the same $(basename "$first") ($(stat -c %s "$first") bytes," \
    "sha256 $(sha256sum "$first" | cut -c1-64)) in ${seconds} s"
  exit 0
fi
echo "deb-reproducible: the two builds' packages differ (${seconds} s):" >&2
for deb in "$first" "$second"; do
  mkdir -p "$deb.x/control"
  dpkg-deb -x "$deb" "$deb.x/data"
  dpkg-deb -e "$deb" "$deb.x/control"
done
diff <(dpkg-deb -c "$first") <(dpkg-deb -c "$second") >&2 || true
# Each file that differs, with how many bytes and the first offsets (hex).
while read -r _ a _ b _; do
  [ -f "$a" ] && [ -f "$b" ] || { echo "  only one build has ${a#"$scratch"/}" >&2; continue; }
  offsets=$(cmp -l "$a" "$b" | awk '{printf "%x\n", $1 - 1}' || true)
  echo "  ${a#"$first.x/"}: $(wc -l <<<"$offsets") bytes differ, first at 0x$(head -4 <<<"$offsets" | paste -sd, | sed 's/,/, 0x/g')" >&2
done < <(diff -rq "$first.x" "$second.x" | grep '^Files ' || true)
exit 1
