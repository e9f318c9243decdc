#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the demo and the browser
# tests need, then the frontend's npm packages. Safe to run again: what is
# already present is skipped, so a second run takes a second or two.
#
#   bash scripts/install-deps.sh              what make test and make run need
#   bash scripts/install-deps.sh --windows    also the Windows cross build and
#                                             Wine (make windows, make
#                                             test-windows), and cpp-httplib's
#                                             whole header from Debian's source
#                                             package
#   bash scripts/install-deps.sh --packaging  the Windows tools too, and the
#                                             packaging tools (make package, make
#                                             test-package): the Debian and NSIS
#                                             tools and the checkers
#   bash scripts/install-deps.sh --clang      also clang 19 with its sanitizer
#                                             runtimes (make test-asan: the
#                                             sanitizer build is also the
#                                             thread-safety check; Debian's
#                                             default clang 14 cannot compile
#                                             std::expected with this libstdc++)
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates curl
  libcurl4-openssl-dev nlohmann-json3-dev libminizip-dev zlib1g-dev libssl-dev
  libfmt-dev libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev
  libsecret-1-dev libsystemd-dev libwebkit2gtk-4.1-dev libgtk-3-dev
  ccache chromium xvfb xauth gnome-keyring dbus dbus-x11 libsecret-tools zenity unzip
  python3 imagemagick zip time
)
windows=no
case "${1:-}" in
  --windows) windows=yes ;;
  --packaging)
    windows=yes
    packages+=(librsvg2-bin nsis lintian desktop-file-utils xdg-utils appstream) ;;
  --clang) packages+=(clang-19 libclang-rt-19-dev) ;;
esac
if [ "$windows" = yes ]; then
  packages+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 dpkg-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "install-deps: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The Windows build's single-header cpp-httplib, from Debian's source package.
if [ "$windows" = yes ]; then
  bash "$(dirname "$0")/fetch-win-sources.sh"
fi

# Node.js and npm come with the machine image; Debian's nodejs is the fallback.
if ! command -v npm >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq nodejs npm >/dev/null
fi

# The npm packages of the frontend and of the object-storage tests (tests/s3:
# the S3-protocol server), each from its lock file, again only when the lock
# file changed since the last install.
top=$(cd "$(dirname "$0")/.." && pwd)
for dir in "$top/frontend" "$top/tests/s3"; do
  if [ -f "$dir/package-lock.json" ]; then
    stamp="$dir/node_modules/.install-stamp"
    if [ ! -f "$stamp" ] || [ "$dir/package-lock.json" -nt "$stamp" ]; then
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
      touch "$stamp"
    fi
  fi
done
