# Shared by the shell benchmarks (sourced, not run): a scratch folder removed
# on exit, the stand-in service started on loopback with the demo user signed
# in and an agent registered, presigned URLs from it, peak-memory sampling
# and small statistics helpers.
#
#   source "$(dirname "$0")/lib.sh"
#   bench_workdir orlank-foo-bench        # sets work, traps EXIT
#   bench_start_devservice "$build"       # sets service_pid, base
#   bench_sign_in                         # sets access, agent
#   url=$(bench_new_url package)
#   bench_peak_kib FILE cmd args...       # runs cmd; its peak RSS (KiB) goes to FILE

work=""
service_pid=""

bench_cleanup() {
  if [ -n "$service_pid" ]; then
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
    service_pid=""
  fi
  if [ -n "$work" ]; then rm -rf "$work"; fi
}

# A scratch folder under TMPDIR (or /tmp), removed with the stand-in's data on exit.
bench_workdir() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1-XXXXXX")
  trap bench_cleanup EXIT
}

# Starts orlank-devservice from BUILD_DIR with its data in $work/data; sets base.
bench_start_devservice() {
  local service="$1/tools/devservice/orlank-devservice"
  [ -x "$service" ] || { echo "missing $service" >&2; exit 1; }
  "$service" --data "$work/data" --info-file "$work/info.json" --auto-approve >"$work/service.log" 2>&1 &
  service_pid=$!
  for _ in $(seq 100); do [ -s "$work/info.json" ] && break; sleep 0.1; done
  [ -s "$work/info.json" ] || { echo "the stand-in did not start; see $work/service.log" >&2; exit 1; }
  base=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["url"])' "$work/info.json")
}

bench_json() { python3 -c 'import json,sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }

# Sign-in as the agent does it: web login, authorize with a PKCE challenge,
# code exchange; then registers an agent. Sets access and agent.
bench_sign_in() {
  local secret=${ORLANK_CLIENT_SECRET:-OrlankDemo7Client2Secret9Local}
  local verifier challenge location code
  verifier=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
  challenge=$(printf '%s' "$verifier" | sha256sum | cut -d' ' -f1)
  curl -sf -c "$work/cookies" -H 'Content-Type: application/json' \
    -d '{"email":"demo@orlank.example","password":"demo","redirect_url":"/"}' "$base/web/login" >/dev/null
  location=$(curl -s -b "$work/cookies" -o /dev/null -w '%{redirect_url}' \
    "$base/wg/authorize?client_id=orlank_migration_agent&code_challenge=$challenge&code_challenge_method=s256&redirect_uri=orlank-file-migration-agent%3A%2F%2Fauth-response&response_type=code&state=bench")
  code=$(python3 -c 'import sys,urllib.parse as u; print(u.parse_qs(u.urlsplit(sys.argv[1]).query)["code"][0])' "$location")
  access=$(curl -sf -u "orlank_migration_agent:$secret" \
    --data-urlencode grant_type=authorization_code --data-urlencode "code=$code" \
    --data-urlencode "code_verifier=$verifier" "$base/wg/token" | bench_json access_token)
  agent=$(curl -sf -H "Authorization: Bearer $access" -H 'Content-Type: application/json' \
    -d '{"action":"register"}' "$base/api/cme/agents" | bench_json agent_id)
}

# A fresh presigned URL of upload type $1 for the registered agent.
bench_new_url() {
  curl -sf -H "Authorization: Bearer $access" "$base/api/cme/agents/$agent/url?type=$1" | bench_json url
}

# Runs "$@" under /usr/bin/time; the command's peak resident memory (KiB) is
# written to $1. The command's exit status is returned.
bench_peak_kib() {
  local out=$1
  shift
  /usr/bin/time -f '%M' -o "$out" "$@"
}

# A value of /proc/PID/status in KiB: bench_proc_kib PID VmHWM.
bench_proc_kib() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/status"; }

# Median of the numbers on stdin (spaces or newlines).
bench_median() { tr ' ' '\n' | grep -v '^$' | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# The value of key $2 in a "k=v k=v" line $1.
bench_kv() { echo "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }

bench_now_ns() { date +%s%N; }
