#!/usr/bin/env bash
# The agent's whole extract of one client folder against `zip -r -6 -q` of the
# same folder followed by `curl -T` of the archive, side by side in one run,
# both to the stand-in's presigned "package" storage on loopback. Then the
# agent's peak memory on folders of many small files: one process scans the
# source into the prepared-manifest cache, uploads the manifest and extracts
# the folder, and its peak is set beside that of the smallest folder.
#
#   bash bench/extract_bench.sh BUILD_DIR
#
# The agent side is orlank-bench-extract: the extract flow itself
# (FolderExtractPipeline::Run), packing parts ahead while it uploads, one
# fresh presigned URL per part from the stand-in. The anchor side is zip(1)
# writing one archive, then one presigned URL of the same kind and curl -T.
# Both are timed from start to the last byte acknowledged (the stand-in checks
# every package it receives, for both sides alike). Reports the wall-time
# ratio agent / (zip + curl), the uploaded-bytes ratio agent / zip, and the
# agent's peak resident memory (the whole process, as /usr/bin/time sees it).
#
# Environment (all optional):
#   BENCH_SEED=42
#   BENCH_EXTRACT_MB=2048     size of the generated mixed client folder (MiB)
#   BENCH_EXTRACT_TREE=DIR    where it lives (default BUILD_DIR/bench-extract-s..-m..);
#                             kept between runs, regenerated when the parameters change
#   BENCH_EXTRACT_RUNS=1      rounds; each runs both sides once, in turn (median)
#   BENCH_SMALL_COUNTS="10000 2000000"  the small-file folders (files each; the
#                             first is the anchor); "" skips them. Generating
#                             2,000,000 files takes about 13 minutes here; the
#                             folder is kept (BUILD_DIR/bench-extract-small-...)
set -euo pipefail

build=${1:?usage: bench/extract_bench.sh BUILD_DIR}
seed=${BENCH_SEED:-42}
mb=${BENCH_EXTRACT_MB:-2048}
runs=${BENCH_EXTRACT_RUNS:-1}
small_counts=${BENCH_SMALL_COUNTS-10000 2000000}
tree=${BENCH_EXTRACT_TREE:-$build/bench-extract-s$seed-m$mb}
gen=$build/bench/orlank-bench-gentree
bin=$build/bench/orlank-bench-extract
source "$(dirname "$0")/lib.sh"
bench_need "$gen" "$bin"
command -v zip >/dev/null || { echo "zip(1) is required" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is required" >&2; exit 1; }

folder="Client Mixed"
bench_mixed_tree "$tree" "$folder" "$seed" "$mb"

bench_workdir orlank-extract-bench
bench_start_devservice "$build"
bench_sign_in
mkdir -p "$work/parts" "$work/zip"

# Bytes the stand-in stored as packages since the last call; they are deleted.
stored_packages() {
  local sum
  sum=$(find "$work/data/storage" -type f -path '*/package/*' -printf '%s\n' 2>/dev/null | awk '{s += $1} END {printf "%.0f\n", s}')
  find "$work/data/storage" -type f -path '*/package/*' -delete 2>/dev/null || true
  echo "$sum"
}

# One agent extract of $2 below $1 (more arguments go to the driver):
# "ms peak_kib parts"; the driver's whole line is left in $work/agent.line.
run_agent() {
  local line src=$1 folder=$2
  shift 2
  line=$(ORLANK_BENCH_TOKEN=$access bench_peak_kib "$work/agent.rss" \
    "$bin" --source "$src" --folder "$folder" --base "$base" --agent "$agent" --temp "$work/parts" "$@" 2>"$work/agent.log") || {
    echo "agent extract failed: $line" >&2
    tail -20 "$work/agent.log" >&2
    exit 1
  }
  echo "$line" >"$work/agent.line"
  echo "$(bench_kv "$line" ms) $(cat "$work/agent.rss") $(bench_kv "$line" parts)"
}

# zip -r -6 -q, then curl -T of the archive to a package URL: "zip_ms total_ms archive_bytes".
run_zip_curl() {
  local t0 t1 t2 url status size
  rm -f "$work/zip/archive.zip"
  t0=$(bench_now_ns)
  (cd "$tree" && zip -r -6 -q "$work/zip/archive.zip" "$folder")
  t1=$(bench_now_ns)
  url=$(bench_new_url package)
  status=$(curl -s -o /dev/null -w '%{http_code}' -T "$work/zip/archive.zip" -H 'Content-Type: application/zip' "$url")
  t2=$(bench_now_ns)
  [ "$status" = 200 ] || { echo "curl upload answered $status" >&2; exit 1; }
  size=$(stat -c %s "$work/zip/archive.zip")
  rm -f "$work/zip/archive.zip"
  echo "$(( (t1 - t0) / 1000000 )) $(( (t2 - t0) / 1000000 )) $size"
}

files=$(find "$tree/$folder" -type f | wc -l)
in_bytes=$(find "$tree/$folder" -type f -printf '%s\n' | awk '{s += $1} END {printf "%.0f\n", s}')
cores=$(nproc)
# Warm the page cache for both sides alike.
find "$tree/$folder" -type f -exec cat {} + >/dev/null

declare -A vals
for ((r = 0; r < runs; r++)); do
  line=$(run_agent "$tree" "$folder")
  read -r ms kib parts <<<"$line"
  vals[agent_ms]+="$ms "; vals[agent_kib]+="$kib "
  vals[agent_bytes]+="$(stored_packages) "
  line=$(run_zip_curl)
  read -r zms tms zsize <<<"$line"
  vals[zip_ms]+="$zms "; vals[zc_ms]+="$tms "; vals[zip_bytes]+="$zsize "
  stored_packages >/dev/null
done
m() { echo "${vals[$1]}" | bench_median; }

echo
echo "whole extract of one client folder: $files files, $(( in_bytes >> 20 )) MiB (BENCH_EXTRACT_MB=$mb, seed $seed)"
echo "cores: $cores; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg); median of $runs round(s), warm cache"
printf '%-30s %10s %16s %14s\n' side "wall (s)" "bytes uploaded" "peak RSS MiB"
awk -v t="$(m agent_ms)" -v b="$(m agent_bytes)" -v k="$(m agent_kib)" -v p="$parts" 'BEGIN {
  printf "%-30s %10.2f %16.0f %14.1f\n", "agent extract (" p " parts)", t / 1000, b, k / 1024 }'
