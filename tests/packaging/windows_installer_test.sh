#!/usr/bin/env bash
# Installs the Windows installer under Wine the way a user does and checks what
# it leaves:
#
#   bash tests/packaging/windows_installer_test.sh NEW_INSTALLER OLD_INSTALLER NEW_VERSION
#
# OLD_INSTALLER is an earlier version. In a fresh, private Wine prefix the test
# installs OLD_INSTALLER silently (/S), seeds the user's settings and a stored
# sign-in (a credential of the user), upgrades with NEW_INSTALLER silently, and
# checks: the program in the user's local programs folder answering --version
# with NEW_VERSION, the Start-menu entry, the link scheme under the user's
# classes ("URL Protocol" and an open command that hands the link over as the
# first argument, run the way Windows runs it), the uninstaller's entry with
# version and publisher, and the user's settings and sign-in intact. Then it
# uninstalls silently and checks that the program, the entry and the keys are
# gone and the user's data is not.
#
# Needs Wine (64-bit; WINE names the loader, default wine64 or
# /usr/lib/wine/wine64) and MinGW-w64 (for win_helper.c). Prints
# "windows-installer-test: N passed, N failed" last; exits 1 when anything failed.
set -uo pipefail

if [ $# -ne 3 ]; then
  echo "usage: windows_installer_test.sh NEW_INSTALLER OLD_INSTALLER NEW_VERSION" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
new=$(realpath "$1")
old=$(realpath "$2")
new_version=$3
wine=${WINE:-$(command -v wine64 || echo /usr/lib/wine/wine64)}
wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
if [ ! -x "$wine" ]; then
  echo "windows-installer-test: Wine is missing ($wine; scripts/install-deps.sh installs wine64)" >&2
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

work=$(mktemp -d "${TMPDIR:-/tmp}/orlank-win-test-XXXXXX")
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
finish() {
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT

x86_64-w64-mingw32-gcc -municode -O2 -o "$work/win_helper.exe" "$here/win_helper.c" -lshell32 -ladvapi32 || {
  echo "windows-installer-test: cannot build win_helper.exe (MinGW-w64 is missing?)" >&2
  exit 2
}
"$wine" wineboot -i >/dev/null 2>&1
"$(dirname "$wine")/wineserver" -w  # the prefix is ready once its set-up has ended
"$wineserver" -w

# Every Wine run waits for the prefix's processes, so a program that starts
# another (the uninstaller copies itself to a temporary folder) has ended too.
run() {
  "$wine" "$@"
  local rc=$?
  "$wineserver" -w
  return $rc
}
# One value from a `reg query KEY /s` listing: the value NAME ("(Default)" for
# the default value) of the key KEY, which the listing names in full.
reg_value() {  # listing key name
  printf '%s\n' "$1" | awk -F '    ' -v key="$2" -v name="$3" '
    /^HKEY_/ { here = ($0 == key); next }
    here && $2 == name && $3 ~ /^REG_/ { print $4; exit }'
}

classes='HKCU\Software\Classes\orlank-file-migration-agent'
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\OrlankFileMigrationAgent'
exe_name=orlank-file-migration-agent.exe
# The user's folders, as Windows and as this machine name them.
read -r local_appdata_win appdata_win < <("$wine" cmd /c 'echo %LOCALAPPDATA% %APPDATA%' | tr -d '\r')
{ read -r local_appdata; read -r appdata; } < <("$wine" winepath -u "$local_appdata_win" "$appdata_win" | tr -d '\r')
install_dir="$local_appdata/Programs/Orlank File Migration Agent"
win_exe="$local_appdata_win\\Programs\\Orlank File Migration Agent\\$exe_name"
shortcut="$appdata/Microsoft/Windows/Start Menu/Programs/Orlank File Migration Agent.lnk"
data="$appdata/OrlankFileMigration"
credential_target="OrlankFileMigration:refresh_token"

check "the old installer installs silently" run "$old" /S
check "the old version is registered" bash -c '"$1" reg query "$2" /v DisplayVersion | grep -q REG_SZ' _ "$wine" "$uninstall_key"

# The user's settings and stored sign-in, where the agent keeps them.
mkdir -p "$data"
printf '{\r\n  "preferences": {\r\n    "keep_computer_awake": false\r\n  },\r\n  "agent_id": "agent-kept",\r\n  "source_path": "C:\\\\Clients"\r\n}\r\n' >"$data/config.json"
cp "$data/config.json" "$work/config.json"
check "a sign-in is stored in the user's credentials" run "$work/win_helper.exe" cred-write "$credential_target" refresh-kept

check "the new installer upgrades silently" run "$new" /S
# Before the installed agent first runs: it may write its settings again in
# its own layout.
check "the settings survived the upgrade" cmp -s "$work/config.json" "$data/config.json"
check "the program is in the user's local programs folder" test -f "$install_dir/$exe_name"
version_out=$(run "$install_dir/$exe_name" --version 2>/dev/null | tr -d '\r')
check "the installed program answers --version with $new_version (got \"$version_out\")" test "$version_out" = "$new_version"
check "a Start-menu entry" test -f "$shortcut"
classes_listing=$("$wine" reg query "$classes" /s 2>/dev/null | tr -d '\r')
uninstall_listing=$("$wine" reg query "$uninstall_key" /s 2>/dev/null | tr -d '\r')
full_classes="HKEY_CURRENT_USER${classes#HKCU}"
full_uninstall="HKEY_CURRENT_USER${uninstall_key#HKCU}"
check "the scheme is a URL protocol" grep -q '^    URL Protocol    REG_SZ' <<<"$classes_listing"
command=$(reg_value "$classes_listing" "$full_classes\\shell\\open\\command" "(Default)")
check "the open command starts the installed program with the link ($command)" \
  test "$command" = "\"$win_exe\" \"%1\""
check "the uninstaller's entry names the version" test "$(reg_value "$uninstall_listing" "$full_uninstall" DisplayVersion)" = "$new_version"
check "the uninstaller's entry names the publisher" test "$(reg_value "$uninstall_listing" "$full_uninstall" Publisher)" = "Orlank"
check "the uninstaller's entry names the program" \
  test "$(reg_value "$uninstall_listing" "$full_uninstall" DisplayName)" = "Orlank File Migration Agent"
check "the uninstaller's entry has a silent uninstall" \
  test "$(reg_value "$uninstall_listing" "$full_uninstall" QuietUninstallString)" = "\"${win_exe%\\*}\\uninstall.exe\" /S"

# The link as Windows hands it over: %1 of the open command replaced, the
# command line started; the program's first argument is the whole link.
link='orlank-file-migration-agent://auth-response?code=c1&state=s%201'
export ORLANK_TEST_ARGS_FILE
ORLANK_TEST_ARGS_FILE="Z:${work//\//\\}\\args.txt"
run "$install_dir/$exe_name" --version >/dev/null 2>&1
if [ -s "$work/args.txt" ]; then
  # This executable records its arguments (a test build): start it for real.
  rm -f "$work/args.txt"
  argv=$(run "$work/win_helper.exe" open-command "$command" "$link")
  check "the registered command ran" test $? -eq 0
  argv=$(tr -d '\r' <<<"$argv")
  check "the program received the link as its first and only argument" \
    test "$(tr -d '\r' <"$work/args.txt" 2>/dev/null)" = "$link"
else
  # The agent itself would open its window: check the arguments Windows
  # makes of the command line, without starting it.
  argv=$(ORLANK_TEST_ARGS_FILE= "$wine" "$work/win_helper.exe" open-command "$command" "$link" 2>/dev/null | tr -d '\r' | head -2)
  "$wineserver" -k 2>/dev/null
fi
unset ORLANK_TEST_ARGS_FILE
check "Windows parses the command into the program and the link" \
  test "$argv" = "$win_exe"$'\n'"$link"
check "the stored sign-in survived the upgrade" \
  test "$(run "$work/win_helper.exe" cred-read "$credential_target" | tr -d '\r')" = refresh-kept

cp "$data/config.json" "$work/config-before-uninstall.json"
check "the uninstaller runs silently" run "$install_dir/uninstall.exe" /S
check "the program folder is gone" test ! -e "$install_dir"
check "the Start-menu entry is gone" test ! -e "$shortcut"
check "the scheme's key is gone" bash -c '! "$1" reg query "$2" >/dev/null 2>&1' _ "$wine" "$classes"
check "the uninstaller's entry is gone" bash -c '! "$1" reg query "$2" >/dev/null 2>&1' _ "$wine" "$uninstall_key"
check "the user's settings remain" cmp -s "$work/config-before-uninstall.json" "$data/config.json"
check "the user's stored sign-in remains" \
  test "$(run "$work/win_helper.exe" cred-read "$credential_target" | tr -d '\r')" = refresh-kept

echo "windows-installer-test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
