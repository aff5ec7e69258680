#!/usr/bin/env bash
# How the MP build, GetRoutingTable and TranslatePirq (every interrupting
# function once) grow with the board: builds generated boards of increasing
# size and counts, under callgrind, the instructions each member executes
# (the simulator's share of the firmware calls included), against the MP
# entries that the board's table holds.
#   bench/growth.sh [BUILD_DIR]      (default: build)
set -euo pipefail
source "$(dirname "$0")/../tests/support/bounds.sh"
build=${1:-build}
probe=$build/bench/growth_probe
[ -x "$probe" ] || { echo "no $probe: build the default preset first" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }

csm_bound_files $((1 << 30))
csm_scratch growth

# Instructions executed inside MeasuredCall: all of them, and those of the
# driver's own code (functions defined under driver/), which is what the
# firmware would run.
instructions() {
  csm_run 1800 valgrind --tool=callgrind --callgrind-out-file="$scratch/out" --toggle-collect='*MeasuredCall*' \
    "$probe" "$@" >"$scratch/stdout" 2>/dev/null
  total=$(sed -n 's/^summary: *//p; s/^totals: *//p' "$scratch/out" | head -1 | tr -d ,)
  driver=$(csm_run 300 callgrind_annotate --threshold=100 --auto=no "$scratch/out" 2>/dev/null |
    awk '/[ \/]driver\/[a-z]+\/[a-z_]+\.cpp:/ { gsub(",", "", $1); sum += $1 } END { printf "%d\n", sum }')
  echo "$total $driver"
}

# Columns: all instructions / the driver's own, per member; the MP build's
# driver instructions also per entry, the figure that must stay flat.
printf '%-7s %7s %12s %12s %9s %10s %8s %12s %10s\n' devices entries mp_all mp_driver per_entry \
  routing_all driver pirq_all driver
for devices in 0 1 2 4 8 12 16 20; do
  read -r mp mp_driver < <(instructions "$devices" mp)
  entries=$(sed -n 's/^entries //p' "$scratch/stdout")
  read -r routing routing_driver < <(instructions "$devices" routing)
  read -r pirq pirq_driver < <(instructions "$devices" pirq)
  printf '%-7s %7s %12s %12s %9s %10s %8s %12s %10s\n' "$devices" "$entries" "$mp" "$mp_driver" \
    $((mp_driver / entries)) "$routing" "$routing_driver" "$pirq" "$pirq_driver"
done

# The same per entry against the number of buses: two devices a bus, 4 to
# 62 buses behind each of the four root ports (the last at bus 255).
echo
printf '%-7s %7s %12s %12s %9s\n' buses entries mp_all mp_driver per_entry
for per_port in 4 8 16 32 48 62; do
  read -r mp mp_driver < <(instructions 2 mp "$per_port")
  entries=$(sed -n 's/^entries //p' "$scratch/stdout")
  buses=$(sed -n 's/^buses //p' "$scratch/stdout")
  printf '%-7s %7s %12s %12s %9s\n' "$buses" "$entries" "$mp" "$mp_driver" $((mp_driver / entries))
done
