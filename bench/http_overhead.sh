#!/bin/sh
# Request overhead of the service client against plain curl, on loopback.
#
#   bench/http_overhead.sh [BUILD_DIR] [REQUESTS] [ROUNDS]
#
# Builds bench_http_overhead (needs -DORLANK_BUILD_BENCH=ON in BUILD_DIR),
# starts its loopback server, then alternates ROUNDS times between
#   - curl: one process fetching REQUESTS URLs over one kept-alive connection;
#   - the client: REQUESTS sequential GetAgentInstruction calls (headers,
#     bearer token, JSON decoding into the record);
# and prints the median requests per second of each and their ratio.
set -eu
build=${1:-build/bench}
n=${2:-2000}
rounds=${3:-5}
root=$(cd "$(dirname "$0")/.." && pwd)

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORLANK_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" --target bench_http_overhead -j2 >/dev/null
bin="$build/src/serviceapi/bench_http_overhead"

work=$(mktemp -d "${TMPDIR:-/tmp}/orlank-bench-http-XXXXXX")
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

"$bin" serve >"$work/url" &
server=$!
tries=0
while [ ! -s "$work/url" ]; do
  tries=$((tries + 1))
  [ $tries -gt 100 ] && { echo "server did not start" >&2; exit 1; }
  sleep 0.05
done
url=$(head -n1 "$work/url")

i=0
while [ $i -lt "$n" ]; do
  printf 'url = "%s/api/cme/agents/a1"\noutput = /dev/null\n' "$url"
  i=$((i + 1))
done >"$work/curl.cfg"
curl -s -K "$work/curl.cfg"  # warm-up

now() { date +%s.%N; }
r=0
while [ $r -lt "$rounds" ]; do
  t0=$(now)
  curl -s -K "$work/curl.cfg"
  t1=$(now)
  echo "$n $t0 $t1" | awk '{ printf "%.1f\n", $1 / ($3 - $2) }' >>"$work/curl.txt"
  "$bin" client "$url" "$n" >>"$work/client.txt"
  r=$((r + 1))
done

median() { sort -n "$1" | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
c=$(median "$work/curl.txt")
o=$(median "$work/client.txt")
echo "requests per round: $n, rounds: $rounds"
echo "curl (one process, kept-alive):  $c req/s   (rounds: $(tr '\n' ' ' <"$work/curl.txt"))"
echo "serviceapi GetAgentInstruction:  $o req/s   (rounds: $(tr '\n' ' ' <"$work/client.txt"))"
echo "$o $c" | awk '{ printf "ratio client/curl: %.2f\n", $1 / $2 }'
