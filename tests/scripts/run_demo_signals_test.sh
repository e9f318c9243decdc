#!/usr/bin/env bash
# The demo script stops the stand-in and the agent it started when it, or the
# `make run` above it, gets SIGTERM or SIGINT, also when the agent does not
# stop on its own. Stand-in and agent are small stubs here, so the test needs
# no build and takes a few seconds.
#
#   bash tests/scripts/run_demo_signals_test.sh
set -uo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/orlank-run-demo-test-XXXXXX")
started=()
finish() {
  local p
  for p in "${started[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap finish EXIT

# Stubs under the layout the script expects. Each writes its info file with
# its own pid (exec keeps the pid) and then waits to be stopped.
stub="$work/build"
mkdir -p "$stub/tools/devservice"
cat >"$stub/tools/devservice/orlank-devservice" <<'STUB'
#!/usr/bin/env bash
while [ $# -gt 0 ]; do [ "$1" = --info-file ] && info=$2; shift; done
printf '{"url": "http://127.0.0.1:1/", "pid": %d}\n' $$ >"$info.tmp" && mv "$info.tmp" "$info"
exec sleep 600
STUB
cat >"$stub/orlank-file-migration-agent" <<'STUB'
#!/usr/bin/env bash
for a; do case "$a" in --ui-info-file=*) info=${a#--ui-info-file=} ;; esac; done
# STUB_IGNORE_TERM: an agent whose shutdown hangs.
[ -n "${STUB_IGNORE_TERM:-}" ] && trap '' TERM
printf '{"url": "http://127.0.0.1:2/", "token": "t", "pid": %d}\n' $$ >"$info.tmp" && mv "$info.tmp" "$info"
if [ -n "${STUB_IGNORE_TERM:-}" ]; then
  while :; do sleep 0.1; done
fi
exec sleep 600
STUB
chmod +x "$stub/orlank-file-migration-agent" "$stub/tools/devservice/orlank-devservice"

# A background job of a script starts with SIGINT ignored, which bash cannot
# trap; a terminal's foreground job has it at its default. Start like the latter,
# as the leader of a process group of its own (a terminal's Ctrl-C signals a group).
launch() { exec setsid python3 -c 'import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); os.execvp(sys.argv[1], sys.argv[1:])' "$@"; }
pid_in() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["pid"])' "$1"; }
alive() { kill -0 "$1" 2>/dev/null; }
wait_gone() {  # pid seconds
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    alive "$1" || return 0
    sleep 0.1
  done
  return 1
}

failures=0
run_case() {  # name via(make|script) signal ignore-term
  local name=$1 via=$2 sig=$3 ignore=$4 top_pid i
  rm -rf "$stub/demo"
  if [ "$via" = make ]; then
    # -o build: the stubs stand in for a build, nothing is compiled.
    STUB_IGNORE_TERM=$ignore RUN_DEMO_STOP_SECONDS=1 \
      launch make -s -C "$top" -o build-demo run BUILD="$stub" >"$work/$name.log" 2>&1 &
  else
    STUB_IGNORE_TERM=$ignore RUN_DEMO_STOP_SECONDS=1 \
      launch bash "$top/scripts/run-demo.sh" "$stub" >"$work/$name.log" 2>&1 &
  fi
  top_pid=$!
  started+=("$top_pid")
  for ((i = 0; i < 100; i++)); do
    [ -s "$stub/demo/service.json" ] && [ -s "$stub/demo/agent-ui.json" ] && break
    sleep 0.1
  done
  if ! [ -s "$stub/demo/agent-ui.json" ]; then
    echo "FAIL $name: the demo did not start"; cat "$work/$name.log"
    failures=$((failures + 1)); return
  fi
  local service agent
  service=$(pid_in "$stub/demo/service.json")
  agent=$(pid_in "$stub/demo/agent-ui.json")
  started+=("$service" "$agent")
  # Let the script reach its final wait, as a user's kill would.
  sleep 0.5
  if [ "$via" = make ] && [ "$sig" = INT ]; then
    # Ctrl-C: the terminal signals the whole foreground group (make's, here).
    kill -INT -- -"$top_pid"
  else
    kill -"$sig" "$top_pid"
  fi
  if ! wait_gone "$top_pid" 10; then
    echo "FAIL $name: $via still runs 10s after SIG$sig"; failures=$((failures + 1))
  fi
  local ok=1
  alive "$service" && { echo "FAIL $name: the stand-in still runs"; ok=0; }
  alive "$agent" && { echo "FAIL $name: the agent still runs"; ok=0; }
  if [ "$ok" = 1 ]; then echo "ok   $name"; else failures=$((failures + 1)); cat "$work/$name.log"; fi
}

run_case "TERM to make run" make TERM ""
run_case "TERM to the script" script TERM ""
run_case "INT to the script" script INT ""
# Ctrl-C is a terminal's signal to its foreground group. Without a controlling
# terminal (CI, background runners) the group signal's outcome depends on how
# the runner started us, so the case runs only where a terminal exists.
if { : >/dev/tty; } 2>/dev/null; then
  run_case "Ctrl-C to make run" make INT ""
else
  echo "skip Ctrl-C to make run: no controlling terminal"
fi
run_case "TERM to make run, agent ignores TERM" make TERM 1

[ "$failures" = 0 ] || { echo "$failures case(s) failed"; exit 1; }
