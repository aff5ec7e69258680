# Sourced by the suite's scripts (bash). Every program they start is bounded
# in time and in what it writes, and their scratch folder goes when they end
# (passed, failed or interrupted) or, after a run killed outright, when the
# next one starts.
#
#   csm_bound_files BYTES         no file this script or its programs write grows past BYTES
#   csm_run SECONDS PROGRAM ARGS  runs it, killed after SECONDS (status 124), its
#                                 standard output cut at $csm_output_bytes
#   csm_scratch NAME              makes $scratch, removed at exit
#   csm_on_exit 'COMMAND'         runs COMMAND at exit, before the scratch goes

csm_output_bytes=$((16 << 20))

csm_bound_files() {
  ulimit -f $(( ($1 + 1023) / 1024 ))  # bash counts in KiB
}

csm_run() {
  local seconds=$1
  shift
  timeout -k 5 "$seconds" "$@" | head -c "$csm_output_bytes"
  return "${PIPESTATUS[0]}"
}

csm_exit_commands=
csm_on_exit() { csm_exit_commands="$csm_exit_commands$1;"; }
csm_finish() {
  eval "$csm_exit_commands"
  [ -n "${scratch:-}" ] && rm -rf "$scratch"
}

csm_scratch() {
  local base=${TMPDIR:-/tmp} old owner
  # Those of runs that were killed before they could remove them.
  for old in "$base/csm-$1."*; do
    [ -f "$old/owner" ] || continue
    owner=$(cat "$old/owner")
    kill -0 "$owner" 2>/dev/null || rm -rf "$old"
  done
  scratch=$(mktemp -d "$base/csm-$1.XXXXXX")
  echo $$ >"$scratch/owner"
  trap csm_finish EXIT  # bash runs it on a terminating signal too
}
