#!/usr/bin/env bash
# How soon the agent exits when the user quits during a migration: the real
# binary (orlank-bench-quit drives it headless against the in-process
# stand-in) packs one generated client folder into a part of at least 1 GiB
# and is quit through the window once BENCH_QUIT_AFTER_MB are packed. The
# quit runs the whole shutdown: the run stopped, the log upload at quit, the
# unregistration. Reports, per round and as the median, the time from the quit
# to the process's exit, as a ratio to the 5 s target.
#
#   bash bench/quit_bench.sh BUILD_DIR
#
# Environment (all optional):
#   BENCH_SEED=42
#   BENCH_QUIT_MB=1200          size of the generated mixed client folder (MiB)
#   BENCH_QUIT_TREE=DIR         where it lives (default BUILD_DIR/bench-extract-s..-m..,
#                               shared with bench/stop_bench.sh and bench/extract_bench.sh)
#   BENCH_QUIT_AFTER_MB=256     packed MiB at which the user quits
#   BENCH_QUIT_RUNS=3           rounds (median)
set -euo pipefail

build=${1:?usage: bench/quit_bench.sh BUILD_DIR}
seed=${BENCH_SEED:-42}
mb=${BENCH_QUIT_MB:-1200}
runs=${BENCH_QUIT_RUNS:-3}
tree=${BENCH_QUIT_TREE:-$build/bench-extract-s$seed-m$mb}
gen=$build/bench/orlank-bench-gentree
bin=$build/bench/orlank-bench-quit
source "$(dirname "$0")/lib.sh"
bench_need "$gen" "$bin"
bench_mixed_tree "$tree" "Client Mixed" "$seed" "$mb"
find "$tree" -type f -exec cat {} + >/dev/null

quits=""
for r in $(seq "$runs"); do
  out=$(BENCH_QUIT_TREE="$tree" BENCH_QUIT_AFTER_MB="${BENCH_QUIT_AFTER_MB:-256}" "$bin" 2>&1) ||
    { echo "$out" >&2; exit 1; }
  line=$(echo "$out" | grep '^quit_ms=')
  echo "round $r: $line"
  [ "$(bench_kv "$line" exit)" = 0 ] || { echo "the agent exited with $(bench_kv "$line" exit)" >&2; exit 1; }
  [ "$(bench_kv "$line" log_uploads)" -ge 1 ] && [ "$(bench_kv "$line" unregistered)" = 1 ] ||
    { echo "the quit skipped its log upload or the unregistration" >&2; exit 1; }
  quits="$quits $(bench_kv "$line" quit_ms)"
done

median=$(echo "$quits" | bench_median)
python3 - "$median" "$(nproc)" "$quits" <<'PY'
import sys
median, cores, rounds = float(sys.argv[1]), sys.argv[2], sys.argv[3].split()
print(f"quit during packing of a part of at least 1 GiB, {cores} cores")
print(f"  quit to exit: median {median/1000:.3f} s (rounds: {', '.join(f'{float(x)/1000:.3f}' for x in rounds)})")
print(f"  quit latency / 5 s target   {median/5000:7.3f}")
PY
