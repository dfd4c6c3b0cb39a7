#!/usr/bin/env bash
# The .deb round trip: packs the default build with cpack, installs the
# package with dpkg -i, runs the installed zelconfig --help, checks its
# manual page with man -l and groff, and removes the package with dpkg -r.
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
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/zelshellcommands_*.deb)
listing=$(dpkg-deb -c "$deb")
for path in ./usr/sbin/zelconfig ./usr/share/man/man8/zelconfig.8.gz; do
  grep -q " $path\$" <<<"$listing" || { echo "deb-roundtrip: $path missing from $deb" >&2; exit 1; }
done

dpkg_retry -i "$deb" >/dev/null
trap 'dpkg_retry -r zelshellcommands >/dev/null' EXIT

help=$(/usr/sbin/zelconfig --help)
grep -qx "Usage: zelconfig \[OPTIONS\] \[ZelConfig arguments...\]" <<<"$help"
grep -q "see 'zelconfig -h' for ZelConfig's help pages" <<<"$help"
grep -qx "zelconfig [0-9.]*" <<<"$(/usr/sbin/zelconfig --version)"

# Minimal images may exclude /usr/share/man from installs (dpkg path-exclude):
# then the page is checked as the package carries it.
page=/usr/share/man/man8/zelconfig.8.gz
if [ ! -e "$page" ]; then
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"; dpkg_retry -r zelshellcommands >/dev/null' EXIT
  dpkg-deb -x "$deb" "$scratch"
  page="$scratch$page"
fi
manual=$(MANWIDTH=200 man -l "$page" 2>&1)
grep -q "^ZELCONFIG(8) " <<<"$manual"
grep -q "zelconfig - make and read ZelConfig platform requests from Linux through efivarfs" <<<"$manual"
warnings=$(zcat "$page" | groff -man -Tutf8 -ww -Wbreak -z 2>&1)
if [ -n "$warnings" ]; then
  echo "deb-roundtrip: groff warnings in zelconfig(8):" >&2
  echo "$warnings" >&2
  exit 1
fi

dpkg_retry -r zelshellcommands >/dev/null
trap - EXIT
if [ -e /usr/sbin/zelconfig ]; then
  echo "deb-roundtrip: /usr/sbin/zelconfig is still there after dpkg -r" >&2
  exit 1
fi
echo "deb-roundtrip: install, zelconfig --help, zelconfig(8) and removal passed"
