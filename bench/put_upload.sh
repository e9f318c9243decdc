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
service="$build/tools/devservice/orlank-devservice"
if [ ! -x "$put" ] || [ ! -x "$service" ]; then
  cmake --build "$build" -j2 --target orlank-bench-put orlank-devservice >/dev/null
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/orlank-put-bench-XXXXXX")
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$service" --data "$work/data" --info-file "$work/info.json" --auto-approve >"$work/service.log" 2>&1 &
pid=$!
for _ in $(seq 100); do [ -s "$work/info.json" ] && break; sleep 0.1; done
base=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["url"])' "$work/info.json")
secret=${ORLANK_CLIENT_SECRET:-OrlankDemo7Client2Secret9Local}
json() { python3 -c 'import json,sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }

# Sign-in as the agent does it: web login, authorize with a PKCE challenge, code exchange.
verifier=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
challenge=$(printf '%s' "$verifier" | sha256sum | cut -d' ' -f1)
curl -sf -c "$work/cookies" -H 'Content-Type: application/json' \
  -d '{"email":"demo@orlank.example","password":"demo","redirect_url":"/"}' "$base/web/login" >/dev/null
location=$(curl -s -b "$work/cookies" -o /dev/null -w '%{redirect_url}' \
  "$base/wg/authorize?client_id=orlank_migration_agent&code_challenge=$challenge&code_challenge_method=s256&redirect_uri=orlank-file-migration-agent%3A%2F%2Fauth-response&response_type=code&state=bench")
code=$(python3 -c 'import sys,urllib.parse as u; print(u.parse_qs(u.urlsplit(sys.argv[1]).query)["code"][0])' "$location")
access=$(curl -sf -u "orlank_migration_agent:$secret" \
  --data-urlencode grant_type=authorization_code --data-urlencode "code=$code" \
  --data-urlencode "code_verifier=$verifier" "$base/wg/token" | json access_token)
agent=$(curl -sf -H "Authorization: Bearer $access" -H 'Content-Type: application/json' \
  -d '{"action":"register"}' "$base/api/cme/agents" | json agent_id)
new_url() { curl -sf -H "Authorization: Bearer $access" "$base/api/cme/agents/$agent/url?type=log" | json url; }

# One upload with curl: "seconds peak_kib status".
run_curl() {
  local url t0 t1 status
  url=$(new_url)
  t0=$(date +%s.%N)
  status=$(/usr/bin/time -f '%M' -o "$work/curl.rss" \
    curl -s -o /dev/null -w '%{http_code}' -T "$1" -H 'Content-Type: text/plain' "$url")
  t1=$(date +%s.%N)
  echo "$(echo "$t0 $t1" | awk '{printf "%.3f", $2 - $1}') $(cat "$work/curl.rss") $status"
}
# One upload with PutFile, measured the same way: "seconds peak_kib status".
run_put() {
  local url t0 t1 line
  url=$(new_url)
  t0=$(date +%s.%N)
  line=$(/usr/bin/time -f '%M' -o "$work/put.rss" "$put" "$url" "$1" text/plain) || {
    echo "PutFile failed: $line" >&2
    exit 1
  }
  t1=$(date +%s.%N)
  echo "$(echo "$t0 $t1" | awk '{printf "%.3f", $2 - $1}') $(cat "$work/put.rss") ok"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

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
