#!/usr/bin/env bash
# Times the folder-analysis walks side by side with find(1) on one generated
# tree, in one run, and reports each as a ratio to find's time, plus the
# manifest's memory per file; then packs a generated mixed folder into a zip
# part side by side with one zlib stream and zip(1) (bench/zip_bench.sh); then
# runs the agent's whole extract of one client folder side by side with zip(1)
# and curl -T to the stand-in (bench/extract_bench.sh), and over an emulated
# office link (bench/link_bench.sh); last, the extract
# of a folder whose files are all skipped side by side with one save of the
# same skipped-file register, with a bare walk of the folder as the floor
# (orlank-bench-skipped).
#
#   bash bench/run.sh BUILD_DIR
#
# Environment (all optional):
#   BENCH_SEED=42 BENCH_CLIENTS=2000 BENCH_FILES=1000000  the generated tree
#   BENCH_TREE=DIR   where the tree lives (default BUILD_DIR/bench-tree-...);
#                    kept between runs, regenerated when the parameters change
#   BENCH_RUNS=7     timed rounds; each round runs every command once, in
#                    turn, so a busy machine disturbs all of them alike
set -euo pipefail

build=${1:?usage: bench/run.sh BUILD_DIR}
seed=${BENCH_SEED:-42}
clients=${BENCH_CLIENTS:-2000}
files=${BENCH_FILES:-1000000}
runs=${BENCH_RUNS:-7}
tree=${BENCH_TREE:-$build/bench-tree-s$seed-c$clients-f$files}
gen=$build/bench/orlank-bench-gentree
walk=$build/bench/orlank-bench-walk

for b in "$gen" "$walk"; do
  [ -x "$b" ] || { echo "missing $b: build with -DORLANK_BUILD_BENCH=ON" >&2; exit 1; }
done

if [ ! -f "$tree.done" ]; then
  rm -rf "$tree"
  "$gen" --out "$tree" --seed "$seed" --clients "$clients" --files "$files"
  touch "$tree.done"
fi

source "$(dirname "$0")/lib.sh"
now_ns() { bench_now_ns; }

# Warm the caches: every command once, untimed.
find "$tree" -printf '%s %p\n' >/dev/null
for op in scan manifest validate; do "$walk" "$op" "$tree" >/dev/null; done

declare -A times
cmds=(find scan manifest validate)
for ((r = 0; r < runs; r++)); do
  for c in "${cmds[@]}"; do
    t0=$(now_ns)
    if [ "$c" = find ]; then
      find "$tree" -printf '%s %p\n' >/dev/null
    else
      "$walk" "$c" "$tree" >"$build/bench-$c.out"
    fi
    t1=$(now_ns)
    times[$c]+="$(( (t1 - t0) / 1000 )) "
  done
done

median() { bench_median; }

entries=$(find "$tree" | wc -l)
regular=$(find "$tree" -type f | wc -l)
echo
echo "tree: $tree (seed $seed): $regular files, $entries entries"
echo "cores: $(nproc); load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "median of $runs rounds, warm cache; ratio = time / find's time (manifest target <= 1.0)"
printf '%-10s %12s %8s\n' command "time (ms)" ratio
base=$(echo "${times[find]}" | median)
for c in "${cmds[@]}"; do
  m=$(echo "${times[$c]}" | median)
  awk -v c="$c" -v m="$m" -v b="$base" 'BEGIN { printf "%-10s %12.1f %8.2f\n", c, m / 1000, m / b }'
done

# Memory: the manifest process's peak and held resident memory over and above
# what the process held before the build, per file of the tree.
line=$(cat "$build/bench-manifest.out")
kv() { bench_kv "$line" "$1"; }
peak=$(kv peak_kb); base_kb=$(kv base_kb); held=$(kv held_kb); listed=$(kv entries)
echo
awk -v p="$peak" -v b="$base_kb" -v h="$held" -v f="$regular" -v l="$listed" 'BEGIN {
  printf "manifest memory: %d entries listed; peak RSS %.1f MiB (%.0f bytes/file), ", l, p / 1024, p * 1024 / f
  printf "above the start %.0f bytes/file; held while the manifest lives %.0f bytes/file (target <= 64)\n", (p - b) * 1024 / f, (h - b) * 1024 / f
}'

# Zip packing: the part writer against one zlib stream, and against zip(1).
bash "$(dirname "$0")/zip_bench.sh" "$build"

# The upload speed limit: a 40 Mbit/s cap held over a minute, and an unset
# limit against curl -T (bench/limit_upload.sh).
bash "$(dirname "$0")/limit_upload.sh" "$build"

# The agent's whole extract against zip(1) + curl -T, and its memory on many
# small files (bench/extract_bench.sh; BENCH_EXTRACT_MB sets the folder's size).
bash "$(dirname "$0")/extract_bench.sh" "$build"

# The agent's extract over an emulated 100 Mbit/s, 40 ms office link against
# curl -T of one file of the same size, and the gaps between its parts
# (bench/link_bench.sh; BENCH_LINK_MB, BENCH_LINK_PART_MB size it).
bash "$(dirname "$0")/link_bench.sh" "$build"

# The skipped-file register: an extract of a folder of BENCH_SKIPPED_FILES
# (default 10000) files that are all skipped (sparse, over the size limit)
# against one save of the same register, in one run.
skipped_work=$(mktemp -d "${TMPDIR:-/tmp}/orlank-skipped-bench-XXXXXX")
line=$("$build/bench/orlank-bench-skipped" --dir "$skipped_work" --files "${BENCH_SKIPPED_FILES:-10000}" \
  --runs "${BENCH_SKIPPED_RUNS:-5}" 2>"$skipped_work/log.txt") || { cat "$skipped_work/log.txt" >&2; rm -rf "$skipped_work"; exit 1; }
rm -rf "$skipped_work"
echo
awk -v f="$(bench_kv "$line" files)" -v a="$(bench_kv "$line" flow_ms)" -v b="$(bench_kv "$line" anchor_ms)" \
  -v r="$(bench_kv "$line" ratio)" -v w="$(bench_kv "$line" walk_ms)" 'BEGIN {
  printf "extract of %d skipped files: %.1f ms; one save of their register: %.1f ms; ratio %.2f (target <= 2)\n", f, a, b, r
  printf "  one bare walk reading their sizes: %.1f ms, so no extract comes below ratio %.2f here\n", w, (w + b) / b }'
