#!/usr/bin/env bash
# The Debian packages' round trip on this machine: builds them from a clean
# checkout (scripts/deb-build.sh) unless PACKAGE-DIR already holds them,
# checks the source and binary packages with lintian (no error and no
# warning), counts the fortified calls in the packaged zelconfig, installs
# zelshellcommands and zel-shell with dpkg -i, runs the autopkgtest
# (debian/tests/zelconfig-store) against the installed zelconfig, checks
# --help, --version and the manual pages of both programs, the installed
# Ansible collection (ansible-galaxy collection list and verify), the timer's
# enablement and the log directories, and purges both with dpkg -P:
# afterwards dpkg no longer knows them and nothing of them is left (their
# files and directories, the log directories with the logs in them, the
# timer's enablement and mask symlinks and their state).
# Usage: scripts/deb-roundtrip.sh [PACKAGE-DIR]   (default: a scratch directory)
set -euo pipefail
cd "$(dirname "$0")/.."
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
fail() {
  echo "deb-roundtrip: $*" >&2
  exit 1
}
scratch=$(mktemp -d)
lint_pid=""
cleanup() {
  [ -z "$lint_pid" ] || kill "$lint_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# Another apt-get or dpkg may hold the lock for a while: wait for it.
dpkg_retry() {
  local tries=0
  until $SUDO dpkg "$@"; do
    tries=$((tries + 1))
    [ "$tries" -lt 24 ] || fail "dpkg $* kept failing"
    sleep 5
  done
}

dir=${1:-}
if [ -z "$dir" ]; then
  dir=$scratch/packages
  bash scripts/deb-build.sh "$dir"
fi
arch=$(dpkg --print-architecture)
version=$(sed -n '1s/^zelshellcommands (\([^)]*\)).*/\1/p' debian/changelog)
deb=$dir/zelshellcommands_${version}_${arch}.deb
shell_deb=$dir/zel-shell_${version}_${arch}.deb
for file in "$deb" "$shell_deb" "$dir/zelshellcommands-dbgsym_${version}_${arch}.deb"; do
  [ -f "$file" ] || fail "no $file"
done
listing=$(dpkg-deb -c "$deb")
shell_listing=$(dpkg-deb -c "$shell_deb")
for path in ./usr/sbin/zelconfig ./usr/share/man/man8/zelconfig.8.gz ./usr/share/zelshellcommands/zelconfig.schema.json \
  ./usr/share/doc/zelshellcommands/copyright ./usr/share/doc/zelshellcommands/changelog.gz \
  ./usr/share/doc/zelshellcommands/README.md ./usr/share/doc/zelshellcommands/README.systemd.md \
  ./usr/share/doc/zelshellcommands/ansible/rollout.yml ./usr/share/doc/zelshellcommands/ansible/fleet-status.yml \
  ./usr/share/doc/zelshellcommands/ansible/collection/plugins/filter/zel_fleet.py \
  ./usr/share/doc/zelshellcommands/prometheus/zelconfig.rules.yml \
  ./usr/share/doc/zelshellcommands/prometheus/zelconfig-dashboard.json \
  ./lib/systemd/system/zelconfig-prometheus.timer ./usr/lib/tmpfiles.d/zelconfig.conf; do
  grep -q " $path\$" <<<"$listing" || fail "$path missing from $(basename "$deb")"
done
grep -q " ./usr/share/doc/zelshellcommands/zelconfig.schema.json -> ../../zelshellcommands/zelconfig.schema.json\$" \
  <<<"$listing" || fail "no link to the schema in /usr/share/doc/zelshellcommands"
for path in ./usr/bin/zel-shell ./usr/share/man/man1/zel-shell.1.gz ./usr/share/zel-shell/profiles/default.profile; do
  grep -q " $path\$" <<<"$shell_listing" || fail "$path missing from $(basename "$shell_deb")"
done
if grep -q "zel-shell" <<<"$listing"; then
  fail "$(basename "$deb") holds zel-shell's files"
fi
# The Ansible collection: exactly what ansible-galaxy installs from the
# sources, without the collection's tests.
collection=./usr/share/ansible/collections/ansible_collections/zelshellcommands/platform
expected_collection="$collection/
$collection/FILES.json
$collection/MANIFEST.json
$collection/README.md
$collection/docs/
$collection/docs/state-rules.md
$collection/meta/
$collection/meta/runtime.yml
$collection/playbooks/
$collection/playbooks/rollout.yml
$collection/playbooks/status.yml
$collection/plugins/
$collection/plugins/action/
$collection/plugins/action/zel_report.py
$collection/plugins/doc_fragments/
$collection/plugins/doc_fragments/zelconfig.py
$collection/plugins/filter/
$collection/plugins/filter/zel_fleet.py
$collection/plugins/module_utils/
$collection/plugins/module_utils/zel_run.py
$collection/plugins/module_utils/zel_state.py
$collection/plugins/modules/
$collection/plugins/modules/zel_report.py
$collection/plugins/modules/zel_request.py
$collection/plugins/modules/zel_status.py
$collection/roles/
$collection/roles/install/
$collection/roles/install/defaults/
$collection/roles/install/defaults/main.yml
$collection/roles/install/meta/
$collection/roles/install/meta/main.yml
$collection/roles/install/tasks/
$collection/roles/install/tasks/main.yml"
collection_listing=$(awk -v c="$collection/" 'index($6, c) == 1 { print $6 }' <<<"$listing" | sort)
[ "$collection_listing" = "$expected_collection" ] ||
  fail "the collection's files in $(basename "$deb"):"$'\n'"$(diff <(echo "$expected_collection") <(echo "$collection_listing"))"
[ "$(dpkg-deb -f "$deb" Suggests)" = prometheus-node-exporter ] || fail "no Suggests: prometheus-node-exporter"
built_using=$(dpkg-deb -f "$deb" Built-Using)
glibc=$(dpkg-query -W -f='${source:Version}' "libc6-dev:$arch")
grep -q "glibc (= $glibc)" <<<"$built_using" || fail "Built-Using '$built_using' does not name glibc $glibc"
echo "deb-roundtrip: $(basename "$deb") $(stat -c %s "$deb") bytes, $(basename "$shell_deb") $(stat -c %s "$shell_deb")" \
  "bytes; Built-Using: $built_using"

# lintian on the source package (when built) and the binary packages: no
# error and no warning (the overrides, each with its reason, are in debian/).
# It reads only the package files: it runs beside the rest, its verdict is
# taken at the end.
if command -v lintian >/dev/null; then
  changes=$(ls "$dir"/zelshellcommands_"${version}"_*.changes | head -1)
  lintian --fail-on error,warning "$changes" >"$scratch/lintian.out" 2>&1 &
  lint_pid=$!
else
  echo "deb-roundtrip: SKIPPED lintian; install the Debian package lintian"
fi
# The distribution's hardening reaches zelconfig: _FORTIFY_SOURCE's checked calls.
fortified=$(python3 scripts/deb-fortified-calls.py "$deb" "$dir/zelshellcommands-dbgsym_${version}_${arch}.deb") ||
  fail "the packaged zelconfig makes no fortified call: $fortified"
echo "deb-roundtrip: the packaged zelconfig: $fortified"

dpkg_retry -i "$deb" "$shell_deb" >/dev/null
trap 'dpkg_retry -P zel-shell zelshellcommands >/dev/null; cleanup' EXIT

help=$(/usr/sbin/zelconfig --help)
grep -qx "Usage: zelconfig \[OPTIONS\] \[ZelConfig arguments...\]" <<<"$help" || fail "zelconfig --help: $help"
# The files both programs' --help name are where the packages put them.
shell_help=$(/usr/bin/zel-shell --help)
for path in $(grep -oh '/usr/share/[^ ),]*' <<<"$help"$'\n'"$shell_help" | sort -u); do
  case "$path" in
  *\*) ;;
  *) [ -e "$path" ] || fail "--help names $path, which the packages did not install" ;;
  esac
