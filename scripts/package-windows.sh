#!/usr/bin/env bash
# Builds the Windows installer ("file-migration-agent-installer.exe") around a
# built Windows executable with Debian's makensis (`make package` runs it when
# the Windows build exists):
#
#   bash scripts/package-windows.sh AGENT_EXE VERSION OUT_DIR
#
# Writes OUT_DIR/windows/file-migration-agent-installer.exe, the path the
# update site serves it at, and prints its path last. The libraries (*.dll)
# beside AGENT_EXE are installed with it. VERSION is the build's version
# setting (ORLANK_VERSION); it names the installer's version and the one the
# uninstaller registers.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -ne 3 ]; then
  echo "usage: package-windows.sh AGENT_EXE VERSION OUT_DIR" >&2
  exit 2
fi
exe=$(realpath "$1")
version=$2
out=$3
if [ ! -f "$exe" ]; then
  echo "package-windows: $exe does not exist (make windows builds it)" >&2
  exit 1
fi
if ! [[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "package-windows: version \"$version\" is not <major>.<minor>.<patch>" >&2
  exit 1
fi
if ! command -v makensis >/dev/null; then
  echo "package-windows: makensis is missing (scripts/install-deps.sh installs nsis)" >&2
  exit 1
fi
mkdir -p "$out/windows"
installer=$(realpath "$out/windows")/file-migration-agent-installer.exe
rm -f "$installer"
# A repeatable installer: the files keep the date of the commit.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$top" log -1 --format=%ct 2>/dev/null || date +%s)}
makensis -V2 -INPUTCHARSET UTF8 \
  "-DVERSION=$version" "-DAGENT_EXE=$exe" "-DAGENT_DIR=$(dirname "$exe")" "-DOUTFILE=$installer" \
  "$top/packaging/windows/installer.nsi" >&2
echo "$installer"
