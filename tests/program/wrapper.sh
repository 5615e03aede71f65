#!/usr/bin/env bash
# Runs the whole-program test: the real `vessaro` binary in a network namespace of its own (only
# loopback exists there, so nothing can leave the machine and port 7829 is free whatever else runs
# here), with a private Xvfb, a private session bus and an unlocked gnome-keyring in throwaway
# directories, so the developer's own display, bus and keyring are never touched.
# Usage: wrapper.sh <test-binary> [gtest arguments…]
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 <test-binary> [arguments...]" >&2
  exit 2
fi

case "${VESSARO_PROGRAM_STAGE:-}" in
  "")
    if command -v ip >/dev/null 2>&1 && unshare --net --map-root-user true 2>/dev/null; then
      VESSARO_PROGRAM_STAGE=netns exec unshare --net --map-root-user bash "$0" "$@"
    fi
    echo "program test: no private network namespace here; using the machine's loopback" >&2
    VESSARO_PROGRAM_STAGE=display exec bash "$0" "$@"
    ;;
  netns)
    ip link set lo up
    VESSARO_PROGRAM_NETNS=1 VESSARO_PROGRAM_STAGE=display exec bash "$0" "$@"
    ;;
  display)
    work=$(mktemp -d "${TMPDIR:-/tmp}/vessaro-program.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    mkdir -m 700 "$work/home" "$work/runtime"
    # GTK and WebKit keep allocations for the life of the process.
    export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
    export NO_AT_BRIDGE=1 GDK_BACKEND=x11
    unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
    env HOME="$work/home" DAEMON_LOG="$work/daemon.log" XDG_RUNTIME_DIR="$work/runtime" \
      XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config" \
      XDG_CACHE_HOME="$work/home/.cache" VESSARO_PROGRAM_STAGE=keyring \
      xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
      dbus-run-session -- bash "$0" "$@"
    ;;
  keyring)
    # A non-empty password: with an empty one the daemon asks for it in a prompt instead.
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
        VESSARO_PROGRAM_TEST=1 "$@"
        status=$?
        if [ "$status" -ne 0 ]; then
          echo "--- gnome-keyring-daemon output ---" >&2
          cat "$DAEMON_LOG" >&2
        fi
        exit "$status"
      fi
      if ! kill -0 "$daemon" 2>/dev/null; then
        echo "wrapper.sh: gnome-keyring-daemon exited early" >&2
        cat "$DAEMON_LOG" >&2
        exit 1
      fi
      sleep 0.1
    done
    echo "wrapper.sh: gnome-keyring-daemon did not come up on the session bus" >&2
    exit 1
    ;;
esac
