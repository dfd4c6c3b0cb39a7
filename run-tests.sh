#!/usr/bin/env bash
# Builds everything and runs every test: the unit and end-to-end tests (also
# under ASan+UBSan, and built for arm64 under qemu-user), the real-firmware
# suite in OVMF and AAVMF under QEMU, the packages, and a bounded run of each
# fuzz target.
#
# The default build comes first; then the arm64 and ASan builds run beside
# the default build's tests (ctest --preset full: unit, render, image,
# harness, firmware, fleet, fuzz and the package builds and their checks),
# at a lower priority so that the firmware boots keep their pace; the tests
# that need the arm64 build run beside them once it is there. The one check
# that installs the packages on this machine runs last, alone. Every build
# compiles through ccache. Each step's time is listed at the end.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps.sh
jobs=$(nproc)
logs=$(mktemp -d)
top=$(pwd)
# ccache with the paths relative to the checkout: a clone elsewhere finds
# this one's compiles (a compile taken from the cache keeps, in its debug
# information, the directory it was first compiled in).
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$top} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# Each background step runs in a process group of its own (job control), so
# that a failure elsewhere ends it and everything it started.
set -m
background_groups=()
cleanup() {
  local status=$?
  for group in "${background_groups[@]}"; do kill -- "-$group" 2>/dev/null || true; done
  if [ "$status" != 0 ]; then
    # A background step's output is otherwise shown only when it is waited
    # for: on a failure elsewhere, show the failed ones' ends here.
    for log in "$logs"/*.log; do
      [ -f "$log" ] || continue
      local name
      name=$(basename "$log" .log)
      if [ "$(cat "$logs/$name.status" 2>/dev/null)" != 0 ] && grep -q "tests failed out of\|Error\|FAILED" "$log"; then
        echo "run-tests: the end of the $name step's output"
        tail -n 40 "$log"
      fi
    done
    if [ -f "$logs/steps" ]; then
      echo "run-tests: step times up to the failure"
      cat "$logs/steps"
    fi
  fi
  rm -rf "$logs"
}
trap cleanup EXIT

# The tests of the default build that need the arm64 build.
needs_arm64='^(firmware\.linux\.aa64)$'
# The check that installs the packages on this machine (/var/log/zelconfig
# then exists, where zelconfig writes its logs, and units and the collection
# land in the system's directories): after every other test.
installs='^(package\.deb_roundtrip)$'

# step NAME COMMAND...: runs the command and notes how long it took.
# The CPU time is the command's and its children's (user + system), from a
# subshell whose only children are the command's.
step() {
  local name=$1 start=$SECONDS
  shift
  local status=0 cpu
  cpu=$(mktemp "$logs/cpu.XXXXXX")
  (
    code=0
    "$@" || code=$?
    times >"$cpu"
    exit "$code"
  ) || status=$?
  printf '%-34s %4d s  cpu %5d s%s\n' "$name" $((SECONDS - start)) "$(cpu_seconds <"$cpu")" \
    "$([ "$status" = 0 ] || echo ", failed")" >>"$logs/steps"
  return "$status"
}
# cpu_seconds: the children's user + system seconds from the second line of
# bash's times (e.g. "1m2.500s 0m3.250s").
cpu_seconds() {
  sed -n 2p | awk '{ t = 0; for (i = 1; i <= 2; i++) { split($i, a, "m"); t += a[1] * 60 + a[2] } print int(t + 0.5) }'
}

# background NAME COMMAND...: the same in the background, at a lower
# priority, its output kept for the end; waited for by finish NAME.
# beside NAME COMMAND...: the same at the normal priority (for QEMU boots,
# whose waits must not starve).
background() {
  local name=$1 nice=${nice:-10}
  shift
  (
    renice -n "$nice" "$BASHPID" >/dev/null
    status=0
    "$@" >"$logs/$name.log" 2>&1 || status=$?
    # Written whole at the end: finish waits for the file to appear.
    echo "$status" >"$logs/$name.status.part" && mv "$logs/$name.status.part" "$logs/$name.status"
  ) &
  background_groups+=($!)
}
beside() { nice=0 background "$@"; }
finish() {
  local name=$1
  while [ ! -f "$logs/$name.status" ]; do sleep 1; done
  cat "$logs/$name.log"
  [ "$(cat "$logs/$name.status")" = 0 ] || { echo "run-tests: $name failed" >&2; exit 1; }
}

default_build() {
  cmake --preset default -DZEL_AARCH64_ZELCONFIG="$top/build-arm64/zelconfig" >/dev/null
  cmake --build --preset default -j "$jobs"
}
# The arm64 cross build: its unit and render suites under qemu-user (label
# arm64); its .deb and RPM are checked with the default build's tests.
arm64() {
  echo "run-tests: arm64 cross build (arm64-linux), tests under qemu-user"
  step "arm64 build" bash -c "cmake --preset arm64-linux >/dev/null && cmake --build --preset arm64-linux -j $jobs" &&
    touch "$logs/arm64.built" &&
    step "arm64 tests (qemu-user)" ctest --preset arm64-linux -j "$jobs" -L arm64
}
asan() {
  step "asan build" bash -c "cmake --preset asan >/dev/null && cmake --build --preset asan -j $jobs" &&
    step "asan unit tests" ctest --preset asan -j "$jobs" -L unit
}

needs_arm64_tests() {
  while [ ! -f "$logs/arm64.built" ] && [ ! -f "$logs/arm64.status" ]; do sleep 1; done
  step "default tests needing arm64" ctest --preset full -j "$jobs" -R "$needs_arm64" | tee "$logs/full-arm64.summary"
}

start=$SECONDS
step "default build" default_build
background arm64 arm64
background asan asan
beside needs-arm64 needs_arm64_tests
step "default tests (full)" ctest --preset full -j "$jobs" -E "$needs_arm64|$installs" | tee "$logs/full.summary"
# The packages are those the full run built (its fixture is not set up again).
step "tests that install" ctest --preset full -j "$jobs" -R "$installs" --fixture-exclude-setup zel-host-packages |
  tee "$logs/installs.summary"
finish needs-arm64
finish arm64
finish asan
printf '%-34s %4d s\n' "total" $((SECONDS - start)) >>"$logs/steps"

echo "run-tests: step times (the background steps overlap the others)"
cat "$logs/steps"
# One closing line over all test runs (a failure has already stopped the script).
total=$(cat "$logs"/*.summary "$logs"/arm64.log "$logs"/asan.log |
  sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' | awk '{n += $1} END {print n + 0}')
# The ASan and arm64 suites run their GoogleTest cases in shards (one ctest
# test each); the default build's list of cases says how many they hold.
cases=$(build/tests/zel_tests --gtest_list_tests | grep -c '^  ')
echo "run-tests: ${total} passed, 0 failed (ctest tests; the ASan and arm64 shards hold ${cases} GoogleTest cases each)"
