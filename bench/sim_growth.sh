#!/usr/bin/env bash
# How `csmplat run` grows with the board's PCI functions: the generated large
# board (growth_probe's board) from about 100 to about 8,000 functions, each
# run the whole standard flow, loading and report included. Prints the wall
# time (best of RUNS) and, under callgrind when valgrind is there, the
# instructions, each whole and per function; "step" is the cost of each
# function added since the row before, the figure that must stay flat.
#   bench/sim_growth.sh [BUILD_DIR] [RUNS]      (default: build 5)
set -euo pipefail
build=${1:-build}
runs=${2:-5}
probe=$build/bench/growth_probe
csmplat=$build/tools/csmplat/csmplat
for program in "$probe" "$csmplat"; do
  [ -x "$program" ] || { echo "no $program: build the default preset first" >&2; exit 1; }
done
callgrind=$(command -v valgrind || true)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Best wall time of the runs, in microseconds.
best_time() {
  local best= start end elapsed
  for ((run = 0; run < runs; ++run)); do
    start=$EPOCHREALTIME
    "$csmplat" run --board "$1" >/dev/null
    end=$EPOCHREALTIME
    elapsed=$(( (${end%.*} - ${start%.*}) * 1000000 + 10#${end#*.} - 10#${start#*.} ))
    if [ -z "$best" ] || [ "$elapsed" -lt "$best" ]; then best=$elapsed; fi
  done
  echo "$best"
}

instructions() {
  [ -n "$callgrind" ] || { echo 0; return; }
  valgrind --tool=callgrind --callgrind-out-file="$scratch/out" "$csmplat" run --board "$1" >/dev/null 2>&1
  sed -n 's/^summary: *//p; s/^totals: *//p' "$scratch/out" | head -1 | tr -d ,
}

printf '%-9s %9s %8s %8s %14s %10s %10s\n' functions time_us per_fn step instructions per_fn step
previous_functions=0 previous_time=0 previous_count=0
# Devices per bus: 0 gives 82 functions, 124 gives 8,018.
for devices in 0 1 2 4 8 16 31 62 124; do
  board=$scratch/board-$devices.json
  "$probe" "$devices" board >"$board"
  functions=$(python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))["pci"]))' "$board")
  time=$(best_time "$board")
  count=$(instructions "$board")
  if [ "$previous_functions" -eq 0 ]; then
    time_step=- count_step=-
  else
    time_step=$(( (time - previous_time) / (functions - previous_functions) ))
    count_step=$(( (count - previous_count) / (functions - previous_functions) ))
  fi
  printf '%-9s %9s %8s %8s %14s %10s %10s\n' "$functions" "$time" $((time / functions)) "$time_step" \
    "$count" $((count / functions)) "$count_step"
  previous_functions=$functions previous_time=$time previous_count=$count
done
