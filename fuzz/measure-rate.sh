#!/usr/bin/env bash
# Measures the executions per second of fuzz targets on one core:
#   fuzz/measure-rate.sh [SECONDS] [CPU] [REPEATS] [TARGET...]
# Each target runs pinned to CPU (taskset), from its committed seeds into a
# fresh scratch corpus, for SECONDS (60 by default), REPEATS times (3 by
# default), one run at a time; it prints the rate of every run and their
# median. A measurement only: it judges nothing. The rate varies with the
# machine's other load and with the inputs a run happens to make, so
# compare medians taken on the same machine.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
cpu=${2:-0}
repeats=${3:-3}
shift $(($# < 3 ? $# : 3))
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(fuzz_status fuzz_efivarfs fuzz_args fuzz_text fuzz_platform)
fi
declare -A seeds=([fuzz_status]=status [fuzz_args]=args [fuzz_text]=text [fuzz_efivarfs]=efivarfs [fuzz_platform]=status)
declare -A flags=([fuzz_status]="-max_len=4201" [fuzz_args]="-max_len=1024 -dict=fuzz/args.dict"
  [fuzz_text]="-max_len=2048" [fuzz_efivarfs]="-max_len=4205" [fuzz_platform]="-max_len=4201")

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" >/dev/null

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for target in "${targets[@]}"; do
  rates=()
  for run in $(seq "$repeats"); do
    rm -rf "${scratch:?}/corpus" && mkdir "$scratch/corpus"
    # shellcheck disable=SC2086
    rate=$(taskset -c "$cpu" "build-fuzz/fuzz/$target" "$scratch/corpus" "fuzz/corpus/${seeds[$target]}" \
      ${flags[$target]} -max_total_time="$seconds" -print_final_stats=1 2>&1 |
      sed -n 's/^stat::average_exec_per_sec: *//p')
    rates+=("$rate")
    echo "$target run $run: $rate exec/s"
  done
  median=$(printf '%s\n' "${rates[@]}" | sort -n | sed -n "$(((repeats + 1) / 2))p")
  echo "$target: median $median exec/s over $repeats runs of ${seconds}s on cpu $cpu"
done
