#!/usr/bin/env bash
# The .deb round trip: packs the default build with cpack, installs the
# package with dpkg -i, runs the installed zelconfig --help, checks its
# manual page with man -l and groff, and purges the package with dpkg -P:
# afterwards dpkg no longer knows it and nothing of it is left (its files and
# directories, the timer's enablement and mask symlinks and their state).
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
for path in ./usr/sbin/zelconfig ./usr/share/man/man8/zelconfig.8.gz ./usr/share/zelshellcommands/zelconfig.schema.json; do
  grep -q " $path\$" <<<"$listing" || { echo "deb-roundtrip: $path missing from $deb" >&2; exit 1; }
done

dpkg_retry -i "$deb" >/dev/null
trap 'dpkg_retry -P zelshellcommands >/dev/null' EXIT

help=$(/usr/sbin/zelconfig --help)
grep -qx "Usage: zelconfig \[OPTIONS\] \[ZelConfig arguments...\]" <<<"$help"
grep -q "see 'zelconfig -h' for ZelConfig's help pages" <<<"$help"
grep -qx "zelconfig [0-9.]*" <<<"$(/usr/sbin/zelconfig --version)"

# Minimal images may exclude /usr/share/man from installs (dpkg path-exclude):
# then the page is checked as the package carries it.
page=/usr/share/man/man8/zelconfig.8.gz
if [ ! -e "$page" ]; then
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"; dpkg_retry -P zelshellcommands >/dev/null' EXIT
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

# The install enabled the timer: its symlink is what the purge must take away.
timer=zelconfig-prometheus.timer
if [ ! -L /etc/systemd/system/timers.target.wants/$timer ]; then
  echo "deb-roundtrip: the install did not enable $timer" >&2
  exit 1
fi

dpkg_retry -P zelshellcommands >/dev/null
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
echo "deb-roundtrip: install, zelconfig --help, zelconfig(8) and purge passed"
