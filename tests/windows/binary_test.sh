#!/usr/bin/env bash
# The Windows executable as a whole, under Wine: it prints its version, serves
# its page on loopback, and a second launch hands its deep link to the running
# instance and exits 0.
#   binary_test.sh <wine64> <agent.exe> <version>
set -euo pipefail
wine=$1 exe=$2 version=$3
work=$(mktemp -d /tmp/orlank-win-binary-XXXXXX)
agent_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Every run of the agent keeps its settings, lock and logs in this folder.
export ORLANK_APP_DATA="Z:${work//\//\\}\\appdata" ORLANK_LOG_DIR="Z:${work//\//\\}\\logs"
export ORLANK_CREDENTIAL_STORE=memory ORLANK_BASE_URL=http://127.0.0.1:9/
mkdir -p "$work/appdata"

out=$("$wine" "$exe" --version 2>/dev/null | tr -d '\r')
[[ "$out" == *"$version"* ]] || fail "--version printed '$out', want $version"

info="$work/ui.json"
"$wine" "$exe" --headless --ui-info-file="Z:${info//\//\\}" >"$work/agent.out" 2>&1 &
agent_pid=$!
for _ in $(seq 1 600); do
  [ -s "$info" ] && break
  kill -0 "$agent_pid" 2>/dev/null || fail "the agent ended early: $(cat "$work/agent.out")"
  sleep 0.1
done
[ -s "$info" ] || fail "no UI info file"
url=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["url"])' "$info")
token=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$info")

page=$(curl -sf -H "Authorization: Bearer $token" "${url}") || fail "the page was not served"
[[ "$page" == *"<html"* || "$page" == *"<!doctype"* || "$page" == *"<!DOCTYPE"* ]] || fail "the page is not HTML"
code=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer wrong" "${url}bridge/events")
[ "$code" = 401 ] || fail "a wrong token got $code"

# A second launch with a sign-in link: the running instance takes it (its
# state matches no sign-in, so the exchange fails and says so in its log).
"$wine" "$exe" "orlank-file-migration-agent://auth-response?code=c1&state=s1" >/dev/null 2>&1 \
  || fail "the second launch did not exit 0"
for _ in $(seq 1 300); do
  grep -q 'PKCE auth failed (second instance)' "$work/agent.out" && break
  sleep 0.1
done
grep -q 'PKCE auth failed (second instance)' "$work/agent.out" \
  || fail "the running instance did not take the link: $(cat "$work/agent.out")"

curl -sf -X POST -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  -d '{"op":"quit"}' "${url}bridge/window" >/dev/null || fail "quit was refused"
for _ in $(seq 1 600); do
  kill -0 "$agent_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$agent_pid" 2>/dev/null && fail "the agent did not end after quit"
agent_pid=""
echo "1 passed, 0 failed"
