#!/usr/bin/env bash
# Builds the fuzz targets of the fuzz preset and runs each of them for a
# bounded number of inputs: its committed seeds, then new inputs up to the
# count in the list below (about five seconds of one loaded core each, the
# same work however busy the machine is). ZEL_FUZZ_SECONDS=N runs each
# target for N seconds instead. The committed seed corpora are read, never
# written: new inputs go to a scratch corpus under build-fuzz/. A finding (a
# crash, a sanitizer report, a failed invariant, a timeout or running out of
# memory) makes the target exit with a non-zero status, and the script fails
# with it; the input is kept in build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${ZEL_FUZZ_SECONDS:-}
jobs=$(nproc)
targets=(fuzz_status fuzz_efivarfs fuzz_args fuzz_text fuzz_platform)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" --target "${targets[@]}"

out=build-fuzz
mkdir -p "$out/artifacts"

# run TARGET SEEDS RUNS [libFuzzer options...]
run() {
  local target=$1 seeds=$2 runs=$3
  shift 3
  local scratch="$out/corpus/$target" budget=(-runs="$runs")
  [ -z "$seconds" ] || budget=(-max_total_time="$seconds")
  mkdir -p "$scratch"
  echo "== $target: ${seconds:+${seconds}s}${seconds:-$runs runs}"
  if ! "$out/fuzz/$target" "$scratch" "$seeds" "${budget[@]}" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$out/artifacts/$target-" "$@" >"$out/$target.log" 2>&1; then
    tail -n 60 "$out/$target.log"
    echo "FAIL: $target found a fault; log $out/$target.log, input in $out/artifacts/" >&2
    return 1
  fi
  grep -E '^stat::number_of_executed_units|^Done ' "$out/$target.log" || true
}

run fuzz_status fuzz/corpus/status 25000 -max_len=4201
run fuzz_efivarfs fuzz/corpus/efivarfs 25000 -max_len=4205
run fuzz_args fuzz/corpus/args 45000 -max_len=1024 -dict=fuzz/args.dict
run fuzz_text fuzz/corpus/text 55000 -max_len=2048
# The platform target reads the status seeds: the same choosing byte, then
# the variable.
run fuzz_platform fuzz/corpus/status 1500000 -max_len=4201
echo "fuzz: no findings"
