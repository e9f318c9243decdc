#!/usr/bin/env bash
# Installs the Debian package the way a user does and checks what it leaves:
#
#   bash tests/packaging/deb_test.sh NEW.deb OLD.deb
#
# OLD.deb is an earlier version of the same package. The test checks the
# package with lintian (no error), desktop-file-validate and appstreamcli;
# installs OLD.deb with apt, seeds a user's settings and stored sign-in,
# upgrades to NEW.deb, and checks that the installed agent answers --version
# with the new version, that the link scheme resolves to the installed .desktop
# file for every user, and that the settings and sign-in survived; then it
# removes the package and checks that none of its files remain while the
# user's data does. It needs root (apt), and the package must not be installed.
# Prints "deb-test: N passed, N failed" last; exits 1 when anything failed.
set -uo pipefail

if [ $# -ne 2 ]; then
  echo "usage: deb_test.sh NEW.deb OLD.deb" >&2
  exit 2
fi
new=$(realpath "$1")
old=$(realpath "$2")
name=orlank-file-migration-agent
scheme=x-scheme-handler/orlank-file-migration-agent
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'install ok installed'; then
  echo "deb-test: $name is installed on this machine; remove it first (apt-get remove $name)" >&2
  exit 2
fi

passed=0
failed=0
check() {  # name command...
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok   $what"
  else
    failed=$((failed + 1))
    echo "FAIL $what"
  fi
}

work=$(mktemp -d "${TMPDIR:-/tmp}/orlank-deb-test-XXXXXX")
chmod 755 "$work"
finish() {
  if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'install ok installed'; then
    $sudo apt-get remove -y -qq "$name" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap finish EXIT
# Other processes may hold the package manager's lock for a while.
# Its output is shown only when it fails.
apt_get() {
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=300 -y -qq "$@" >"$work/apt.log" 2>&1 && return 0
  sed 's/^/  apt: /' "$work/apt.log"
  return 1
}
deb_field() { dpkg-deb -f "$1" "$2"; }
installed_version() { dpkg-query -W -f='${Version}' "$name" 2>/dev/null; }

new_version=$(deb_field "$new" Version)
old_version=$(deb_field "$old" Version)
check "the old package is older ($old_version < $new_version)" dpkg --compare-versions "$old_version" lt "$new_version"

# The package as a file.
lintian_out=$(lintian --tag-display-limit 0 "$new" 2>&1 | grep -v '^running with root privileges')
[ -z "$lintian_out" ] || echo "$lintian_out" | sed 's/^/  lintian: /'
check "lintian reports no error" bash -c '! grep -q "^E:" <<<"$1"' _ "$lintian_out"
check "the dependencies are computed from the libraries (libc6 among them)" \
  bash -c 'dpkg-deb -f "$1" Depends | grep -q "libc6 (>="' _ "$new"
dpkg-deb -x "$new" "$work/unpacked"
check "desktop-file-validate passes" desktop-file-validate "$work/unpacked/usr/share/applications/$name.desktop"
check "appstreamcli validate passes" appstreamcli validate --no-net "$work/unpacked/usr/share/metainfo/"*.metainfo.xml
check "the .desktop file declares the link scheme" grep -q "^MimeType=.*$scheme;" "$work/unpacked/usr/share/applications/$name.desktop"
for f in scalable/apps/$name.svg 16x16/apps/$name.png 32x32/apps/$name.png 48x48/apps/$name.png 256x256/apps/$name.png; do
  check "icon $f" test -s "$work/unpacked/usr/share/icons/hicolor/$f"
done
check "a manual page" test -s "$work/unpacked/usr/share/man/man1/$name.1.gz"

# A user with settings and a stored sign-in, kept where the agent keeps them
# (the credential file is the store of a PC without a keyring). apt runs with
# this HOME, so a package script that touched the user's folders would show.
export HOME="$work/home"
data="$HOME/.config/OrlankFileMigration"
mkdir -p "$data"
printf '{\n  "preferences": {\n    "keep_computer_awake": false\n  },\n  "agent_id": "agent-kept",\n  "source_path": "/srv/clients"\n}\n' >"$data/config.json"
printf '{"OrlankFileMigration":{"refresh_token":"refresh-kept"}}\n' >"$data/credentials.json"
chmod 600 "$data/credentials.json"
cp -p "$data/config.json" "$data/credentials.json" "$work/"

check "apt installs the old package" apt_get install "$old"
check "the old version is installed" test "$(installed_version)" = "$old_version"
check "apt upgrades to the new package" apt_get install "$new"
check "the new version is installed" test "$(installed_version)" = "$new_version"
dpkg-query -L "$name" >"$work/files"

agent=$(command -v "$name" || true)
check "the agent is on the PATH at /usr/bin" test "$agent" = "/usr/bin/$name"
check "the installed agent answers --version with $new_version" test "$("/usr/bin/$name" --version 2>&1)" = "$new_version"
check "the desktop database maps the scheme to the .desktop file" \
  grep -q "^$scheme=.*$name.desktop" /usr/share/applications/mimeinfo.cache
check "xdg-mime resolves the scheme to the installed .desktop file" \
  test "$(XDG_DATA_DIRS=/usr/local/share:/usr/share xdg-mime query default "$scheme" 2>/dev/null)" = "$name.desktop"
check "the settings survived the upgrade" cmp -s "$work/config.json" "$data/config.json"
check "the stored sign-in survived the upgrade" cmp -s "$work/credentials.json" "$data/credentials.json"

check "apt removes the package" apt_get purge "$name"
check "the package is gone from the package database" \
  bash -c '! dpkg-query -W -f="\${Status}" "$1" 2>/dev/null | grep -q "ok installed"' _ "$name"
left=()
while IFS= read -r f; do
  [ -f "$f" ] || [ -L "$f" ] && left+=("$f")
done <"$work/files"
check "no file of the package remains (${left[*]:-none left})" test ${#left[@]} -eq 0
check "the desktop database forgot the scheme" \
  bash -c '! grep -q "$1" /usr/share/applications/mimeinfo.cache 2>/dev/null' _ "$name.desktop"
check "the user's settings remain" cmp -s "$work/config.json" "$data/config.json"
check "the user's stored sign-in remains" cmp -s "$work/credentials.json" "$data/credentials.json"

echo "deb-test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