awk -v t="$(m zc_ms)" -v z="$(m zip_ms)" -v b="$(m zip_bytes)" 'BEGIN {
  printf "%-30s %10.2f %16.0f %14s\n", "zip -r -6 -q + curl -T", t / 1000, b, "-"
  printf "%-30s %10.2f\n", "  of which zip -r -6 -q", z / 1000 }'
awk -v a="$(m agent_ms)" -v z="$(m zc_ms)" -v ab="$(m agent_bytes)" -v zb="$(m zip_bytes)" 'BEGIN {
  printf "wall-time ratio agent / (zip + curl): %.3f (target <= 0.6)\n", a / z
  printf "uploaded-bytes ratio agent / zip:     %.4f (target <= 1.02)\n", ab / zb }'

# Peak memory against the number of files: folders of small text files, each
# the whole source of one process that scans it into the prepared-manifest
# cache, uploads the manifest and extracts it. The first count is the anchor.
anchor_kib=""
for n in $small_counts; do
  stree=$build/bench-extract-small-s$seed-n$n
  if [ ! -f "$stree.done" ]; then
    rm -rf "$stree"
    t0=$(bench_now_ns)
    "$gen" --out "$stree/Client Small" --seed "$seed" --small-files "$n" >/dev/null
    touch "$stree.done"
    echo "generated $n small files in $(( ($(bench_now_ns) - t0) / 1000000000 )) s"
  fi
  line=$(run_agent "$stree" "Client Small" --manifest)
  read -r ms kib parts <<<"$line"
  bytes=$(stored_packages)
  full=$(cat "$work/agent.line")
  [ -n "$anchor_kib" ] || anchor_kib=$kib
  awk -v n="$n" -v t="$ms" -v k="$kib" -v a="$anchor_kib" -v p="$parts" -v b="$bytes" \
    -v sk="$(bench_kv "$full" scan_peak_kb)" -v sm="$(bench_kv "$full" scan_ms)" 'BEGIN {
    printf "scan + manifest upload + extract of %7d small files: peak RSS %6.1f MiB (target <= 64), ratio to the first %.2f;", n, k / 1024, k / a
    printf " after the scan %.1f MiB (%.1f s); extract %.2f s, %d part(s), %.0f bytes uploaded\n", sk / 1024, sm / 1000, t / 1000, p, b }'
done
