#!/usr/bin/env bash
# The bridge under load: the real binary, headless against the stand-in
# service, first idle (the anchor), then with 100 event-stream clients (one
# never reading; refused ones retry each Retry-After like a page's
# EventSource), the page's own stream and calls, a 16 KiB event ten times a
# second (so the slow reader's socket fills), and 1,000 App.GetAppVersion
# calls a second, for a minute. Reports the agent's peak threads and resident
# memory, the call latency percentiles and the page stream's event delay, each
# as a ratio to the idle process; exits non-zero when the page's stream was
# refused or a page call failed.
#
#   bash bench/bridge_load.sh BUILD_DIR
#
# Environment (all optional):
#   BENCH_BRIDGE_SECONDS=60   how long the load runs
#   BENCH_BRIDGE_STREAMS=100  event-stream clients, the slow reader included
#   BENCH_BRIDGE_RATE=1000    calls a second
#   BENCH_BRIDGE_BULK_KB=16   size of the bulk event
set -euo pipefail

build=${1:?usage: bench/bridge_load.sh BUILD_DIR}
agent_bin=$build/orlank-file-migration-agent
[ -x "$agent_bin" ] || { echo "missing $agent_bin" >&2; exit 1; }
source "$(dirname "$0")/lib.sh"
bench_workdir orlank-bridge-bench
bench_start_devservice "$build"

agent_pid=""
stop_agent() {
  if [ -n "$agent_pid" ]; then
    kill -TERM "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null || true
  fi
  bench_cleanup
}
trap stop_agent EXIT

env -u DISPLAY -u WAYLAND_DISPLAY \
  ORLANK_BASE_URL="$base" ORLANK_CLIENT_SECRET="${ORLANK_CLIENT_SECRET:-OrlankDemo7Client2Secret9Local}" \
  ORLANK_CREDENTIAL_STORE=memory ORLANK_LOG_DIR="$work/logs" AppData="$work" \
  "$agent_bin" --headless --ui-info-file="$work/ui.json" >"$work/agent.log" 2>&1 &
agent_pid=$!
for _ in $(seq 300); do [ -s "$work/ui.json" ] && break; sleep 0.1; done
[ -s "$work/ui.json" ] || { echo "the agent did not start; see $work/agent.log" >&2; exit 1; }
# Let start-up settle before the idle anchor is taken.
sleep 2

echo "bridge load, $(nproc) cores"
python3 "$(dirname "$0")/bridge_load.py" "$work/ui.json" "$agent_pid" \
  "${BENCH_BRIDGE_SECONDS:-60}" "${BENCH_BRIDGE_STREAMS:-100}" "${BENCH_BRIDGE_RATE:-1000}" \
  "${BENCH_BRIDGE_BULK_KB:-16}"
