#!/usr/bin/env bash
# The upload speed limit, side by side in one run, to the stand-in's presigned
# storage on loopback:
#   - capped: two uploads at once under a 40 Mbit/s (5,000,000 B/s) limit for
#     BENCH_LIMIT_SECONDS (60): their joint rate as a ratio to the cap
#     (target 0.95 to 1.05);
#   - off: one upload of a large file with the limit off, against `curl -T`
#     of the same file and against PutFile under a limit far above the line
#     (100,000 Mbit/s: every piece goes through the budget, none waits),
#     rounds alternating (target: off / curl -T as the plain PUT bench shows
#     it, and off / far-above within noise of 1.00: the limit costs nothing
#     when it does not hold uploads back).
#
#   bash bench/limit_upload.sh BUILD_DIR [LARGE_MIB]   (default 1024)
set -euo pipefail

build=${1:?usage: bench/limit_upload.sh BUILD_DIR [LARGE_MIB]}
large_mib=${2:-1024}
secs=${BENCH_LIMIT_SECONDS:-60}
runs=${BENCH_RUNS:-5}
limit="$build/bench/orlank-bench-limit"
if [ ! -x "$limit" ] || [ ! -x "$build/tools/devservice/orlank-devservice" ]; then
  cmake --build "$build" -j2 --target orlank-bench-limit orlank-devservice >/dev/null
fi

source "$(dirname "$0")/lib.sh"
bench_workdir orlank-limit-bench
bench_start_devservice "$build"
bench_sign_in
new_url() { bench_new_url package; }

# Capped: each upload needs more than the window at half the cap.
cap_mib=$(( secs * 5 / 2 + 64 ))
head -c $((cap_mib * 1024 * 1024)) /dev/urandom >"$work/capped"
line=$("$limit" 40 "$secs" "$work/capped" "$(new_url)" "$(new_url)")
rm -f "$work/capped"
find "$work/data/storage" -type f -delete
rate=$(bench_kv "$line" rate)
took=$(bench_kv "$line" seconds)

# Off: PutFile with the limiter unset against curl -T, alternating.
head -c $((large_mib * 1024 * 1024)) /dev/urandom >"$work/large"
cat "$work/large" >/dev/null
declare -a tc tp th
# Each upload starts on a clean slate: the stand-in's stored objects deleted and
# written back, so no upload pays for the previous one's writeback; the order
# rotates between rounds.
clean() { find "$work/data/storage" -type f -delete; sync; }
time_curl() {
  local url t0 t1 code
  url=$(new_url)
  t0=$(bench_now_ns)
  code=$(curl -s -o /dev/null -w '%{http_code}' -T "$work/large" -H 'Content-Type: application/octet-stream' "$url")
  t1=$(bench_now_ns)
  [ "$code" = 200 ] || { echo "curl upload answered $code" >&2; exit 1; }
  echo $(( (t1 - t0) / 1000 ))
}
time_put() {
  local line
  line=$("$limit" "$1" 0 "$work/large" "$(new_url)") || { echo "PutFile failed: $line" >&2; exit 1; }
  awk -v s="$(bench_kv "$line" seconds)" 'BEGIN { printf "%d", s * 1e6 }'
}
tools=(curl off high)
for ((r = 0; r < runs; r++)); do
  for ((i = 0; i < 3; i++)); do
    tool=${tools[$(( (i + r) % 3 ))]}
    clean
    case $tool in
      curl) tc+=($(time_curl)) ;;
      off) tp+=($(time_put 0)) ;;
      high) th+=($(time_put 100000)) ;;
    esac
  done
done
clean
mc=$(echo "${tc[*]}" | bench_median)
mp=$(echo "${tp[*]}" | bench_median)
mh=$(echo "${th[*]}" | bench_median)

echo "upload speed limit, to the stand-in on loopback"
awk -v r="$rate" -v t="$took" -v s="$secs" 'BEGIN {
  printf "capped at 40 Mbit/s, two uploads at once for %.1f s: %.0f B/s together; ratio to the cap 5,000,000 B/s: %.3f (target 0.95..1.05)\n", t, r, r / 5e6 }'
awk -v c="$mc" -v p="$mp" -v m="$large_mib" -v n="$runs" 'BEGIN {
  printf "limit off, %d MiB, median of %d: PutFile %.2f s, curl -T %.2f s; throughput ratio PutFile / curl -T: %.2f (the plain PUT bench'"'"'s ratio, within noise)\n", m, n, p / 1e6, c / 1e6, c / p }'
awk -v h="$mh" -v p="$mp" 'BEGIN {
  printf "limit off against a limit far above the line (100000 Mbit/s): %.2f s vs %.2f s; throughput ratio off / far-above: %.2f (target 1.00 within noise)\n", p / 1e6, h / 1e6, h / p }'
