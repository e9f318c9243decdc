#!/usr/bin/env bash
# The local demo: starts the stand-in service, generates a sample source folder
# and starts the agent pointed at the stand-in. Ctrl-C or SIGTERM (also sent to
# `make run`) stops both.
#
#   bash scripts/run-demo.sh [BUILD_DIR]     (default build/default; `make run` does this)
#
# ORLANK_DEMO_SOURCE picks the kind of source the demo tenant migrates:
#   folders (default)  a folder of client folders
#   cabinet            a FileCabinet CS document cabinet (drawers of .cci/.ccd
#                      files); the stand-in hands the agent its location and
#                      checks every document file of every drawer as it arrives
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
cabinet_dir="$demo/cabinet"
demo_source=${ORLANK_DEMO_SOURCE:-folders}
case "$demo_source" in
  folders | cabinet) ;;
  *)
    echo "run-demo: ORLANK_DEMO_SOURCE must be folders or cabinet (not $demo_source)" >&2
    exit 2
    ;;
esac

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
# cannot store, one file over the size limit, a hidden file and a desktop.ini
# that are never migrated, an empty client folder and one larger scan so the
# progress is visible.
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
# Over the 2 GiB limit: noted by the scan, skipped by the upload. Sparse, so it
# takes no disk space.
mkdir -p "$source_dir/Baker & Sons/Archive"
truncate -s $((2 * 1024 * 1024 * 1024 + 1)) "$source_dir/Baker & Sons/Archive/disk-image.iso"

