#!/usr/bin/env bash
# Builds the Debian package of the agent from a built tree (`make package` runs
# it after building the agent):
#
#   bash scripts/package-deb.sh [BUILD_DIR [VERSION [OUT_DIR]]]
#
# Writes OUT_DIR/orlank-file-migration-agent_<version>_<arch>.deb (default
# BUILD_DIR/package) and prints its path last. The version is the build's
# (ORLANK_VERSION); VERSION overrides the package's version only. The files are what `cmake --install` puts under /usr
# (the executable, stripped; the .desktop file declaring the
# x-scheme-handler/orlank-file-migration-agent handler; the hicolor icons; the
# AppStream metadata; the manual page), plus the copyright and changelog
# Debian asks for. The dependencies are computed from the executable's
# libraries by dpkg-shlibdeps. The package has no maintainer scripts: the
# desktop database, MIME and icon caches are refreshed by the triggers of
# desktop-file-utils, shared-mime-info and the icon cache, which watch the
# folders the package installs into, on installation and on removal alike.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build/default}
case "$build" in /*) ;; *) build="$top/$build" ;; esac

name=orlank-file-migration-agent
version=${2:-$(sed -n 's/^ORLANK_VERSION:STRING=//p' "$build/CMakeCache.txt")}
if [ -z "$version" ] || [ "$version" = dev ]; then
  echo "package-deb: $build is a development build (version \"${version:-?}\"); configure with -DORLANK_VERSION=<x.y.z>" >&2
  exit 1
fi
if [ ! -x "$build/$name" ]; then
  echo "package-deb: $build/$name is not built" >&2
  exit 1
fi
for tool in dpkg-deb dpkg-shlibdeps rsvg-convert; do
  if ! command -v "$tool" >/dev/null; then
    echo "package-deb: $tool is missing (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done
arch=$(dpkg --print-architecture)
out=${3:-$build/package}
root="$build/package-root"
rm -rf "$root"
mkdir -p "$root/DEBIAN" "$out"
umask 022

DESTDIR="$root" cmake --install "$build" --prefix /usr --strip >/dev/null
# Only what a user of the agent needs: nothing else may have been installed.
unexpected=$(cd "$root" && find usr -type f | grep -Ev "^usr/(bin/$name|share/(applications|metainfo|man|icons/hicolor)/)" || true)
if [ -n "$unexpected" ]; then
  echo "package-deb: unexpected files installed:" >&2
  echo "$unexpected" >&2
  exit 1
fi
# A release date that does not change from build to build of one commit.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$top" log -1 --format=%ct 2>/dev/null || date +%s)}

doc="$root/usr/share/doc/$name"
mkdir -p "$doc"
install -m 0644 "$top/packaging/linux/copyright" "$doc/copyright"
{
  echo "$name ($version) stable; urgency=medium"
  echo
  echo "  * Release $version of the Orlank File Migration Agent."
  echo
  echo " -- Orlank <support@orlank.example>  $(date -u -R -d "@$SOURCE_DATE_EPOCH")"
} | gzip -9n >"$doc/changelog.gz"
find "$root/usr/share/man" -type f -name '*.[0-9]' -exec gzip -9n {} +

# dpkg-shlibdeps reads the package list of a source tree; a minimal one does.
shlib_dir=$(mktemp -d)
trap 'rm -rf "$shlib_dir"' EXIT
mkdir -p "$shlib_dir/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$name" "$name" >"$shlib_dir/debian/control"
depends=$(cd "$shlib_dir" && dpkg-shlibdeps -O "$root/usr/bin/$name" | sed -n 's/^shlibs:Depends=//p')
if [ -z "$depends" ]; then
  echo "package-deb: dpkg-shlibdeps found no dependencies of $root/usr/bin/$name" >&2
  exit 1
fi

installed_size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
cat >"$root/DEBIAN/control" <<CONTROL
Package: $name
Version: $version
Architecture: $arch
Maintainer: Orlank <support@orlank.example>
Installed-Size: $installed_size
Depends: $depends
Recommends: desktop-file-utils, xdg-utils
Section: net
Priority: optional
Homepage: https://orlank.example/
Description: move client documents into the Orlank cloud service
 The Orlank File Migration Agent moves a firm's client documents from this
 PC, or a network drive it reaches, into the Orlank cloud service. The user
 signs in through the web browser, the PC is registered as a migration agent
 of the firm, and the service then drives the work: the agent uploads a list
 of the client folders, then migrates one client folder after the other.
CONTROL
(cd "$root" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"

deb="$out/${name}_${version}_${arch}.deb"
rm -f "$deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
