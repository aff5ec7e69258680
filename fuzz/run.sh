#!/usr/bin/env bash
# Runs every fuzz target of a -DCSM_FUZZ=ON build for a fixed time each,
# starting from the committed corpus (copied, so the repository stays as it
# is). Any crash, sanitizer report, leak or timeout fails the script; the
# input that found it is left in the artifacts directory.
#   fuzz/run.sh BUILD_DIR SECONDS_PER_TARGET [ARTIFACTS_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
source tests/support/bounds.sh
build=$1
seconds=$2
artifacts=${3:-$build/fuzz-artifacts}
mkdir -p "$artifacts"
# A target that prints without end, or a corpus unit gone wild, stops at
# this bound; a fuzzer that outlives its time by more than a margin is ended.
csm_bound_files $((256 << 20))
csm_scratch fuzz
work=$scratch
status=0
for target in machine board calls inspect; do
  mkdir -p "$work/$target"
  seeds=(fuzz/corpus/$target)
  [ -d fuzz/regressions/$target ] && seeds+=(fuzz/regressions/$target)
  [ "$target" = board ] && seeds+=(boards)
  echo "== ${target}_fuzz for ${seconds} s"
  if ! csm_run $((seconds + 120)) "$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/${target}-" "$work/$target" "${seeds[@]}" \
      > "$work/$target.log" 2>&1; then
    tail -n 60 "$work/$target.log"
    echo "${target}_fuzz found a fault; the input is in $artifacts"
    status=1
  else
    grep -E "^stat::(number_of_executed_units|new_units_added)|cov:" "$work/$target.log" | tail -n 3
  fi
done
exit $status
