#!/usr/bin/env bash
# The bounds that the suite's scripts (tests/support/bounds.sh) put on what
# they start: a program that never ends is killed, one that writes without
# end is stopped, printed output is cut, and a scratch folder goes on a
# failure, on a signal and, after a run killed outright, at the next start.
set -u
source "$(dirname "$0")/bounds.sh"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
work=$(mktemp -d "${TMPDIR:-/tmp}/csm-bounds-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

csm_run 1 sleep 60
[ $? -eq 124 ] || fail "csm_run did not end a program that outlived its time"

( csm_bound_files $((1 << 20)); csm_run 60 yes >"$work/endless" ) 2>/dev/null
[ "$(stat -c %s "$work/endless")" -le $((1 << 20)) ] || fail "a program wrote past csm_bound_files"

printed=$(csm_output_bytes=1000 csm_run 60 yes | wc -c)
[ "$printed" -le 1000 ] || fail "csm_run let $printed bytes through, more than the output bound"

# A script that fails, and one ended by a signal, leave no scratch behind.
TMPDIR=$work bash -c 'source "$1"; csm_scratch probe; echo "$scratch" >"$2/failed"; false' _ "$(dirname "$0")/bounds.sh" "$work"
[ -e "$(cat "$work/failed")" ] && fail "the scratch of a failed script was left"
# (The probe waits on a background sleep: bash runs a trap only between commands.)
TMPDIR=$work bash -c 'source "$1"; csm_scratch probe; echo "$scratch" >"$2/signalled"; sleep 5 & wait' _ "$(dirname "$0")/bounds.sh" "$work" &
for _ in $(seq 50); do [ -s "$work/signalled" ] && break; sleep 0.1; done
kill -TERM $! && wait $!
[ -e "$(cat "$work/signalled")" ] && fail "the scratch of a script ended by a signal was left"

# A run killed outright (SIGKILL runs no trap): its scratch goes when the next
# one starts, while that of a run still going stays.
TMPDIR=$work bash -c 'source "$1"; csm_scratch probe; echo "$scratch" >"$2/killed"; sleep 5' _ "$(dirname "$0")/bounds.sh" "$work" &
for _ in $(seq 50); do [ -s "$work/killed" ] && break; sleep 0.1; done
kill -KILL $! && wait $! 2>/dev/null
mkdir "$work/csm-probe.running" && echo $$ >"$work/csm-probe.running/owner"
TMPDIR=$work bash -c 'source "$1"; csm_scratch probe' _ "$(dirname "$0")/bounds.sh"
[ -e "$(cat "$work/killed")" ] && fail "the scratch of a killed run was not removed by the next one"
[ -e "$work/csm-probe.running" ] || fail "the scratch of a run still going was removed"

[ $failures -eq 0 ] && echo "bounds hold"
[ $failures -eq 0 ]
