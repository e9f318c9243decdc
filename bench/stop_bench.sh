#!/usr/bin/env bash
# How soon a stopped run lets go while it packs a large part: the agent's
# extract flow (orlank-bench-extract) packs one generated client folder into a
# part of at least 1 GiB for the stand-in's presigned storage, and is stopped
# (its context cancelled, as Orchestrator::Stop does) once the zip progress shows BENCH_STOP_AFTER_MB packed.
# Reports, per round and as the median, the time from the stop to the extract
# flow's return, as a ratio to the 1 s target, beside the time the same part
# takes to pack whole (the wait a stop would cost if packing ignored it).
#
#   bash bench/stop_bench.sh BUILD_DIR
#
# Environment (all optional):
#   BENCH_SEED=42
#   BENCH_STOP_MB=1200          size of the generated mixed client folder (MiB);
#                               at least 1024 so the part is at least 1 GiB
#   BENCH_STOP_TREE=DIR         where it lives (default BUILD_DIR/bench-extract-s..-m..,
#                               shared with bench/extract_bench.sh)
#   BENCH_STOP_AFTER_MB=256     packed MiB at which the run is stopped
#   BENCH_STOP_RUNS=3           rounds (median)
set -euo pipefail

build=${1:?usage: bench/stop_bench.sh BUILD_DIR}
seed=${BENCH_SEED:-42}
mb=${BENCH_STOP_MB:-1200}
after=${BENCH_STOP_AFTER_MB:-256}
runs=${BENCH_STOP_RUNS:-3}
tree=${BENCH_STOP_TREE:-$build/bench-extract-s$seed-m$mb}
gen=$build/bench/orlank-bench-gentree
bin=$build/bench/orlank-bench-extract
source "$(dirname "$0")/lib.sh"
bench_need "$gen" "$bin"
folder="Client Mixed"
bench_mixed_tree "$tree" "$folder" "$seed" "$mb"

bench_workdir orlank-stop-bench
bench_start_devservice "$build"
bench_sign_in
mkdir -p "$work/parts"
# Warm the page cache, as a folder being migrated would be.
find "$tree/$folder" -type f -exec cat {} + >/dev/null

stops=""
for r in $(seq "$runs"); do
  line=$(ORLANK_BENCH_TOKEN=$access "$bin" --source "$tree" --folder "$folder" --base "$base" --agent "$agent" \
    --temp "$work/parts" --part-bytes $((2 << 30)) --stop-after-mb "$after")
  echo "round $r: $line"
  stops="$stops $(bench_kv "$line" stop_ms)"
  part_mb=$(bench_kv "$line" part_mb)
  left=$(find "$work/parts" -type f | wc -l)
  [ "$left" = 0 ] || { echo "a stopped run left $left part file(s) behind" >&2; exit 1; }
done

# The same part packed whole: what a stop had to wait for before.
line=$(ORLANK_BENCH_TOKEN=$access "$bin" --source "$tree" --folder "$folder" --base "$base" --agent "$agent" \
  --temp "$work/parts" --part-bytes $((2 << 30)))
whole_ms=$(bench_kv "$line" ms)

median=$(echo "$stops" | bench_median)
python3 - "$median" "$part_mb" "$after" "$whole_ms" "$(nproc)" "$stops" <<'EOF'
import sys
median, part_mb, after, whole_ms, cores, rounds = float(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6].split()
print(f"stop while packing a {part_mb} MiB part, stopped at {after} MiB packed, {cores} cores")
print(f"  stop to extract's return: median {median/1000:.3f} s (rounds: {', '.join(f'{float(x)/1000:.3f}' for x in rounds)})")
print(f"  stop latency / 1 s target          {median/1000:7.3f}")
print(f"  stop latency / whole part's extract {median/max(whole_ms,1):7.4f}  (whole extract {whole_ms/1000:.1f} s)")
EOF
