#!/usr/bin/env bash
# The local demo: starts the stand-in service, generates a sample source folder
# and starts the agent pointed at the stand-in. Ctrl-C or SIGTERM (also sent to
# `make run`) stops both.
#
#   bash scripts/run-demo.sh [BUILD_DIR]     (default build/default; `make run` does this)
#
# Everything lives under BUILD_DIR/demo and is made afresh on each run: the
# stand-in keeps its state in memory, so an old agent registration or sign-in
# would not be known to it anyway.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build/default}
case "$build" in /*) ;; *) build="$top/$build" ;; esac

service="$build/tools/devservice/orlank-devservice"
agent="$build/orlank-file-migration-agent"
demo="$build/demo"
source_dir="$demo/source"

# The demo deployment's OAuth client secret (a setting of the stand-in, not a
# credential of any real service). Both processes read the same variable.
export ORLANK_CLIENT_SECRET="${ORLANK_CLIENT_SECRET:-OrlankDemo7Client2Secret9Local}"

if [ ! -x "$service" ]; then
  echo "run-demo: $service is missing; build first (make run builds everything)" >&2
  exit 1
fi

rm -rf "$demo"
mkdir -p "$demo/service" "$demo/appdata" "$demo/logs" "$source_dir"
chmod 700 "$demo"

# Sample source: client folders with nested files, one name the cloud target
# cannot store, a hidden file and a desktop.ini that are never migrated, an
# empty client folder and one larger scan so the progress is visible.
make_file() {  # path size-in-bytes
  mkdir -p "$(dirname "$1")"
  head -c "$2" /dev/urandom >"$1"
}
write_text() {  # path text
  mkdir -p "$(dirname "$1")"
  printf '%s\n' "$2" >"$1"
}
write_text "$source_dir/Acme Ltd/Letters/Welcome.txt" "Welcome to Orlank, Acme Ltd."
make_file "$source_dir/Acme Ltd/2024/Invoice 001.pdf" 48000
make_file "$source_dir/Acme Ltd/2024/Invoice 002.pdf" 52000
make_file "$source_dir/Acme Ltd/Scans/scan-0001.tif" $((24 * 1024 * 1024))
write_text "$source_dir/Acme Ltd/.hidden-notes.txt" "hidden: never migrated"
write_text "$source_dir/Baker & Sons/Notes.txt" "Year-end notes for Baker & Sons."
make_file "$source_dir/Baker & Sons/Tax return 2023.xlsx" 36000
printf '[.ShellClassInfo]\r\n' >"$source_dir/Baker & Sons/desktop.ini"
write_text "$source_dir/Clark Holdings/Minutes: March?.txt" "A name with reserved characters."
make_file "$source_dir/Clark Holdings/Board pack.docx" 64000
mkdir -p "$source_dir/Delta Partners"

service_pid=""
agent_pid=""
stopping=0
# How long each process may take for its orderly shutdown before it is killed.
stop_seconds=${RUN_DEMO_STOP_SECONDS:-20}
stop_process() {  # pid label
  kill -0 "$1" 2>/dev/null || return 0
  echo "run-demo: stopping the $2"
  kill -TERM "$1" 2>/dev/null || true
  local i
  for ((i = 0; i < stop_seconds * 10; i++)); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$1" 2>/dev/null; then
    echo "run-demo: the $2 did not stop within ${stop_seconds}s; killing it" >&2
    kill -KILL "$1" 2>/dev/null || true
  fi
  wait "$1" 2>/dev/null || true
}
cleanup() {
  [ "$stopping" = 1 ] && return
  stopping=1
  # A second Ctrl-C or TERM while stopping must not cut the clean-up short.
  trap '' INT TERM HUP
  [ -n "$agent_pid" ] && stop_process "$agent_pid" agent
  [ -n "$service_pid" ] && stop_process "$service_pid" "stand-in service"
}
trap cleanup EXIT
# Ctrl-C, a plain `kill` (also of `make run`, which passes TERM on to this
# script) and a closed terminal all stop both processes.
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM
trap 'cleanup; exit 129' HUP

read_json() {  # file key
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$1" "$2"
}
wait_for_file() {  # file pid seconds
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    [ -s "$1" ] && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

"$service" --data "$demo/service" --info-file "$demo/service.json" >"$demo/service.log" 2>&1 &
service_pid=$!
if ! wait_for_file "$demo/service.json" "$service_pid" 10; then
  echo "run-demo: the stand-in service did not start; see $demo/service.log" >&2
  cat "$demo/service.log" >&2 || true
  exit 1
fi
base_url=$(read_json "$demo/service.json" url)

cat <<EOF

  Stand-in service:  $base_url   (log: $demo/service.log)
  Admin token:       in $demo/service/admin-token
                     curl -H "Authorization: Bearer \$(cat $demo/service/admin-token)" $base_url/admin/state
  Sign in as:        demo@orlank.example   password: demo
  Source folder:     $source_dir

EOF

if [ ! -x "$agent" ]; then
  echo "run-demo: the agent ($agent) is not built; the stand-in runs alone. Ctrl-C stops it."
  wait "$service_pid"
  exit 0
fi

agent_args=(--ui-info-file="$demo/agent-ui.json")
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  agent_args+=(--headless)
fi
AppData="$demo/appdata" ORLANK_BASE_URL="$base_url" ORLANK_LOG_DIR="$demo/logs" \
  ORLANK_CREDENTIAL_STORE=file "$agent" "${agent_args[@]}" >"$demo/agent.log" 2>&1 &
agent_pid=$!
if ! wait_for_file "$demo/agent-ui.json" "$agent_pid" 20; then
  if ! kill -0 "$agent_pid" 2>/dev/null; then
    echo "run-demo: the agent exited at once; if another Orlank agent is running for this user," >&2
    echo "          quit it first (a second launch hands over to the running one). See $demo/agent.log" >&2
  else
    echo "run-demo: the agent did not report its window address; see $demo/agent.log" >&2
  fi
  exit 1
fi
ui_url=$(read_json "$demo/agent-ui.json" url)
ui_token=$(read_json "$demo/agent-ui.json" token)

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "  Agent (headless):  open ${ui_url}?token=${ui_token}"
else
  echo "  Agent:             its window is open (also at ${ui_url}?token=${ui_token})"
fi
cat <<EOF

  What to do next:
    1. In the agent, choose "Sign in". The browser opens the stand-in's sign-in page;
       sign in as demo@orlank.example with the password "demo" and allow access.
       If the browser cannot hand the link back (the orlank-file-migration-agent: scheme
       is registered only by cmake --install), copy the link shown on the page and run
         $agent '<link>'
    2. When asked for the source folder, choose:
         $source_dir
       It holds four client folders; "Clark Holdings/Minutes: March?.txt" has a name the
       cloud cannot store, so the agent proposes a rename. Hidden files and desktop.ini
       are left out.
    3. Confirm, and watch the manifest and the client folders go up. The stand-in's state:
         curl -H "Authorization: Bearer \$(cat $demo/service/admin-token)" $base_url/admin/state

  Logs: $demo/agent.log, $demo/logs, $demo/service.log.   Ctrl-C stops both.

EOF

# Ends when either process ends (or on Ctrl-C); the trap stops the other.
wait -n "$agent_pid" "$service_pid" || true