done
[ "$(/usr/sbin/zelconfig --version)" = "zelconfig $version" ] || fail "zelconfig --version"
[ "$(/usr/bin/zel-shell --version)" = "zel-shell $version" ] || fail "zel-shell --version"
# The profiles --platform accepts from their installed place.
/usr/bin/zel-shell --platform /usr/share/zel-shell/profiles/krm-locked.profile --virtual-time -- help >/dev/null ||
  fail "zel-shell --platform /usr/share/zel-shell/profiles/krm-locked.profile"

# ansible finds the installed collection where packages put collections and
# its files match its manifest.
if command -v ansible-galaxy >/dev/null; then
  galaxy_home=$scratch/galaxy-home
  mkdir -p "$galaxy_home"
  found=$(HOME=$galaxy_home ansible-galaxy collection list -p /usr/share/ansible/collections zelshellcommands.platform 2>&1) ||
    fail "ansible-galaxy collection list:"$'\n'"$found"
  grep -qx "zelshellcommands.platform *$(sed -n 's/^version: *//p' contrib/ansible/collection/galaxy.yml) *" <<<"$found" ||
    fail "ansible-galaxy does not list the installed collection:"$'\n'"$found"
  verified=$(HOME=$galaxy_home ansible-galaxy collection verify --offline -p /usr/share/ansible/collections \
    zelshellcommands.platform 2>&1) || fail "ansible-galaxy collection verify:"$'\n'"$verified"
else
  echo "deb-roundtrip: SKIPPED ansible-galaxy collection list; install the Debian package ansible-core"
fi
# The playbooks under /usr/share/doc run the collection's: they load.
if command -v ansible-playbook >/dev/null; then
  for playbook in fleet-status.yml rollout.yml; do
    mkdir -p "$scratch/playbook-home"
    checked=$(HOME=$scratch/playbook-home ANSIBLE_LOCAL_TEMP=$scratch/ansible-tmp ansible-playbook --syntax-check \
      -i localhost, /usr/share/doc/zelshellcommands/ansible/$playbook 2>&1) ||
      fail "/usr/share/doc/zelshellcommands/ansible/$playbook does not load:"$'\n'"$checked"
  done
