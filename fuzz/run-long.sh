#!/usr/bin/env bash
# A long run of one fuzz target on the fuzz preset's build:
#   fuzz/run-long.sh TARGET EXECUTIONS [WORKERS]
# Runs until EXECUTIONS inputs have been executed (summed over WORKERS
# libFuzzer fork-mode workers, 1 by default) or a finding stops it. The
# target's committed seeds are read, never written: the corpus grows under
# build-fuzz/long/TARGET/. The log build-fuzz/long/TARGET.log ends with the
# totals: executions, seconds and edges (cov).
set -euo pipefail
cd "$(dirname "$0")/.."

target=$1 runs=$2 workers=${3:-1}
declare -A seeds=([fuzz_status]=status [fuzz_args]=args [fuzz_text]=text [fuzz_efivarfs]=efivarfs [fuzz_platform]=status)
declare -A flags=([fuzz_status]="-max_len=4201" [fuzz_args]="-max_len=1024 -dict=fuzz/args.dict"
  [fuzz_text]="-max_len=2048" [fuzz_efivarfs]="-max_len=4205" [fuzz_platform]="-max_len=4201")

out=build-fuzz/long
mkdir -p "$out/$target" "$out/artifacts"
# The binary is copied so that a rebuild does not change it under the run.
cp "build-fuzz/fuzz/$target" "$out/$target.bin"
fork=
if [ "$workers" -gt 1 ]; then
  fork="-fork=$workers"
fi
start=$(date +%s)
set +e
# shellcheck disable=SC2086
"$out/$target.bin" "$out/$target" "fuzz/corpus/${seeds[$target]}" ${flags[$target]} -timeout=10 -rss_limit_mb=2048 \
  -runs="$runs" $fork -print_final_stats=1 \
  -artifact_prefix="$out/artifacts/$target-" >"$out/$target.log" 2>&1
status=$?
set -e
echo "== $target: exit $status after $(($(date +%s) - start)) s" >>"$out/$target.log"
exit $status
