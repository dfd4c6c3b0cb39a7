#!/usr/bin/env bash
# Builds the fuzz preset and runs each fuzz target for a bounded time
# (ZEL_FUZZ_SECONDS per target, 15 by default: about a minute in all). The
# committed seed corpora are read, never written: new inputs go to a scratch
# corpus under build-fuzz/. A finding (a crash, a sanitizer report, a failed
# invariant, a timeout or running out of memory) makes the target exit with
# a non-zero status, and the script fails with it; the input is kept in
# build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${ZEL_FUZZ_SECONDS:-15}
jobs=$(nproc)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"

out=build-fuzz
mkdir -p "$out/artifacts"

run() {
  local target=$1 seeds=$2
  shift 2
  local scratch="$out/corpus/$target"
  mkdir -p "$scratch"
  echo "== $target: ${seconds}s"
  if ! "$out/fuzz/$target" "$scratch" "$seeds" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$out/artifacts/$target-" "$@" >"$out/$target.log" 2>&1; then
    tail -n 60 "$out/$target.log"
    echo "FAIL: $target found a fault; log $out/$target.log, input in $out/artifacts/" >&2
    return 1
  fi
  grep -E '^stat::number_of_executed_units|^Done ' "$out/$target.log" || true
}

run fuzz_status fuzz/corpus/status -max_len=4201
run fuzz_efivarfs fuzz/corpus/efivarfs -max_len=4205
run fuzz_args fuzz/corpus/args -max_len=1024 -dict=fuzz/args.dict
run fuzz_text fuzz/corpus/text -max_len=2048
# The platform target reads the status seeds: the same choosing byte, then
# the variable.
run fuzz_platform fuzz/corpus/status -max_len=4201
echo "fuzz: no findings"
