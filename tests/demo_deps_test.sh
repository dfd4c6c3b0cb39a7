#!/usr/bin/env bash
# ./run-demo.sh on a machine without QEMU installs no QEMU: what the demo's
# install step (scripts/install-deps.sh --demo) would install on a machine
# without any package, as apt-get -s resolves it, holds the compilers, cmake
# and libedit and none of the test suite's tools, directly or as a
# dependency; and it adds no dpkg architecture. The full set still has them.
set -euo pipefail
cd "$(dirname "$0")/.."
fail() {
  echo "demo_deps_test: $*" >&2
  exit 1
}
command -v apt-get >/dev/null || { echo "demo_deps_test: SKIPPED: needs apt-get (a Debian machine)"; exit 77; }
demo=$(bash scripts/install-deps.sh --demo --simulate) || fail "install-deps.sh --demo --simulate failed: $demo"
full=$(bash scripts/install-deps.sh --simulate) || fail "install-deps.sh --simulate failed: $full"
installs() { sed -n '/^install-deps: a machine without packages would get:$/,$p' | tail -n +2; }
demo_packages=$(installs <<<"$demo")
for needed in cmake make g++ clang lld python3 libedit-dev; do
  grep -qx "$needed" <<<"$demo_packages" || fail "the demo would not install $needed:"$'\n'"$demo"
done
# The test suite's own tools: emulators and firmware, the cross toolchain,
# the monitoring and fleet tools, the package and signing tools, GoogleTest.
test_only='^(qemu-.*|ovmf|qemu-efi-.*|.*-aarch64-linux-gnu|prometheus.*|ansible.*|rpm.*|lintian|debhelper|devscripts|sbsigntool|libgtest-dev|libgmock-dev|libbenchmark-dev|busybox-static|uefitool-cli)$'
unwanted=$(grep -E "$test_only" <<<"$demo_packages" || true)
[ -z "$unwanted" ] || fail "the demo would install test-only packages:"$'\n'"$unwanted"
if grep -q "architecture" <<<"$demo"; then
  fail "the demo would change dpkg's architectures:"$'\n'"$(grep architecture <<<"$demo")"
fi
# The same check finds them in the full set (the pattern is not blind).
grep -qE "$test_only" <<<"$(installs <<<"$full")" || fail "the full set has none of the test-only packages"
echo "demo_deps_test: the demo installs $(wc -l <<<"$demo_packages") packages on an empty machine, none of the tests' own"
