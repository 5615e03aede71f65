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
    # GTK and WebKit keep allocations for the life of the process.
    export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
    # The window journeys start the program without NO_AT_BRIDGE, so its page reaches the
    # accessibility bus, which the private session bus starts on demand.
    export NO_AT_BRIDGE=1 GDK_BACKEND=x11
    unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
    unset VESSARO_PROGRAM_STAGE
    exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
      bash "$(dirname "$0")/../support/with-keyring.sh" env VESSARO_PROGRAM_TEST=1 "$@"
    ;;
esac
