#!/usr/bin/env bash
# Frontend checks and tests: the type check (strict), ESLint, the event-name
# check against the backend's events.h headers, Vitest unit tests, then the
# browser tests that drive the real agent binary of the given build tree
# headless in Debian's Chromium (the UI test, a whole migration driven
# through the window, and the window under a flaky service, all against the
# stand-in service).
#   bash scripts/test-frontend.sh [build dir, default build/default]
# Prints "N passed, N failed" last and exits non-zero when anything failed.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build/default}
case "$build" in /*) ;; *) build="$top/$build" ;; esac

cd "$top/frontend" || exit 1
stamp=node_modules/.install-stamp
if [ ! -f "$stamp" ] || [ package-lock.json -nt "$stamp" ]; then
  npm ci --no-audit --no-fund --loglevel=error || { echo "0 passed, 1 failed"; exit 1; }
  touch "$stamp"
fi

static_pass=0
static_fail=0
for step in "npx tsc --noEmit" "npx eslint --max-warnings=0 ." "node $top/tests/e2e/check-events.mjs $top"; do
  echo "== $step"
  if $step; then static_pass=$((static_pass + 1)); else static_fail=$((static_fail + 1)); fi
done

report=$(mktemp /tmp/orlank-vitest-XXXXXX.json)
trap 'rm -f "$report"' EXIT
npx vitest run --reporter=default --reporter=json --outputFile="$report"
unit_rc=$?
read -r unit_pass unit_fail < <(node -e '
  try {
    const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
    console.log(r.numPassedTests ?? 0, (r.numFailedTests ?? 0) + (r.numRuntimeErrorTestSuites ?? 0));
  } catch { console.log(0, 1); }' "$report")
if [ "$unit_rc" -ne 0 ] && [ "$unit_fail" -eq 0 ]; then unit_fail=1; fi

version=$(sed -n 's/^ORLANK_VERSION:STRING=//p' "$build/CMakeCache.txt" 2>/dev/null)
e2e_out=$(node "$top/tests/e2e/bridge.e2e.mjs" "$build/orlank-file-migration-agent" "${version:-1.5.4}")
e2e_rc=$?
echo "$e2e_out"
e2e_line=$(printf '%s\n' "$e2e_out" | sed -n 's/^e2e: \([0-9]*\) passed, \([0-9]*\) failed$/\1 \2/p' | tail -1)
read -r e2e_pass e2e_fail <<<"${e2e_line:-0 1}"
if [ "$e2e_rc" -ne 0 ] && [ "$e2e_fail" -eq 0 ]; then e2e_fail=1; fi

ui_out=$(node "$top/tests/e2e/ui.e2e.mjs" "$build/orlank-file-migration-agent" "$build/tools/devservice/orlank-devservice")
ui_rc=$?
echo "$ui_out"
ui_line=$(printf '%s\n' "$ui_out" | sed -n 's/^ui-e2e: \([0-9]*\) passed, \([0-9]*\) failed$/\1 \2/p' | tail -1)
read -r ui_pass ui_fail <<<"${ui_line:-0 1}"
if [ "$ui_rc" -ne 0 ] && [ "$ui_fail" -eq 0 ]; then ui_fail=1; fi

mig_out=$(node "$top/tests/e2e/migration.e2e.mjs" "$build/orlank-file-migration-agent" "$build/tools/devservice/orlank-devservice")
mig_rc=$?
echo "$mig_out"
mig_line=$(printf '%s\n' "$mig_out" | sed -n 's/^migration-e2e: \([0-9]*\) passed, \([0-9]*\) failed, \([0-9]*\) skipped$/\1 \2 \3/p' | tail -1)
read -r mig_pass mig_fail mig_skip <<<"${mig_line:-0 1 0}"
if [ "$mig_rc" -ne 0 ] && [ "$mig_fail" -eq 0 ]; then mig_fail=1; fi

res_out=$(node "$top/tests/e2e/resilience.e2e.mjs" "$build/orlank-file-migration-agent" "$build/tools/devservice/orlank-devservice")
res_rc=$?
echo "$res_out"
res_line=$(printf '%s\n' "$res_out" | sed -n 's/^resilience-e2e: \([0-9]*\) passed, \([0-9]*\) failed$/\1 \2/p' | tail -1)
read -r res_pass res_fail <<<"${res_line:-0 1}"
if [ "$res_rc" -ne 0 ] && [ "$res_fail" -eq 0 ]; then res_fail=1; fi

echo "frontend: static $static_pass passed, $static_fail failed; unit $unit_pass passed, $unit_fail failed;" \
  "browser $((e2e_pass + ui_pass + mig_pass + res_pass)) passed, $((e2e_fail + ui_fail + mig_fail + res_fail)) failed, $mig_skip skipped"
total_pass=$((static_pass + unit_pass + e2e_pass + ui_pass + mig_pass + res_pass))
total_fail=$((static_fail + unit_fail + e2e_fail + ui_fail + mig_fail + res_fail))
echo "$total_pass passed, $total_fail failed"
[ "$total_fail" -eq 0 ]
