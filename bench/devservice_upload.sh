#!/usr/bin/env bash
# Memory of the stand-in service while it receives a large presigned upload.
#
#   bash bench/devservice_upload.sh BUILD_DIR [SIZE_MIB]     (default 1024 MiB)
#
# Starts orlank-devservice, signs in the demo user through the real sign-in
# endpoints, registers an agent, asks for a presigned "log" URL and uploads a
# SIZE_MIB file to it with `curl -T` on loopback. Reports the service's
# resident memory at rest and its peak (VmHWM) during the upload, the peak as
# a ratio of the upload size, and the upload time as a ratio of writing the
# same bytes to the same disk with cat.
set -euo pipefail

build=${1:?usage: bench/devservice_upload.sh BUILD_DIR [SIZE_MIB]}
size_mib=${2:-1024}
service="$build/tools/devservice/orlank-devservice"
[ -x "$service" ] || { echo "missing $service" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/orlank-upload-bench-XXXXXX")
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
url=$(curl -sf -H "Authorization: Bearer $access" "$base/api/cme/agents/$agent/url?type=log" | json url)

head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$work/payload"
kib() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/status"; }
rest_rss=$(kib "$pid" VmRSS)
rest_hwm=$(kib "$pid" VmHWM)

t0=$(date +%s.%N)
status=$(curl -s -o /dev/null -w '%{http_code}' -T "$work/payload" -H 'Content-Type: text/plain' "$url")
t1=$(date +%s.%N)
peak_hwm=$(kib "$pid" VmHWM)
after_rss=$(kib "$pid" VmRSS)
stored=$(find "$work/data/storage" -type f -name '*agent.log' -printf '%s\n' | head -1)

t2=$(date +%s.%N)
cat "$work/payload" >"$work/data/copy" && sync -f "$work/data/copy" 2>/dev/null || true
t3=$(date +%s.%N)

python3 - "$size_mib" "$status" "$stored" "$rest_rss" "$rest_hwm" "$peak_hwm" "$after_rss" "$t0" "$t1" "$t2" "$t3" <<'EOF'
import sys
size_mib, status, stored = int(sys.argv[1]), sys.argv[2], int(sys.argv[3] or 0)
rest_rss, rest_hwm, peak, after = (int(x) for x in sys.argv[4:8])
t0, t1, t2, t3 = (float(x) for x in sys.argv[8:12])
size_kib = size_mib * 1024
print(f"upload of {size_mib} MiB with curl -T: HTTP {status}, stored {stored} bytes")
print(f"service RSS at rest           {rest_rss/1024:8.1f} MiB (peak so far {rest_hwm/1024:.1f} MiB)")
print(f"service peak RSS (VmHWM)      {peak/1024:8.1f} MiB   = {peak/size_kib:.4f} x upload size")
print(f"peak growth over rest         {(peak-rest_hwm)/1024:8.1f} MiB   = {(peak-rest_hwm)/size_kib:.4f} x upload size")
print(f"service RSS after upload      {after/1024:8.1f} MiB")
print(f"upload time / cat to same disk {(t1-t0)/max(t3-t2,1e-9):7.2f}  ({t1-t0:.2f} s vs {t3-t2:.2f} s)")
EOF
