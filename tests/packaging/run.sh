#!/usr/bin/env bash
# The package tests after `make package` (`make test-package` runs them):
#
#   bash tests/packaging/run.sh BUILD_DIR WINDOWS_EXE
#
# Makes an earlier release of the same build (the version setting lowered by
# one step, ORLANK_PREVIOUS_VERSION overrides it) for the upgrade checks, then
# runs the Debian package test (apt on this machine: needs root or sudo), the
# Windows installer test under Wine when the Windows build exists (reported as
# SKIP otherwise), and the browser test of the update dialog's download link
# against the stand-in serving the built packages (the Linux agent's, and the
# Windows agent's under Wine when the installer was built).
# Prints "packaging: N passed, N failed, N skipped" last.
set -uo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-build/default}
windows_exe=${2:-build/windows/orlank-file-migration-agent.exe}
case "$build" in /*) ;; *) build="$top/$build" ;; esac
case "$windows_exe" in /*) ;; *) windows_exe="$top/$windows_exe" ;; esac

version=$(sed -n 's/^ORLANK_VERSION:STRING=//p' "$build/CMakeCache.txt")
previous=${ORLANK_PREVIOUS_VERSION:-}
if [ -z "$previous" ]; then
  IFS=. read -r major minor patch <<<"$version"
  if [ "$patch" -gt 0 ]; then previous="$major.$minor.$((patch - 1))"
  elif [ "$minor" -gt 0 ]; then previous="$major.$((minor - 1)).0"
  else previous="$((major - 1)).0.0"; fi
fi
packages="$build/package"
earlier="$build/package-previous"

passed=0
failed=0
skipped=0
stage() {  # name command...
  local name=$1 began=$SECONDS
  shift
  echo "== $name"
  if "$@"; then
    passed=$((passed + 1))
    echo "packaging: $name passed ($((SECONDS - began)) s)"
  else
    failed=$((failed + 1))
    echo "packaging: $name FAILED ($((SECONDS - began)) s)"
  fi
}

stage "earlier release $previous" bash "$top/scripts/package.sh" "$build" "$windows_exe" "$previous" "$earlier"
deb=$(ls "$packages"/orlank-file-migration-agent_"$version"_*.deb 2>/dev/null | head -1)
old_deb=$(ls "$earlier"/orlank-file-migration-agent_"$previous"_*.deb 2>/dev/null | head -1)
stage "Debian package" bash "$top/tests/packaging/deb_test.sh" "$deb" "$old_deb"
installer="$packages/windows/file-migration-agent-installer.exe"
if [ -f "$installer" ]; then
  stage "Windows installer" bash "$top/tests/packaging/windows_installer_test.sh" \
    "$installer" "$earlier/windows/file-migration-agent-installer.exe" "$version"
else
  skipped=$((skipped + 1))
  echo "SKIP Windows installer: $windows_exe is not built (make windows), so make package made no installer"
fi
# With the installer built, the Windows agent's dialog is checked too, under
# Wine in a prefix of the package tree's own.
windows_args=()
if [ -f "$installer" ]; then
  windows_args=("$windows_exe" /usr/lib/wine/wine64)
  export WINEPREFIX="$build/package-wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
  /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
  /usr/lib/wine/wineserver -w  # the prefix is ready once its set-up has ended
fi
stage "update dialog download" node "$top/tests/e2e/update.e2e.mjs" \
  "$build/orlank-file-migration-agent" "$build/tools/devservice/orlank-devservice" "$packages" "${windows_args[@]}"

echo "packaging: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
