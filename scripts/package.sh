#!/usr/bin/env bash
# Builds the installable packages of a built tree (what `make package` runs
# after building the agent and, when it can, the Windows executable):
#
#   bash scripts/package.sh BUILD_DIR WINDOWS_EXE [VERSION OUT_DIR]
#
# Lays them out in OUT_DIR (default BUILD_DIR/package) the way the update site
# serves them:
#   orlank-file-migration-agent_<version>_<arch>.deb
#   linux/orlank-file-migration-agent_amd64.deb          (the same file)
#   windows/file-migration-agent-installer.exe           (when WINDOWS_EXE exists)
# The version is the build's (ORLANK_VERSION); VERSION overrides it, which the
# upgrade tests use to make an "earlier" release of the same build.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -lt 2 ]; then
  echo "usage: package.sh BUILD_DIR WINDOWS_EXE [VERSION OUT_DIR]" >&2
  exit 2
fi
build=$1
windows_exe=$2
case "$build" in /*) ;; *) build="$top/$build" ;; esac
case "$windows_exe" in /*) ;; *) windows_exe="$top/$windows_exe" ;; esac
version=${3:-$(sed -n 's/^ORLANK_VERSION:STRING=//p' "$build/CMakeCache.txt")}
out=${4:-$build/package}
mkdir -p "$out/linux"

deb=$(bash "$top/scripts/package-deb.sh" "$build" "$version" "$out")
ln -f "$deb" "$out/linux/orlank-file-migration-agent_amd64.deb"
echo "package: $deb"

if [ -f "$windows_exe" ]; then
  # The Windows build must carry the same version setting.
  windows_cache="$(dirname "$windows_exe")/CMakeCache.txt"
  windows_version=$(sed -n 's/^ORLANK_VERSION:STRING=//p' "$windows_cache" 2>/dev/null || true)
  if [ -z "${3:-}" ] && [ -n "$windows_version" ] && [ "$windows_version" != "$version" ]; then
    echo "package: the Windows build is version $windows_version, this build $version; rebuild both" >&2
    exit 1
  fi
  installer=$(bash "$top/scripts/package-windows.sh" "$windows_exe" "$version" "$out")
  echo "package: $installer"
else
  rm -f "$out/windows/file-migration-agent-installer.exe"
  echo "package: no Windows installer: $windows_exe is not built (make windows builds it)"
fi
