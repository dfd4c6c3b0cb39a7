#!/usr/bin/env bash
# Reproducible packages: the packages of PACKAGE-DIR (built by
# scripts/deb-build.sh, or built here first) and those of one more build
# from a clean checkout, in a directory of another name and length and under
# another umask, must be the same bytes: every binary package, its -dbgsym,
# and the source package. The second build is made in a directory of its
# own under the user's cache directory (~/.cache/zelshellcommands), and its
# compiles are made there: ccache gives it only what was compiled before at
# those very paths with the same command (ZEL_CCACHE_EXACT_PATHS), the same
# bytes as compiling again, so a build path that reaches a package still
# makes the two differ. When they differ, the files that differ are named.
# Prints the time the second build took.
# Usage: scripts/deb-reproducible.sh [PACKAGE-DIR [dpkg-buildpackage options...]]
#        (e.g. scripts/deb-reproducible.sh OUT-arm64 -a arm64 -Pcross -B)
set -euo pipefail
cd "$(dirname "$0")/.."
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
first=${1:-}
[ $# -gt 0 ] && shift
if [ -z "$first" ]; then
  first=$scratch/one
  bash scripts/deb-build.sh "$first" "$@" >/dev/null
fi
# One directory per set of build options; runs that share it take turns.
cache=${XDG_CACHE_HOME:-$HOME/.cache}/zelshellcommands
options=$(printf '%s' "$*" | tr -c 'a-zA-Z0-9-' '_')
mkdir -p "$cache"
exec 9>"$cache/deb-reproducible.lock"
flock 9
second=$cache/deb-reproducible${options:+-$options}/second-build-elsewhere
# Another name and another length than the first build's directory.
first_path=$(realpath -m "$first")
[ ${#second} != ${#first_path} ] || second=$second-x
rm -rf "$(dirname "$second")"
trap 'rm -rf "$scratch" "$(dirname "$second")"' EXIT
start=$(date +%s)
(umask 0077 && ZEL_CCACHE_EXACT_PATHS=1 bash scripts/deb-build.sh "$second" "$@" >/dev/null)
seconds=$(($(date +%s) - start))

packages=$(cd "$second" && ls ./*.deb ./*.dsc ./*.tar.* 2>/dev/null | sed 's|^\./||')
differ=()
for package in $packages; do
  cmp -s "$first/$package" "$second/$package" || differ+=("$package")
done
if [ ${#differ[@]} -eq 0 ]; then
  echo "deb-reproducible: a second build elsewhere gave the same bytes in ${seconds} s:" \
    "$(for p in $packages; do printf '%s (%s) ' "$p" "$(sha256sum "$second/$p" | cut -c1-16)"; done)"
  exit 0
fi
echo "deb-reproducible: the second build's packages differ (${seconds} s): ${differ[*]}" >&2
for package in "${differ[@]}"; do
  case "$package" in *.deb) ;; *) continue ;; esac
  for side in "$first" "$second"; do
    [ -f "$side/$package" ] || continue
    mkdir -p "$scratch/x/$package/$(basename "$side")/control"
    dpkg-deb -x "$side/$package" "$scratch/x/$package/$(basename "$side")/data"
    dpkg-deb -e "$side/$package" "$scratch/x/$package/$(basename "$side")/control"
  done
  diff <(dpkg-deb -c "$first/$package") <(dpkg-deb -c "$second/$package") >&2 || true
  # Each file that differs, with how many bytes and the first offsets (hex).
  while read -r _ a _ b _; do
    offsets=$(cmp -l "$a" "$b" | awk '{printf "%x\n", $1 - 1}' || true)
    echo "  $package: ${a#"$scratch/x/$package/"*/}: $(wc -l <<<"$offsets") bytes differ, first at" \
      "0x$(head -4 <<<"$offsets" | paste -sd, | sed 's/,/, 0x/g')" >&2
  done < <(diff -rq "$scratch/x/$package/$(basename "$first")" "$scratch/x/$package/$(basename "$second")" |
    grep '^Files ' || true)
done
exit 1
