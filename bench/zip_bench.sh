#!/usr/bin/env bash
# Zip packing side by side on one generated mixed folder, in one run: the part
# writer (all cores) against one zlib level-6 stream per file on one thread,
# and the output size against `zip -r -6 -q` of the same folder.
#
#   bash bench/zip_bench.sh BUILD_DIR
#
# Environment (all optional):
#   BENCH_SEED=42 BENCH_ZIP_MB=192   the generated folder
#   BENCH_ZIP_TREE=DIR   where it lives (default BUILD_DIR/bench-zip-s..-m..);
#                        kept between runs, regenerated when the parameters change
#   BENCH_RUNS=5         timed rounds; each round runs every packer once, in turn
set -euo pipefail

build=${1:?usage: bench/zip_bench.sh BUILD_DIR}
seed=${BENCH_SEED:-42}
mb=${BENCH_ZIP_MB:-192}
runs=${BENCH_RUNS:-5}
tree=${BENCH_ZIP_TREE:-$build/bench-zip-s$seed-m$mb}
bin=$build/bench/orlank-bench-zip
[ -x "$bin" ] || { echo "missing $bin: build with -DORLANK_BUILD_BENCH=ON" >&2; exit 1; }
command -v zip >/dev/null || { echo "zip(1) is required" >&2; exit 1; }

if [ ! -f "$tree.done" ]; then
  rm -rf "$tree"
  "$bin" gen --out "$tree/Source" --seed "$seed" --mb "$mb"
  touch "$tree.done"
fi
src=$tree/Source
source "$(dirname "$0")/lib.sh"
bench_workdir orlank-bench-zip
out=$work
kv() { bench_kv "$@"; }
median() { bench_median; }

# Warm the page cache.
cat $(find "$src" -type f) >/dev/null 2>&1 || find "$src" -type f -exec cat {} + >/dev/null

declare -A ms cpu last
for ((r = 0; r < runs; r++)); do
  for p in serial pack; do
    ext=bin; [ "$p" = pack ] && ext=zip
    last[$p]=$("$bin" "$p" --out "$out/$p.$ext" "$src")
    ms[$p]+="$(kv "${last[$p]}" ms) "
    cpu[$p]+="$(kv "${last[$p]}" cpu_ms) "
  done
done
t0=$(date +%s%N)
(cd "$tree" && rm -f "$out/info.zip" && zip -r -6 -q "$out/info.zip" Source)
t1=$(date +%s%N)
zipms=$(( (t1 - t0) / 1000000 ))
unzip -tqq "$out/pack.zip" >/dev/null || { echo "pack.zip fails unzip -t" >&2; exit 1; }

in=$(kv "${last[pack]}" in_bytes)
files=$(kv "${last[pack]}" files)
sm=$(echo "${ms[serial]}" | median)
pm=$(echo "${ms[pack]}" | median)
psize=$(stat -c %s "$out/pack.zip")
zsize=$(stat -c %s "$out/info.zip")
cores=$(nproc)
echo
echo "zip packing: $src: $files files, $(( in >> 20 )) MiB; $cores cores; median of $runs rounds, warm cache"
sc=$(echo "${cpu[serial]}" | median)
pc=$(echo "${cpu[pack]}" | median)
printf '%-28s %10s %10s %10s %10s %12s\n' packer "time (ms)" "MiB/s" "cores used" "size" "peak RSS"
row() { awk -v n="$1" -v t="$2" -v c="$3" -v i="$in" -v s="$4" -v p="$5" 'BEGIN {
  printf "%-28s %10d %10.1f %10.2f %10d %8.1f MiB\n", n, t, i / 1048576 / (t / 1000), c / t, s, p / 1024 }'; }
row "one zlib-6 stream (anchor)" "$sm" "$sc" "$(kv "${last[serial]}" out_bytes)" "$(kv "${last[serial]}" peak_kb)"
row "zip part writer" "$pm" "$pc" "$psize" "$(kv "${last[pack]}" peak_kb)"
awk -v n="zip -r -6 -q (one run)" -v t="$zipms" -v i="$in" -v s="$zsize" 'BEGIN {
  printf "%-28s %10d %10.1f %10s %10d %12s\n", n, t, i / 1048576 / (t / 1000), "-", s, "-" }'
awk -v s="$sm" -v p="$pm" -v c="$cores" -v ps="$psize" -v zs="$zsize" -v sc="$sc" -v pc="$pc" 'BEGIN {
  printf "throughput ratio writer/anchor: %.2f (target >= %.1f = 0.8 x %d cores)\n", s / p, 0.8 * c, c
  printf "CPU time ratio writer/anchor:   %.2f (the parallel overhead; cores used above shows how much\n", pc / sc
  printf "                                of the machine the run got: other load lowers the throughput ratio)\n"
  printf "size ratio writer/zip -6:       %.4f (target <= 1.02)\n", ps / zs }'
