#!/bin/sh
# Runs a command inside a private D-Bus session that has its own unlocked
# gnome-keyring, so Secret Service tests never touch the developer's keyring
# and never depend on a desktop session. Fails (never skips) when the tools
# are missing or the keyring does not come up: a test that cannot reach its
# backend must not pass.
set -eu

for tool in dbus-run-session dbus-send gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "run_with_keyring: $tool is not installed (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/orlank-keyring-XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM
mkdir -p "$scratch/home" "$scratch/runtime"
chmod 700 "$scratch/runtime"

status=0
env -u DBUS_SESSION_BUS_ADDRESS -u GNOME_KEYRING_CONTROL \
  HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime" \
  XDG_DATA_HOME="$scratch/home/.local/share" XDG_CONFIG_HOME="$scratch/home/.config" \
  XDG_CACHE_HOME="$scratch/home/.cache" \
  dbus-run-session -- sh -c '
    # A fresh keyring folder: --unlock creates the "login" keyring with this
    # throw-away password and makes it the default collection.
    printf %s orlank-test | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null &
    daemon=$!
    tries=0
    until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
          org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
      tries=$((tries + 1))
      if [ $tries -gt 100 ]; then
        echo "run_with_keyring: gnome-keyring did not register org.freedesktop.secrets" >&2
        kill $daemon 2>/dev/null || true
        exit 1
      fi
      sleep 0.1
    done
    rc=0
    "$@" || rc=$?
    kill $daemon 2>/dev/null || true
    wait $daemon 2>/dev/null || true
    exit $rc
  ' run_with_keyring "$@" || status=$?
exit $status
