#!/usr/bin/env bash
# Runs a command against a real Secret Service: a private session bus with an unlocked
# gnome-keyring, in throwaway HOME/XDG directories, so the developer's own bus and keyring are
# never touched. Exits with the command's status; the daemon and the directories are gone after.
# Usage: with-keyring.sh <command> [arguments…]   (e.g. with-keyring.sh env VAR=1 ./test)
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 <command> [arguments...]" >&2
  exit 2
fi

if [ "${VESSARO_KEYRING_STAGE:-}" != "bus" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/vessaro-keyring.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  mkdir -m 700 "$work/home" "$work/runtime"
  # Not exec: the trap above removes the directories once the bus has gone away.
  status=0
  env HOME="$work/home" DAEMON_LOG="$work/daemon.log" XDG_RUNTIME_DIR="$work/runtime" \
    XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config" \
    XDG_CACHE_HOME="$work/home/.cache" VESSARO_KEYRING_STAGE=bus \
    dbus-run-session -- bash "$0" "$@" || status=$?
  exit "$status"
fi

# From here on everything runs on the private bus; the daemon is stopped before the bus goes away.
unset VESSARO_KEYRING_STAGE
# A non-empty password: with an empty one the daemon asks for it in a prompt instead.
# Its chatter goes to a file that is shown only when the command fails.
printf "%s" "vessaro-test-keyring" |
  gnome-keyring-daemon --foreground --unlock --components=secrets >"$DAEMON_LOG" 2>&1 &
daemon=$!
stop_daemon() { kill "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null; }
trap stop_daemon EXIT

# Wait for our daemon to own the name; a call before that would let the bus start a locked one.
for _ in $(seq 100); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
      grep -q "boolean true"; then
    set +e
    "$@"
    status=$?
    if [ "$status" -ne 0 ]; then
      echo "--- gnome-keyring-daemon output ---" >&2
      cat "$DAEMON_LOG" >&2
    fi
    exit "$status"
  fi
  if ! kill -0 "$daemon" 2>/dev/null; then
    echo "with-keyring.sh: gnome-keyring-daemon exited early" >&2
    cat "$DAEMON_LOG" >&2
    exit 1
  fi
  sleep 0.1
done
echo "with-keyring.sh: gnome-keyring-daemon did not come up on the session bus" >&2
exit 1