# Sample cabinet: three drawers of document files (.cci/.ccd, some in
# subfolders), one file of another type and one empty document file, which the
# agent skips and lists at the end, and a drawer without any document.
if [ "$demo_source" = cabinet ]; then
  mkdir -p "$cabinet_dir"
  for n in 0001 0002 0003; do
    make_file "$cabinet_dir/Accounts Payable/$n.cci" $((2000 + 10#$n * 300))
    make_file "$cabinet_dir/Accounts Payable/$n.ccd" $((40000 + 10#$n * 7000))
  done
  make_file "$cabinet_dir/Correspondence/2023/0001.cci" 1800
  make_file "$cabinet_dir/Correspondence/2023/0001.ccd" 120000
  make_file "$cabinet_dir/Correspondence/2024/0001.cci" 2100
  make_file "$cabinet_dir/Correspondence/2024/0001.ccd" $((3 * 1024 * 1024))
  make_file "$cabinet_dir/Correspondence/Scanned letter.pdf" 30000
  make_file "$cabinet_dir/Payroll/0001.cci" 900
  : >"$cabinet_dir/Payroll/0002.ccd"
  write_text "$cabinet_dir/Templates/readme.txt" "No documents in this drawer."
fi
# The stand-in is told where the source lies, so it accounts for every extract
# file by file; the file over 2 GiB is the one skip the agent makes on purpose.
large_file="Baker & Sons/Archive/disk-image.iso"
case "$demo_source" in
  cabinet) service_source=(--cabinet "$cabinet_dir") ;;
  *) service_source=(--source "$source_dir" --expect-skipped "$large_file") ;;
esac

service_pid=""
agent_pid=""
watcher_pid=""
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
  [ -n "$watcher_pid" ] && kill "$watcher_pid" 2>/dev/null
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

# The update site offers what `make package` built (a placeholder otherwise).
"$service" --data "$demo/service" --info-file "$demo/service.json" --downloads "$build/package" \
  "${service_source[@]}" >"$demo/service.log" 2>&1 &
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
  Source ($demo_source):  $([ "$demo_source" = cabinet ] && echo "$cabinet_dir" || echo "$source_dir")

EOF

if [ ! -x "$agent" ]; then
  echo "run-demo: the agent ($agent) is not built; the stand-in runs alone. Ctrl-C stops it."
  wait "$service_pid"
  exit 0
fi

agent_args=(--ui-info-file="$demo/agent-ui.json")
agent_env=(AppData="$demo/appdata" ORLANK_BASE_URL="$base_url" ORLANK_UPDATE_BASE_URL="$base_url/file-migration"
  ORLANK_LOG_DIR="$demo/logs"
  ORLANK_CREDENTIAL_STORE=file)
headless=0
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  headless=1
  agent_args+=(--headless)
  # No desktop to open the sign-in page in: the agent's "browser" writes the
  # address to a file, and a watcher below prints it here.
  cat >"$demo/open-url.sh" <<EOF
#!/bin/sh
printf '%s\\n' "\$1" >>"$demo/sign-in-url.txt"
EOF
  chmod 700 "$demo/open-url.sh"
  agent_env+=(BROWSER="$demo/open-url.sh")
fi
env "${agent_env[@]}" "$agent" "${agent_args[@]}" >"$demo/agent.log" 2>&1 &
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

if [ "$headless" = 1 ]; then
  echo "  Agent (headless):  open ${ui_url}?token=${ui_token}"
  opens="There is no desktop here: the sign-in page's address is printed
       below when you press it; open it in a browser."
else
  echo "  Agent:             its window is open (also at ${ui_url}?token=${ui_token})"
  opens="The browser opens the stand-in's sign-in page."
fi
if [ "$demo_source" = cabinet ]; then
  steps=$(cat <<EOF
    2. The agent registers itself. The service assigns it the document cabinet
         $cabinet_dir
       which the "File Cabinet Location" screen shows; the migration then starts by
       itself.
    3. The agent uploads the list of drawers, then each drawer's .cci and .ccd files
       one by one. "Correspondence/Scanned letter.pdf" (another type), the empty
       "Payroll/0002.ccd" and "Templates/readme.txt" are skipped and listed on
       "Upload Complete!".
    4. The stand-in checks every document file of every drawer as it arrives: its
       state below shows, per drawer, the files expected, received, missing,
       duplicated and skipped ("accounting").
EOF
)
else
  steps=$(cat <<EOF
    2. The agent registers itself and asks for the source folder. Press "Browse", or
       paste this path into the field, and press "Set path":
         $source_dir
    3. The scan reports "Clark Holdings/Minutes: March?.txt", a name the cloud cannot
       store: press "Fix issues", then "Rename all". The "Large Files" tab notes
       "$large_file", which is over 2 GB and will be skipped.
       Hidden files and desktop.ini are left out.
    4. Press "Next", then "I understand, continue". The manifest goes up, the service
       processes it, and each client folder is packed and uploaded; the migration
       screen shows the progress, and the transfer rate and time left while it uploads.
       It ends on "Upload Complete!", which lists the skipped file and can save the list
       as a CSV file. The menu (top right) holds the preferences and the connected
       devices; "Enable debug mode" there adds the developer menu (top left).
EOF
)
fi
cat <<EOF

  What to do next:
    1. In the agent, press "Log in with Orlank".
       $opens
       Sign in as demo@orlank.example with the password "demo" and press "Allow".
       The page then shows an orlank-file-migration-agent://auth-response link. When the
       browser cannot hand it to the agent (the scheme is registered only by cmake
       --install), copy the link and give it to a second launch, which hands it to the
       running agent and exits:
         AppData="$demo/appdata" $agent '<link>'
$steps
    5. The stand-in's state (agents, instructions, every upload received, and per
       client folder the files expected, received and skipped: "accounting", which
       reads "clean": true for every extract):
         curl -H "Authorization: Bearer \$(cat $demo/service/admin-token)" $base_url/admin/state

  Logs: $demo/agent.log, $demo/logs, $demo/service.log.   Ctrl-C stops both.

EOF

if [ "$headless" = 1 ]; then
  # Prints each sign-in address the agent asks to open.
  (
    trap - INT TERM HUP EXIT
    seen=0
    while kill -0 "$agent_pid" 2>/dev/null; do
      if [ -s "$demo/sign-in-url.txt" ]; then
        n=$(wc -l <"$demo/sign-in-url.txt")
        if [ "$n" -gt "$seen" ]; then
          tail -n $((n - seen)) "$demo/sign-in-url.txt" | sed 's/^/  Sign-in page:  /'
          seen=$n
        fi
      fi
      sleep 1
    done
  ) &
  watcher_pid=$!
fi

# Ends when either process ends (or on Ctrl-C); the trap stops the other.
wait -n "$agent_pid" "$service_pid" || true
