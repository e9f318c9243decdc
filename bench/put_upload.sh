#!/usr/bin/env bash
# Presigned PUT: the agent's PutFile against `curl -T`, side by side in one
# run, to the stand-in's presigned storage on loopback.
#
#   bash bench/put_upload.sh BUILD_DIR [SMALL_MIB] [LARGE_MIB]   (default 256 and 1024)
#
# BUILD_DIR must be configured with -DORLANK_BUILD_BENCH=ON (as `make bench`
# does); orlank-bench-put and orlank-devservice are built if missing. Each
# round uploads the same file once with each tool, in turn, to a fresh URL of
# the same kind. Reports the median throughput of each and their ratio
# (PutFile / curl) for the large file, and the peak resident memory (VmHWM)
# of each uploading process for both sizes: a streaming upload's peak does
# not grow with the file.
#
# Environment: BENCH_RUNS=3 rounds per size.
set -euo pipefail

build=${1:?usage: bench/put_upload.sh BUILD_DIR [SMALL_MIB] [LARGE_MIB]}
small_mib=${2:-256}
large_mib=${3:-1024}
runs=${BENCH_RUNS:-3}
put="$build/bench/orlank-bench-put"
if [ ! -x "$put" ] || [ ! -x "$build/tools/devservice/orlank-devservice" ]; then
  cmake --build "$build" -j2 --target orlank-bench-put orlank-devservice >/dev/null
fi

source "$(dirname "$0")/lib.sh"
bench_workdir orlank-put-bench
bench_start_devservice "$build"
bench_sign_in
new_url() { bench_new_url log; }

# One upload with curl: "seconds peak_kib status".
run_curl() {
  local url t0 t1 status
  url=$(new_url)
  t0=$(date +%s.%N)
  status=$(bench_peak_kib "$work/curl.rss" \
    curl -s -o /dev/null -w '%{http_code}' -T "$1" -H 'Content-Type: text/plain' "$url")
  t1=$(date +%s.%N)
  echo "$(echo "$t0 $t1" | awk '{printf "%.3f", $2 - $1}') $(cat "$work/curl.rss") $status"
}
# One upload with PutFile, measured the same way: "seconds peak_kib status".
run_put() {
  local url t0 t1 line
  url=$(new_url)
  t0=$(date +%s.%N)
  line=$(bench_peak_kib "$work/put.rss" "$put" "$url" "$1" text/plain) || {
    echo "PutFile failed: $line" >&2
    exit 1
  }
  t1=$(date +%s.%N)
  echo "$(echo "$t0 $t1" | awk '{printf "%.3f", $2 - $1}') $(cat "$work/put.rss") ok"
}

median() { bench_median; }

declare -A secs peak
for mib in "$small_mib" "$large_mib"; do
  head -c $((mib * 1024 * 1024)) /dev/urandom >"$work/payload-$mib"
  cat "$work/payload-$mib" >/dev/null  # warm the page cache for both tools alike
  for ((r = 0; r < runs; r++)); do
    read -r s k st < <(run_curl "$work/payload-$mib")
    [ "$st" = 200 ] || { echo "curl upload answered $st" >&2; exit 1; }
    secs[curl-$mib]+="$s "; peak[curl-$mib]+="$k "
    read -r s k st < <(run_put "$work/payload-$mib")
    secs[put-$mib]+="$s "; peak[put-$mib]+="$k "
  done
  rm -f "$work/payload-$mib"
  # The stand-in keeps every object; drop them between sizes.
  find "$work/data/storage" -type f -delete
done

echo "presigned PUT to the stand-in on loopback, $runs rounds per size, median"
printf '%-8s %9s %12s %12s %14s\n' tool size "time (s)" "MiB/s" "peak RSS MiB"
for tool in curl put; do
  for mib in "$small_mib" "$large_mib"; do
    s=$(echo "${secs[$tool-$mib]}" | tr ' ' '\n' | grep -v '^$' | median)
    k=$(echo "${peak[$tool-$mib]}" | tr ' ' '\n' | grep -v '^$' | median)
    name=$([ "$tool" = put ] && echo PutFile || echo "curl -T")
    awk -v n="$name" -v m="$mib" -v s="$s" -v k="$k" 'BEGIN { printf "%-8s %6d MiB %12.2f %12.1f %14.1f\n", n, m, s, m / s, k / 1024 }'
  done
done
cs=$(echo "${secs[curl-$large_mib]}" | tr ' ' '\n' | grep -v '^$' | median)
ps=$(echo "${secs[put-$large_mib]}" | tr ' ' '\n' | grep -v '^$' | median)
pk_s=$(echo "${peak[put-$small_mib]}" | tr ' ' '\n' | grep -v '^$' | median)
pk_l=$(echo "${peak[put-$large_mib]}" | tr ' ' '\n' | grep -v '^$' | median)
awk -v c="$cs" -v p="$ps" -v m="$large_mib" 'BEGIN { printf "throughput ratio PutFile / curl -T at %d MiB: %.2f (target >= 0.95)\n", m, c / p }'
awk -v a="$pk_s" -v b="$pk_l" -v s="$small_mib" -v l="$large_mib" 'BEGIN { printf "PutFile peak RSS %d MiB / %d MiB: %.2f (target 1.00: no growth with the file)\n", l, s, b / a }'