fi

# The autopkgtest, as autopkgtest runs it: the installed zelconfig on its fixture store.
AUTOPKGTEST_TMP=$scratch/autopkgtest
mkdir -p "$AUTOPKGTEST_TMP"
AUTOPKGTEST_TMP=$AUTOPKGTEST_TMP sh debian/tests/zelconfig-store >"$scratch/autopkgtest.log" 2>&1 ||
  fail "debian/tests/zelconfig-store:"$'\n'"$(cat "$scratch/autopkgtest.log")"

# Minimal images may exclude /usr/share/man from installs (dpkg path-exclude):
# then the page is checked as the package carries it.
check_page() {
  local page=$1 head=$2 name=$3 package=$4
  if [ ! -e "$page" ]; then
    [ -d "$scratch/$package" ] || dpkg-deb -x "$dir/${package}_${version}_${arch}.deb" "$scratch/$package"
    page="$scratch/$package$page"
  fi
  local manual warnings
  manual=$(MANWIDTH=200 man -l "$page" 2>&1)
  grep -q "^$head " <<<"$manual" || fail "$page does not begin with $head"
  grep -q "$name" <<<"$manual" || fail "$page has no NAME line '$name'"
  warnings=$(zcat "$page" | groff -man -Tutf8 -ww -Wbreak -z 2>&1)
  [ -z "$warnings" ] || fail "groff warnings in $page:"$'\n'"$warnings"
}
check_page /usr/share/man/man8/zelconfig.8.gz "ZELCONFIG(8)" \
  "zelconfig - make and read ZelConfig platform requests from Linux through efivarfs" zelshellcommands
check_page /usr/share/man/man1/zel-shell.1.gz "ZEL-SHELL(1)" \
  "zel-shell - run UEFI Shell command lines with the ZelShellCommands driver on an emulated UEFI platform" zel-shell

# The install enabled the timer: its symlink is what the purge must take away.
timer=zelconfig-prometheus.timer
[ -L /etc/systemd/system/timers.target.wants/$timer ] || fail "the install did not enable $timer"
# The log directories, made by the package's tmpfiles.d at install, mode 0750.
if command -v systemd-tmpfiles >/dev/null; then
  for logs in /var/log/zelconfig /var/log/zelconfig/ansible; do
    [ "$(stat -c '%a %U' "$logs" 2>/dev/null)" = "750 root" ] || fail "$logs is not a directory of mode 0750 of root"
  done
fi
# Logs as runs leave them, also in the units' directory, and the request
# history (when this machine had none): the purge takes them along.
mkdir -p /var/log/zelconfig/ansible /var/log/zelconfig/prometheus
for logs in /var/log/zelconfig /var/log/zelconfig/ansible /var/log/zelconfig/prometheus; do
  echo "a run's log" >"$logs/ZelConfig-s-20261224-170000.Log"
done
history=""
if [ ! -e /var/lib/zelconfig ]; then
  history=/var/lib/zelconfig
  mkdir -m 0700 "$history" && echo "a request" >"$history/requests.log"
fi

dpkg_retry -P zel-shell zelshellcommands >/dev/null
trap cleanup EXIT
left=()
for package in zelshellcommands zel-shell; do
  state=$(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null || true)
  case "$state" in
  "" | un* | pn*) ;;
  *) left+=("dpkg state of $package '$state'") ;;
  esac
done
# Every file and link of the packages, and the directories that are their own.
while read -r mode _ _ _ _ path _; do
  path=${path#.}
  case "$mode" in
  d*) [[ "$path" == *zel* ]] || continue ;;
  esac
  if [ -e "$path" ] || [ -L "$path" ]; then
    left+=("$path")
  fi
done <<<"$listing"$'\n'"$shell_listing"
[ ! -e /var/log/zelconfig ] || left+=(/var/log/zelconfig)
[ -z "$history" ] || [ ! -e "$history" ] || left+=("$history")
# The timer's enablement and mask symlinks, and deb-systemd-helper's record of them.
while IFS= read -r path; do
  left+=("$path")
done < <(find /etc/systemd /var/lib/systemd -name "$timer*" 2>/dev/null)
if [ ${#left[@]} -gt 0 ]; then
  echo "deb-roundtrip: left after dpkg -P:" >&2
  printf '  %s\n' "${left[@]}" >&2
  exit 1
fi
if [ -n "$lint_pid" ]; then
  lint_status=0
  wait "$lint_pid" || lint_status=$?
  lint_pid=""
  [ "$lint_status" = 0 ] ||
    fail "lintian found errors or warnings in $(basename "$changes"):"$'\n'"$(cat "$scratch/lintian.out")"
fi
echo "deb-roundtrip: lintian, fortified zelconfig, install, the autopkgtest, --help and --version, the Ansible collection," \
  "zelconfig(8), zel-shell(1), log directories and purge passed"
