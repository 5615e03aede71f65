#!/usr/bin/env bash
# Runs the shell's tests with a display and a session bus: a private Xvfb (unless one is given)
# and a private D-Bus session for the menu-bar icon. GTK and WebKit keep allocations for the
# life of the process, so the leak checker is off for this suite only.
set -euo pipefail
binary="$1"
shift
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
export NO_AT_BRIDGE=1
export GDK_BACKEND=x11
# With a display at hand the window tests must run, not skip.
run() {
  if command -v dbus-run-session >/dev/null 2>&1; then
    VESSARO_SHELL_TESTS_NEED_DISPLAY=1 dbus-run-session -- "$@"
  else
    VESSARO_SHELL_TESTS_NEED_DISPLAY=1 "$@"
  fi
}
if [ -n "${DISPLAY:-}" ]; then
  run "$binary" "$@"
elif command -v xvfb-run >/dev/null 2>&1; then
  # Again, from inside the server: then DISPLAY is set.
  xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" bash "$0" "$binary" "$@"
else
  echo "shell tests: no display and no xvfb-run; the window tests will be skipped" >&2
  "$binary" "$@"
fi
