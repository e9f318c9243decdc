#!/usr/bin/env bash
# Runs every libFuzzer target of a build tree for a set time, two at a time,
# each from its corpus kept in fuzz/corpus/<target>.
#
#   bash scripts/fuzz.sh BUILD_DIR [SECONDS] [JOBS]
#
# New inputs a run finds go to BUILD_DIR/fuzz-work/<target> (the kept corpus
# is only read); an input that crashes a target, or breaks one of its stated
# properties, is written to BUILD_DIR/fuzz-crashes/<target>/ and the script
# exits 1 after all targets ran. Fix the fault, then copy the input into
# fuzz/corpus/<target>/ so it stays a regression case (each target also runs
# over its kept corpus as a test in the sanitizer suite).
# A unit libFuzzer reports as slow (over 10 s) is run again alone: when it
# passes well inside the limit then, the run was stalled by the machine (a
# busy disk, a paused VM), not by the input; it is said so, moved to
# BUILD_DIR/fuzz-work/<target>-stalled/ and not counted.
# Prints one line per target: executions, executions per second, crashes.
set -uo pipefail
build=${1:?usage: fuzz.sh BUILD_DIR [SECONDS] [JOBS]}
seconds=${2:-60}
jobs=${3:-2}
here=$(cd "$(dirname "$0")/.." && pwd)

targets=()
for dir in "$here"/fuzz/corpus/*/; do
  t=$(basename "$dir")
  [ -x "$build/fuzz/fuzz_$t" ] || { echo "fuzz: $build/fuzz/fuzz_$t is missing" >&2; exit 1; }
  targets+=("$t")
done

run_one() {
  local t=$1 work="$build/fuzz-work/$t" crashes="$build/fuzz-crashes/$t"
  mkdir -p "$work" "$crashes"
  # Leak checking stays on; a slow input (10 s) or 2 GiB of memory is a finding.
  ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/fuzz_$t" "$work" "$here/fuzz/corpus/$t" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$crashes/" >"$build/fuzz-work/$t.log" 2>&1
  echo $? >"$build/fuzz-work/$t.rc"
}

mkdir -p "$build/fuzz-work"
running=0
for t in "${targets[@]}"; do
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

# Slow units that pass alone were the machine's stall.
for t in "${targets[@]}"; do
  for unit in "$build/fuzz-crashes/$t"/slow-unit-*; do
    [ -f "$unit" ] || continue
    if ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      timeout 60 "$build/fuzz/fuzz_$t" -timeout=5 -rss_limit_mb=2048 "$unit" >"$build/fuzz-work/$t.rerun.log" 2>&1; then
      mkdir -p "$build/fuzz-work/$t-stalled"
      mv "$unit" "$build/fuzz-work/$t-stalled/"
      echo "fuzz: $t: a unit reported slow during the run passes alone in under 5 s ($(sed -n 's/^Executed .* in //p' "$build/fuzz-work/$t.rerun.log")): the machine stalled, not the target; kept in $build/fuzz-work/$t-stalled/" >&2
    fi
  done
done

failed=0
printf '%-16s %12s %10s %8s\n' target executions "per s" crashes
for t in "${targets[@]}"; do
  log="$build/fuzz-work/$t.log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  found=$(find "$build/fuzz-crashes/$t" -type f | wc -l)
  rc=$(cat "$build/fuzz-work/$t.rc")
  printf '%-16s %12s %10s %8s\n' "$t" "${execs:-?}" "$(( ${execs:-0} / (seconds > 0 ? seconds : 1) ))" "$found"
  if [ "$rc" != 0 ] || [ "$found" != 0 ]; then
    failed=1
    echo "fuzz: $t failed (exit $rc); its log:" >&2
    tail -40 "$log" >&2
    find "$build/fuzz-crashes/$t" -type f -printf '  input kept: %p\n' >&2
  fi
done
exit $failed
