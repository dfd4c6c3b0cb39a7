#!/usr/bin/env bash
# The .deb round trip: packs the default build with cpack, checks it with
# lintian (no error and no warning), packs it again later under another
# umask and compares the two byte for byte (every time stamp is
# SOURCE_DATE_EPOCH: reproducible), installs the package with dpkg -i, runs
# the installed zelconfig --help, checks the manual pages with man -l and
# groff, and purges the package with dpkg -P: afterwards dpkg no longer knows
# it and nothing of it is left (its files and directories, the timer's
# enablement and mask symlinks and their state).
# Usage: scripts/deb-roundtrip.sh [BUILD-DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

# Another apt-get or dpkg may hold the lock for a while: wait for it.
dpkg_retry() {
  local tries=0
  until $SUDO dpkg "$@"; do
    tries=$((tries + 1))
    if [ "$tries" -ge 24 ]; then
      echo "deb-roundtrip: dpkg $* kept failing" >&2
      return 1
    fi
    sleep 5
  done
}

rm -f "$build"/zelshellcommands_*.deb
# cpack, quiet unless it fails.
pack() {
  local log
  log=$(mktemp)
  if ! (cd "$build" && cpack -G DEB >"$log" 2>&1); then
    cat "$log" >&2
    rm -f "$log"
    exit 1
  fi
  rm -f "$log"
}
start=$(date +%s.%N)
pack
packed=$(date +%s.%N)
deb=$(ls "$build"/zelshellcommands_*.deb)
listing=$(dpkg-deb -c "$deb")
for path in ./usr/sbin/zelconfig ./usr/bin/zel-shell ./usr/share/man/man8/zelconfig.8.gz \
  ./usr/share/man/man1/zel-shell.1.gz ./usr/share/zelshellcommands/zelconfig.schema.json \
  ./usr/share/doc/zelshellcommands/copyright ./usr/share/doc/zelshellcommands/changelog.gz \
  ./usr/share/doc/zelshellcommands/README.md ./usr/share/doc/zelshellcommands/ansible/rollout.yml \
  ./usr/share/doc/zelshellcommands/ansible/fleet-status.yml; do
  grep -q " $path\$" <<<"$listing" || { echo "deb-roundtrip: $path missing from $deb" >&2; exit 1; }
done
grep -q " ./usr/share/doc/zelshellcommands/zelconfig.schema.json -> ../../zelshellcommands/zelconfig.schema.json\$" \
  <<<"$listing" || { echo "deb-roundtrip: no link to the schema in /usr/share/doc/zelshellcommands" >&2; exit 1; }
echo "deb-roundtrip: $(basename "$deb"): $(stat -c %s "$deb") bytes, installed size" \
  "$(dpkg-deb -f "$deb" Installed-Size) KiB, packed in $(awk -v a="$start" -v b="$packed" 'BEGIN {printf "%.1f", b - a}') s"

# lintian: no error and no warning (the package's overrides, each with its
# reason, are in contrib/debian/lintian-overrides).
if command -v lintian >/dev/null; then
  if ! lint=$(lintian --fail-on error,warning "$deb" 2>&1); then
    echo "deb-roundtrip: lintian found errors or warnings in $deb:" >&2
    echo "$lint" >&2
    exit 1
  fi
else
  echo "deb-roundtrip: SKIPPED lintian; install the Debian package lintian"
fi

# Reproducible: a second pack, a second later and under another umask, gives
# the same bytes.
sleep 1
first=$(mktemp)
cp "$deb" "$first"
(umask 0077 && pack)
if ! cmp -s "$first" "$deb"; then
  echo "deb-roundtrip: packing the same build twice gave different .deb files:" >&2
  diff <(dpkg-deb -c "$first") <(dpkg-deb -c "$deb") >&2 || true
  rm -f "$first"
  exit 1
fi
rm -f "$first"

dpkg_retry -i "$deb" >/dev/null
trap 'dpkg_retry -P zelshellcommands >/dev/null' EXIT

help=$(/usr/sbin/zelconfig --help)
grep -qx "Usage: zelconfig \[OPTIONS\] \[ZelConfig arguments...\]" <<<"$help"
grep -q "see 'zelconfig -h' for ZelConfig's help pages" <<<"$help"
# The schema --help names is where the package put it.
schema=$(grep -o '/usr/share/[^ ]*\.schema\.json' <<<"$help")
if [ ! -f "$schema" ]; then
  echo "deb-roundtrip: zelconfig --help names the schema '$schema', which the package did not install" >&2
  exit 1
fi
grep -qx "zelconfig [0-9.]*" <<<"$(/usr/sbin/zelconfig --version)"

# Minimal images may exclude /usr/share/man from installs (dpkg path-exclude):
# then the page is checked as the package carries it.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"; dpkg_retry -P zelshellcommands >/dev/null' EXIT
check_page() {
  local page=$1 head=$2 name=$3
  if [ ! -e "$page" ]; then
    [ -d "$scratch/usr" ] || dpkg-deb -x "$deb" "$scratch"
    page="$scratch$page"
  fi
  local manual warnings
  manual=$(MANWIDTH=200 man -l "$page" 2>&1)
  grep -q "^$head " <<<"$manual" || { echo "deb-roundtrip: $page does not begin with $head" >&2; exit 1; }
  grep -q "$name" <<<"$manual" || { echo "deb-roundtrip: $page has no NAME line '$name'" >&2; exit 1; }
  warnings=$(zcat "$page" | groff -man -Tutf8 -ww -Wbreak -z 2>&1)
  if [ -n "$warnings" ]; then
    echo "deb-roundtrip: groff warnings in $page:" >&2
    echo "$warnings" >&2
    exit 1
  fi
}
check_page /usr/share/man/man8/zelconfig.8.gz "ZELCONFIG(8)" \
  "zelconfig - make and read ZelConfig platform requests from Linux through efivarfs"
check_page /usr/share/man/man1/zel-shell.1.gz "ZEL-SHELL(1)" \
  "zel-shell - run UEFI Shell command lines with the ZelShellCommands driver on an emulated UEFI platform"

# The install enabled the timer: its symlink is what the purge must take away.
timer=zelconfig-prometheus.timer
if [ ! -L /etc/systemd/system/timers.target.wants/$timer ]; then
  echo "deb-roundtrip: the install did not enable $timer" >&2
  exit 1
fi

dpkg_retry -P zelshellcommands >/dev/null
rm -rf "$scratch"
trap - EXIT
left=()
state=$(dpkg-query -W -f='${db:Status-Abbrev}' zelshellcommands 2>/dev/null || true)
case "$state" in
"" | un* | pn*) ;;
*) left+=("dpkg state '$state'") ;;
esac
# Every file and link of the package, and the directories that are its own.
while read -r mode _ _ _ _ path _; do
  path=${path#.}
  case "$mode" in
  d*) [[ "$path" == *zel* ]] || continue ;;
  esac
  if [ -e "$path" ] || [ -L "$path" ]; then
    left+=("$path")
  fi
done <<<"$listing"
# The timer's enablement and mask symlinks, and deb-systemd-helper's record of them.
while IFS= read -r path; do
  left+=("$path")
done < <(find /etc/systemd /var/lib/systemd -name "$timer*" 2>/dev/null)
if [ ${#left[@]} -gt 0 ]; then
  echo "deb-roundtrip: left after dpkg -P:" >&2
  printf '  %s\n' "${left[@]}" >&2
  exit 1
fi
echo "deb-roundtrip: lintian, reproducible pack, install, zelconfig --help, zelconfig(8), zel-shell(1) and purge passed"
