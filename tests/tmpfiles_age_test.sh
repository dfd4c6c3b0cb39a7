#!/usr/bin/env bash
# Every log directory the package makes stays bounded: systemd-tmpfiles
# --clean with the package's tmpfiles.d file, in a scratch root, removes the
# logs last written longer ago than each directory's age (90 days for
# zelconfig's and the fleet runs', 7 days for the status timer's) and keeps
# the newer ones and the directories themselves. --create then makes the
# directories root's with mode 0750.
# Usage: tests/tmpfiles_age_test.sh TMPFILES-CONF
set -euo pipefail
conf=$(realpath "$1")
command -v systemd-tmpfiles >/dev/null ||
  { echo "tmpfiles_age_test: SKIPPED: needs systemd-tmpfiles (apt-get install systemd)"; exit 77; }
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
logs=$root/var/log/zelconfig
mkdir -p "$logs/ansible" "$logs/prometheus"
for dir in "$logs" "$logs/ansible" "$logs/prometheus"; do
  touch -d "100 days ago" "$dir/ZelConfig-s-old.Log"
  touch -d "8 days ago" "$dir/ZelConfig-s-week.Log"
  touch "$dir/ZelConfig-s-new.Log"
done
touch -d "100 days ago" "$logs/ansible" "$logs/prometheus"
systemd-tmpfiles --root="$root" --clean "$conf"
expected="var/log/zelconfig
var/log/zelconfig/ZelConfig-s-new.Log
var/log/zelconfig/ZelConfig-s-week.Log
var/log/zelconfig/ansible
var/log/zelconfig/ansible/ZelConfig-s-new.Log
var/log/zelconfig/ansible/ZelConfig-s-week.Log
var/log/zelconfig/prometheus
var/log/zelconfig/prometheus/ZelConfig-s-new.Log"
actual=$(cd "$root" && find var/log/zelconfig | sort)
if [ "$actual" != "$expected" ]; then
  echo "tmpfiles_age_test: after systemd-tmpfiles --clean:" >&2
  diff <(echo "$expected") <(echo "$actual") >&2
  exit 1
fi
rm -rf "$root/var"
systemd-tmpfiles --root="$root" --create "$conf"
modes=$(cd "$root" && stat -c '%n %a %U' var/log/zelconfig var/log/zelconfig/ansible)
if [ "$modes" != "var/log/zelconfig 750 root
var/log/zelconfig/ansible 750 root" ] && [ "$(id -u)" = 0 ]; then
  echo "tmpfiles_age_test: after systemd-tmpfiles --create: $modes" >&2
  exit 1
fi
echo "tmpfiles_age_test: old logs cleaned in every log directory, newer ones and the directories kept"
