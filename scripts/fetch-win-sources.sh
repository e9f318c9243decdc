#!/usr/bin/env bash
# Puts the headers the Windows cross build needs, and Debian ships only in a
# form that does not fit it, under build/win-deps/include:
#   - httplib.h: Debian's libcpp-httplib-dev holds the split header whose
#     implementation lives in a Linux library; the whole single header comes
#     from Debian's source package of cpp-httplib.
# Source packages come from the same archives as the system's binary packages:
# the Debian entries of the system's own sources file are copied with
# "Types: deb-src" into a private apt configuration under build/win-deps/apt,
# so the system's own apt state is left as it was. Safe to run again.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
out="$top/build/win-deps"
inc="$out/include"
want=$(dpkg-query -W -f='${Version}' libcpp-httplib-dev 2>/dev/null || true)
stamp="$inc/.httplib-version"
if [ -f "$inc/httplib.h" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi

sources=/etc/apt/sources.list.d/debian.sources
if [ ! -f "$sources" ]; then
  echo "fetch-win-sources: $sources not found; cannot locate Debian's source archives" >&2
  exit 1
fi

apt_dir="$out/apt"
rm -rf "$apt_dir"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/archives/partial" "$inc"
# Same archives and keys, source packages only.
sed -e 's/^Types:.*/Types: deb-src/' "$sources" > "$apt_dir/sources.list.d/debian-src.sources"

apt_opts=(-o "Dir::Etc::SourceList=/dev/null"
          -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
          -o "Dir::State::Lists=$apt_dir/lists"
          -o "Dir::Cache::Archives=$apt_dir/archives"
          -o "APT::Sandbox::User=root")
apt-get "${apt_opts[@]}" update -qq

work="$apt_dir/src"
mkdir -p "$work"
pkg="cpp-httplib"
[ -n "$want" ] && pkg="cpp-httplib=$want"
(cd "$work" && apt-get "${apt_opts[@]}" source -qq "$pkg" >/dev/null)
header=$(find "$work" -maxdepth 2 -name httplib.h -path '*cpp-httplib*' | head -1)
if [ -z "$header" ]; then
  echo "fetch-win-sources: httplib.h not found in the cpp-httplib source package" >&2
  exit 1
fi
cp "$header" "$inc/httplib.h"
echo "$want" > "$stamp"
rm -rf "$work" "$apt_dir/archives"
echo "fetch-win-sources: httplib.h ($want) in $inc"
